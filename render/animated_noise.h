// Noise that follows an angle smoothly: four key fields a quarter turn apart, each drawn from a
// generator seeded with its key angle, blended per pixel at the pixel's own phase (the angle plus
// a fixed random offset of up to one key interval either way).
#ifndef SPALLOW_RENDER_ANIMATED_NOISE_H
#define SPALLOW_RENDER_ANIMATED_NOISE_H

#include <algorithm>
#include <array>
#include <cstdint>

#include "render/noise_generator.h"

namespace spallow {

// Angles in 16.16 fixed-point degrees.
inline constexpr int32_t kKeyInterval = 5898240;  // 90 degrees
inline constexpr int32_t kHalfTurn = 11796480;    // 180 degrees
inline constexpr int32_t kRevolution = 23592960;  // 360 degrees
inline constexpr uint32_t kOffsetSeed = 12356987u;
// A longer cycle would not fit 32 bits; larger values are taken as this.
inline constexpr int32_t kMaxCycleRevolutions = 88;

struct PhaseKeys {
  std::array<int32_t, 4> keys{};  // lanes 0 to 3
  float fraction = 0.0f;          // in [0, 1): how far past lane 1's key, in key intervals
};

// All angle sums wrap in 32 bits, as the host's angles do; below 32490 degrees nothing wraps.
constexpr PhaseKeys ComputePhaseKeys(int32_t angle, bool cycleNoise, int32_t revolutions) {
  const auto bits = static_cast<uint32_t>(angle);
  const uint32_t magnitude = angle < 0 ? 0u - bits : bits;  // -2^31 stays -2^31
  const auto phase = static_cast<int32_t>(magnitude + static_cast<uint32_t>(kHalfTurn));
  // Floor division: the quotient rounded toward minus infinity.
  int32_t q = phase / kKeyInterval;
  if (phase % kKeyInterval < 0) --q;
  const uint32_t base = static_cast<uint32_t>(q) * static_cast<uint32_t>(kKeyInterval);
  PhaseKeys result;
  for (int lane = 0; lane < 4; ++lane) {
    result.keys[static_cast<size_t>(lane)] = static_cast<int32_t>(
        base + static_cast<uint32_t>(lane - 1) * static_cast<uint32_t>(kKeyInterval));
  }
  const uint32_t past = static_cast<uint32_t>(phase) - base;
  result.fraction = static_cast<float>(static_cast<double>(past) / kKeyInterval);
  if (cycleNoise && revolutions > 0) {
    const int32_t cycle = std::min(revolutions, kMaxCycleRevolutions) * kRevolution;
    for (int32_t& key : result.keys) {
      int32_t reduced = key % cycle;
      if (reduced < 0) reduced += cycle;
      key = reduced + kKeyInterval;  // after the reduction, so no key is ever 0
    }
  }
  return result;
}

// Which pair of key lanes brackets a pixel's phase s (in [-1, 2)), and how far between them.
// s of exactly 0 or 1 uses lanes 1 and 2.
struct LanePair {
  int lower;  // the upper lane is lower + 1
  float fraction;
};

constexpr LanePair PickLanes(float s) {
  const int lower = int{s >= 0.0f} + int{s > 1.0f};
  // s + 1, s or s - 1; subtracting -1 rounds exactly as adding 1 does.
  return LanePair{lower, s - static_cast<float>(lower - 1)};
}

// Three single-precision operations, each rounded on its own: difference, product, sum.
constexpr float Blend(float lower, float upper, float fraction) {
  return fraction * (upper - lower) + lower;
}

enum class NoiseShape { Uniform, Squared };

// The four key generators, stepped together as one four-lane value.
struct KeyLanes {
  std::array<uint32_t, 4> state{};

  std::array<float, 4> DrawUniform() {
    std::array<float, 4> w{};
    for (size_t i = 0; i < 4; ++i) w[i] = NoiseValue(state[i] = StepState(state[i]));
    return w;
  }
  std::array<float, 4> DrawSquared() {
    const std::array<float, 4> first = DrawUniform();
    const std::array<float, 4> second = DrawUniform();
    std::array<float, 4> w{};
    for (size_t i = 0; i < 4; ++i) w[i] = second[i] * first[i];
    return w;
  }
  void Skip(uint64_t steps) {
    for (uint32_t& s : state) s = JumpAhead(s, steps);
  }
  void SkipByPower(uint32_t multiplierPower) {
    for (uint32_t& s : state) s = MulMod(s, multiplierPower);
  }
};

// The per-render state of the animated types: the offset generator, the key lanes and the
// fraction. Every lane advances for every pixel, whichever pair the pixel uses.
template <NoiseShape kShape>
class AnimatedNoise {
 public:
  static constexpr uint64_t kStepsPerPixel = kShape == NoiseShape::Squared ? 2 : 1;

  explicit AnimatedNoise(const PhaseKeys& keys) : offset_(kOffsetSeed), fraction_(keys.fraction) {
    for (size_t i = 0; i < 4; ++i) {
      lanes_.state[i] = CanonicalState(static_cast<uint32_t>(keys.keys[i]));
    }
  }

  float DrawAnimated() {
    const float s = offset_.DrawUniform() + fraction_;
    const std::array<float, 4> w =
        kShape == NoiseShape::Squared ? lanes_.DrawSquared() : lanes_.DrawUniform();
    const LanePair pair = PickLanes(s);
    const auto lower = static_cast<size_t>(pair.lower);
    return Blend(w[lower], w[lower + 1], pair.fraction);
  }

  void Skip(uint64_t pixels) {
    offset_.Skip(pixels);
    lanes_.Skip(kStepsPerPixel * pixels);
  }
  // The same with the multiplier's powers for those pixels worked out in advance.
  void SkipByPowers(uint32_t offsetPower, uint32_t keyPower) {
    offset_.SkipByPower(offsetPower);
    lanes_.SkipByPower(keyPower);
  }

  uint32_t offsetState() const { return offset_.state(); }
  const std::array<uint32_t, 4>& laneStates() const { return lanes_.state; }
  float fraction() const { return fraction_; }

 private:
  NoiseGenerator offset_;
  KeyLanes lanes_;
  float fraction_;
};

}  // namespace spallow

#endif  // SPALLOW_RENDER_ANIMATED_NOISE_H
