// Three pixels of each animated type at three angles, worked out by hand: the lanes each pixel
// blends, its noise value and its alpha byte under four pairs of rules at Amount 50.
#ifndef SPALLOW_TESTS_ANIMATED_THREE_PIXELS_H
#define SPALLOW_TESTS_ANIMATED_THREE_PIXELS_H

#include <array>
#include <cstdint>

namespace spallow::testing {

struct ThreePixels {
  int32_t noise;
  int32_t angleDegrees;
  std::array<int, 3> lowerLanes;
  std::array<float, 3> n;
  // Alpha bytes for Add/Clip, Clamp/Wrap, Scale/Wrap Back, Edges/Clip.
  std::array<std::array<uint8_t, 3>, 4> alphas;
};

inline const ThreePixels kThreePixels[] = {
    {4,
     0,
     {1, 0, 1},
     {0.769445539f, -0.872172654f, -0.141514838f},
     {{{226, 16, 109}, {177, 72, 118}, {49, 54, 8}, {176, 72, 119}}}},
    {4,
     45,
     {1, 1, 2},
     {0.714304447f, -0.837940931f, -0.361385047f},
     {{{219, 21, 81}, {173, 74, 104}, {45, 52, 22}, {173, 74, 105}}}},
    {4,
     90,
     {1, 0, 1},
     {0.659163296f, -0.803709269f, -0.581255257f},
     {{{212, 25, 53}, {170, 76, 90}, {42, 50, 36}, {169, 76, 91}}}},
    {5,
     0,
     {1, 0, 1},
     {-0.659937918f, -0.00156714022f, 0.0403712727f},
     {{{43, 127, 133}, {85, 127, 130}, {41, 0, 2}, {86, 127, 130}}}},
    {5,
     45,
     {1, 1, 2},
     {-0.589440823f, 0.0858286619f, 0.0619730987f},
     {{{52, 138, 135}, {90, 133, 131}, {36, 5, 3}, {90, 133, 131}}}},
    {5,
     90,
     {1, 0, 1},
     {-0.520311654f, 0.24766916f, 0.135236621f},
     {{{61, 159, 145}, {94, 143, 136}, {32, 15, 8}, {94, 143, 136}}}},
};

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_ANIMATED_THREE_PIXELS_H
