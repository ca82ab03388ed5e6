/*
 * Checks animated noise from the angle arithmetic up to finished frames. An angle becomes four
 * keys and a fraction; the keys seed four generator lanes, and the fraction is added to a separate
 * offset draw to give the phase that selects and blends two neighbouring lanes. The early tests
 * pin each of these stages to exact values, so a change in rounding or in the order of draws fails
 * them. The frame tests then compare whole renders with each other for symmetry, cycling and
 * out-of-range revolutions. The last two cover continuity where the keys move on and the number of
 * steps each generator takes per pixel.
 */
#include "render/animated_noise.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/noise_generator.h"
#include "render/render_pass.h"
#include "tests/animated_three_pixels.h"
#include "tests/host_frame.h"

namespace spallow {
namespace {

using testing::PixelBuffer;

// Angles are fixed-point numbers with 16 fractional bits.
constexpr int32_t kDegree = 65536;
// Whole degrees from -32768 to 32767 fit; anything beyond overflows int32_t.
constexpr int32_t Deg(int32_t degrees) {
  return degrees * kDegree;
}

// The keys start 90 degrees below the multiple of 90 at or under the angle plus 180. For 359
// degrees the sum is 539 and the multiple 450, so the keys run from 360 to 630 and the fraction is
// 89/90.
TEST(ComputePhaseKeys, KeysAndFractionByAngleAndCycle) {
  struct Case {
    int32_t angle;
    int32_t revolutions;  // 0: no cycling
    std::array<int32_t, 4> keyDegrees;
    float fraction;
  };
  // Cycling folds the keys into 90 degrees up to the whole cycle. At 360 degrees with two
  // revolutions the plain keys are 450, 540, 630 and 720; the last folds to 0 and each gains 90,
  // giving 540, 630, 720 and 90.
  const Case kCases[] = {
      {0, 0, {90, 180, 270, 360}, 0.0f},           {45, 0, {90, 180, 270, 360}, 0.5f},
      {-45, 0, {90, 180, 270, 360}, 0.5f},         {90, 0, {180, 270, 360, 450}, 0.0f},
      {359, 0, {360, 450, 540, 630}, 0.98888886f}, {0, 1, {180, 270, 360, 90}, 0.0f},
      {90, 1, {270, 360, 90, 180}, 0.0f},          {359, 1, {90, 180, 270, 360}, 0.98888886f},
      {360, 1, {180, 270, 360, 90}, 0.0f},         {0, 2, {180, 270, 360, 450}, 0.0f},
      {360, 2, {540, 630, 720, 90}, 0.0f},         {720, 2, {180, 270, 360, 450}, 0.0f},
  };
  for (const Case& c : kCases) {
    // Inside this namespace plain testing means spallow::testing, so GoogleTest's own names need
    // the leading colons.
    SCOPED_TRACE(::testing::Message() << c.angle << " degrees, " << c.revolutions << " rev");
    // The table's 0 revolutions also switches the cycle flag off.
    const PhaseKeys keys = ComputePhaseKeys(Deg(c.angle), c.revolutions > 0, c.revolutions);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(keys.keys[i], Deg(c.keyDegrees[i])) << "lane " << i;
    EXPECT_EQ(keys.fraction, c.fraction);
  }
}

// Adding 180 degrees to a large angle passes the top of int32_t, and the keys must carry on from
// the negative end without an error in the fraction.
TEST(ComputePhaseKeys, WrapsAroundLikeTheHostsAngles) {
  struct Case {
    int32_t angle;
    std::array<int32_t, 4> keys;
  };
  // For 2135687168 the sum is exactly 2^31 and wraps to -2147483648. The multiple of 90 degrees
  // below that wraps back to 2142109696, leaving a distance of 5373952, or 0.9111 of a step. The
  // lowest int32_t has no positive counterpart and is used unchanged.
  const Case kCases[] = {
      {2135687168, {2136211456, 2142109696, -2146959360, -2141061120}},  // 32588 degrees
      {-2135687168, {2136211456, 2142109696, -2146959360, -2141061120}},
      {-2147483647 - 1, {-2146959360, -2141061120, -2135162880, -2129264640}},
  };
  for (const Case& c : kCases) {
    const PhaseKeys keys = ComputePhaseKeys(c.angle, false, 1);
    EXPECT_EQ(keys.keys, c.keys) << c.angle;
    EXPECT_EQ(keys.fraction, 0.911111116f) << c.angle;
  }
}

// Zero and negative counts must act as if cycling were off, and counts above 88 as if they were
// 88.
TEST(ComputePhaseKeys, CycleOnlyWithPositiveRevolutionsAndAtMost88) {
  // The last angle makes some plain keys negative, so folding is tried on both signs.
  for (const int32_t angle : {0, Deg(45), Deg(-1000), Deg(31000), 2135687168}) {
    const PhaseKeys plain = ComputePhaseKeys(angle, false, 5);
    for (const int32_t r : {0, -1, -2147483647 - 1}) {
      const PhaseKeys on = ComputePhaseKeys(angle, true, r);
      EXPECT_EQ(on.keys, plain.keys) << angle << ", R " << r;
    }
    const PhaseKeys at88 = ComputePhaseKeys(angle, true, 88);
    for (const int32_t r : {89, 10000, 2147483647}) {
      EXPECT_EQ(ComputePhaseKeys(angle, true, r).keys, at88.keys) << angle << ", R " << r;
    }
    // Folded keys are never 0 or negative. The upper bound, 2076180480, still fits int32_t.
    for (const int32_t key : at88.keys) {
      EXPECT_GE(key, Deg(90));
      EXPECT_LE(key, 88 * Deg(360));
    }
  }
}

// Pins the raw sequences, so that a failure in the blended values further down can be told apart
// from one in the generators.
TEST(AnimatedNoise, OffsetAndKeyGeneratorsFromTheStart) {
  NoiseGenerator offset(kOffsetSeed);
  const uint32_t kOffsetStates[] = {1171007824u, 931031902u, 1713566750u};
  const float kOffsets[] = {0.0905860215f, -0.13290897f, 0.595883369f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(offset.DrawUniform(), kOffsets[i]);
    EXPECT_EQ(offset.state(), kOffsetStates[i]);
  }

  const PhaseKeys keys = ComputePhaseKeys(0, false, 1);
  KeyLanes lanes;
  // Each key is used directly as its lane's starting state. At angle 0 the keys are one to four
  // times 90 degrees.
  for (size_t i = 0; i < 4; ++i) lanes.state[i] = static_cast<uint32_t>(keys.keys[i]);
  const std::array<float, 4> w1 = lanes.DrawUniform();
  EXPECT_EQ(lanes.state,
            (std::array<uint32_t, 4>{2029069020u, 1910654393u, 1792239766u, 1673825139u}));
  EXPECT_EQ(w1, (std::array<float, 4>{0.889717758f, 0.779435575f, 0.669153333f, 0.55887115f}));
  const std::array<float, 4> w2 = lanes.DrawUniform();
  EXPECT_EQ(lanes.state, (std::array<uint32_t, 4>{73511985u, 147023970u, 220535955u, 294047940u}));
  // Squared noise multiplies two consecutive draws of one lane, not a draw by itself, which is why
  // these values can be negative.
  const std::array<float, 4> kSquared = {-0.828804672f, -0.672710001f, -0.53171587f, -0.405822337f};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(w2[i] * w1[i], kSquared[i]) << "lane " << i;
}

// A phase below 0 takes lanes 0 and 1, one above 1 takes lanes 2 and 3, and the rest take lanes 1
// and 2. Exactly 1 stays with the middle pair at fraction 1; moving it to the next pair could
// round differently.
TEST(PickLanes, StrictTestsAtZeroAndOne) {
  struct Case {
    float s;
    int lower;
    float fraction;
  };
  const Case kCases[] = {
      {-1.0f, 0, 0.0f}, {-0.25f, 0, 0.75f}, {-0.0f, 1, 0.0f}, {0.0f, 1, 0.0f},
      {0.5f, 1, 0.5f},  {1.0f, 1, 1.0f},    {1.5f, 2, 0.5f},  {1.75f, 2, 0.75f},
  };
  for (const Case& c : kCases) {
    const LanePair pair = PickLanes(c.s);
    EXPECT_EQ(pair.lower, c.lower) << c.s;
    EXPECT_EQ(pair.fraction, c.fraction) << c.s;
  }
  // Pixel 1 at angle 0 blends lanes 0 and 1.
  const LanePair pixel1 = PickLanes(-0.13290897f);
  EXPECT_EQ(pixel1.lower, 0);
  EXPECT_EQ(pixel1.fraction, 0.86709106f);
}

// Draws from a fresh generator. The braces matter: they evaluate the three draws from left to
// right, so the array holds pixels 0, 1 and 2 in order.
template <NoiseShape kShape>
std::array<float, 3> FirstThree(const PhaseKeys& keys) {
  AnimatedNoise<kShape> noise(keys);
  return {noise.DrawAnimated(), noise.DrawAnimated(), noise.DrawAnimated()};
}

TEST(AnimatedNoise, ThreePixelsPhasesLanesAndValues) {
  // The offset seed is fixed, so these three values serve every angle and both noise types.
  const float kOffsets[] = {0.0905860215f, -0.13290897f, 0.595883369f};
  for (const testing::ThreePixels& c : testing::kThreePixels) {
    SCOPED_TRACE(::testing::Message() << "type " << c.noise << " at " << c.angleDegrees);
    const PhaseKeys keys = ComputePhaseKeys(Deg(c.angleDegrees), false, 1);
    for (size_t i = 0; i < 3; ++i) {
      // The fraction shifts the choice: at 45 degrees it is 0.5, so the phases are about 0.59,
      // 0.37 and 1.10 and the lower lanes 1, 1 and 2.
      EXPECT_EQ(PickLanes(kOffsets[i] + keys.fraction).lower, c.lowerLanes[i]) << "pixel " << i;
    }
    const std::array<float, 3> n = c.noise == 4 ? FirstThree<NoiseShape::Uniform>(keys)
                                                : FirstThree<NoiseShape::Squared>(keys);
    EXPECT_EQ(n, c.n);
  }
}

// A frame of a few hundred pixels through the render pass, alpha last.
std::vector<uint8_t> RenderAnimated(int32_t noise, int32_t angle, bool cycle, int32_t revolutions,
                                    int32_t originalAlpha = 1) {
  constexpr int32_t kWidth = 23, kHeight = 17;
  PixelBuffer in(kWidth, kHeight);
  in.Fill([](int32_t x, int32_t y) {
    // Alpha varies over the frame and passes 255 near the far corner, where the cast wraps it.
    return std::array<uint8_t, 4>{1, 2, 3, static_cast<uint8_t>(x * 11 + y * 5)};
  });
  PixelBuffer out(kWidth, kHeight);
  NoiseSettings settings;
  settings.noise = noise;
  settings.amount = 0.8f;
  settings.originalAlpha = originalAlpha;
  // Wrapping keeps the low eight bits, so differences between frames are not flattened to 0 or 255
  // as clipping would do.
  settings.overflow = 3;
  settings.seedPhase = angle;
  settings.cycleNoise = cycle;
  settings.cycleRevolutions = revolutions;
  RenderFrame(settings, AlphaPosition::Last, ImageOf(in), ImageOf(out));
  // Leaves out the guard bytes, so only pixels are compared.
  return out.Pixels();
}

class AnimatedFrames : public ::testing::TestWithParam<int32_t> {};

// The keys depend on the size of the angle alone. The lowest int32_t is not in the list because it
// cannot be negated.
TEST_P(AnimatedFrames, AngleAndItsNegativeAgree) {
  for (const int32_t angle : {Deg(45), Deg(1234) + 77, 2135687168}) {
    for (const bool cycle : {false, true}) {
      EXPECT_EQ(RenderAnimated(GetParam(), angle, cycle, 3),
                RenderAnimated(GetParam(), -angle, cycle, 3))
          << angle << (cycle ? " cycling" : "");
    }
  }
}

// With cycling on, adding a whole cycle must reproduce the frame byte for byte.
TEST_P(AnimatedFrames, CyclingRepeatsAfterWholeRevolutions) {
  for (const int32_t r : {1, 2, 7, 88}) {
    for (const int32_t angle : {0, Deg(17) + 5, Deg(359)}) {
      const int32_t cycle = r * Deg(360);
      const std::vector<uint8_t> frame = RenderAnimated(GetParam(), angle, true, r);
      EXPECT_EQ(RenderAnimated(GetParam(), angle + cycle, true, r), frame) << r << "/" << angle;
      // Two cycles of 88 revolutions would overflow the angle, so the second repeat is checked
      // only where the sum fits.
      if (2 * static_cast<int64_t>(cycle) + angle <= 2147483647) {
        EXPECT_EQ(RenderAnimated(GetParam(), angle + 2 * cycle, true, r), frame);
      }
      // Without cycling the same two angles must differ; otherwise the equalities above would
      // prove nothing.
      EXPECT_NE(RenderAnimated(GetParam(), angle + cycle, false, r),
                RenderAnimated(GetParam(), angle, false, r));
    }
  }
}

TEST_P(AnimatedFrames, RevolutionsOutsideTheRangeAreSettled) {
  // Lies between two multiples of 90 degrees, so the fraction takes part as well.
  const int32_t angle = Deg(700) + 99;
  const std::vector<uint8_t> plain = RenderAnimated(GetParam(), angle, false, 1);
  EXPECT_EQ(RenderAnimated(GetParam(), angle, true, 0), plain);
  EXPECT_EQ(RenderAnimated(GetParam(), angle, true, -5), plain);
  // The count has no effect while cycling is off.
  EXPECT_EQ(RenderAnimated(GetParam(), angle, false, 7), plain);
  const std::vector<uint8_t> at88 = RenderAnimated(GetParam(), angle, true, 88);
  EXPECT_EQ(RenderAnimated(GetParam(), angle, true, 89), at88);
  EXPECT_EQ(RenderAnimated(GetParam(), angle, true, 10000), at88);
}

// Takes the animated types from the renderer's list, so a type added there is tested without a
// change here.
INSTANTIATE_TEST_SUITE_P(Types, AnimatedFrames,
                         ::testing::ValuesIn(testing::RenderedNoiseCodes(true)),
                         testing::NoiseTypeName);

TEST(AnimatedRender, CyclingMatchesTheShiftedKeys) {
  // At 0 degrees with one revolution lanes 0 to 2 hold the keys of 90 degrees without cycling.
  PixelBuffer in(3, 1);
  in.Fill([](int32_t, int32_t) { return std::array<uint8_t, 4>{1, 2, 3, 128}; });
  for (const int32_t angle : {0, Deg(360)}) {
    PixelBuffer out(3, 1);
    NoiseSettings settings;
    settings.noise = 4;
    settings.amount = 0.5f;
    settings.originalAlpha = 1;
    settings.overflow = 1;
    settings.seedPhase = angle;
    settings.cycleNoise = true;
    settings.cycleRevolutions = 1;
    RenderFrame(settings, AlphaPosition::Last, ImageOf(in), ImageOf(out));
    // Pixel 0 has offset 0.0906 and blends the lanes keyed 270 and 360 degrees, 0.6692 and 0.5589,
    // to 0.6592. Times 0.5 * 255 that is 84.04, and added to 128 it truncates to 212.
    EXPECT_EQ(out.Alphas(3), (std::vector<uint8_t>{212, 25, 53})) << angle;
  }
}

// The noise is a continuous function of the angle. One raw unit moves t by 1/5898240 (1.7e-7),
// which moves n by at most twice that for uniform keys; on top of it each of the two values
// carries the rounding of s, f, the product and the sum, at most half an ulp of 2 each
// (1.2e-7), times |w_upper - w_lower| <= 2 where it is scaled. 2e-6 bounds the lot; a jump between
// unrelated key fields would be of the order of 0.5.
TEST(AnimatedNoise, ContinuousAcrossKeyShifts) {
  constexpr int kPixels = 4096;
  constexpr float kBound = 2e-6f;
  struct Step {
    int32_t angle;
    bool cycle;
    int32_t revolutions;
  };
  // Each angle is one where the keys move on by a lane, with and without cycling.
  const Step kSteps[] = {
      {Deg(90), false, 1}, {Deg(180), false, 1}, {Deg(720), false, 1},    {Deg(360), true, 1},
      {Deg(720), true, 2}, {Deg(-90), false, 1}, {Deg(3 * 360), true, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(::testing::Message() << step.angle << (step.cycle ? " cycling" : ""));
    // Steps one unit towards zero, since the keys follow the size of the angle; for -90 degrees
    // that means adding 1.
    const int32_t before = step.angle > 0 ? step.angle - 1 : step.angle + 1;
    const PhaseKeys a = ComputePhaseKeys(before, step.cycle, step.revolutions);
    const PhaseKeys b = ComputePhaseKeys(step.angle, step.cycle, step.revolutions);
    AnimatedNoise<NoiseShape::Uniform> ua(a), ub(b);
    AnimatedNoise<NoiseShape::Squared> sa(a), sb(b);
    float worst = 0.0f;
    for (int i = 0; i < kPixels; ++i) {
      // Just before 90 degrees an offset of 0.5 gives a phase near 1.5 and blends the last two
      // lanes, keyed 270 and 360. At 90 degrees the phase is 0.5 and the middle lanes hold those
      // same keys, so the value carries over.
      worst = std::max(worst, std::fabs(ua.DrawAnimated() - ub.DrawAnimated()));
      // Squared values also lie between -1 and 1, so the same bound holds.
      worst = std::max(worst, std::fabs(sa.DrawAnimated() - sb.DrawAnimated()));
    }
    EXPECT_LE(worst, kBound);
    EXPECT_NE(a.keys, b.keys);  // the keys did move on
  }
}

// Lanes that a pixel does not blend must step too; otherwise a lane's state would depend on
// earlier phases and could not be reached by a jump.
TEST(AnimatedNoise, EveryLaneAdvancesForEveryPixel) {
  const PhaseKeys keys = ComputePhaseKeys(Deg(33), false, 1);
  AnimatedNoise<NoiseShape::Uniform> uniform(keys);
  AnimatedNoise<NoiseShape::Squared> squared(keys);
  uint64_t drawn = 0;
  for (const uint64_t k : {1u, 2u, 57u}) {
    // The count carries over between rounds, so the states are checked after 1, 2 and 57 pixels in
    // total.
    for (; drawn < k; ++drawn) {
      uniform.DrawAnimated();
      squared.DrawAnimated();
    }
    EXPECT_EQ(uniform.offsetState(), JumpAhead(kOffsetSeed, k));
    EXPECT_EQ(squared.offsetState(), JumpAhead(kOffsetSeed, k));
    for (size_t i = 0; i < 4; ++i) {
      const auto seed = static_cast<uint32_t>(keys.keys[i]);
      EXPECT_EQ(uniform.laneStates()[i], JumpAhead(seed, k)) << "lane " << i;
      // Squared noise takes two steps per lane for each pixel, while its offset above takes one.
      EXPECT_EQ(squared.laneStates()[i], JumpAhead(seed, 2 * k)) << "lane " << i;
    }
  }
  // Skipping 57 pixels must land where 57 draws did. The next draw is compared too, because it
  // also depends on the offset state.
  AnimatedNoise<NoiseShape::Squared> jumped(keys);
  jumped.Skip(57);
  EXPECT_EQ(jumped.laneStates(), squared.laneStates());
  EXPECT_EQ(jumped.DrawAnimated(), squared.DrawAnimated());
}

}  // namespace
}  // namespace spallow
