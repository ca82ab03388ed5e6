// A plain, literal renderer to compare every fast path against: one pixel at a time, the
// generator stepped only by the reference procedure, every rule written out where it is used.
// Slow on purpose; nothing of the production kernels is shared with it.
#ifndef SPALLOW_TESTING_REFERENCE_RENDER_H
#define SPALLOW_TESTING_REFERENCE_RENDER_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "render/noise_generator.h"
#include "render/render_pass.h"

namespace spallow::reference {

// A noise sequence whose draws step the state first and then read it, so the seed itself is never
// returned.
struct Generator {
  uint32_t state;
  // The double arithmetic is exact and only the last conversion rounds: state 1171007824 gives
  // 0.0905860.
  float Uniform() {
    state = StepStateByProcedure(state);
    return static_cast<float>(static_cast<double>(state) * 0x1p-30 - 1.0);
  }
  // The product of two consecutive draws, so it can be negative and moves the state by two steps.
  float Squared() {
    const float first = Uniform();
    const float second = Uniform();
    return second * first;
  }
};

// Keeps the low 32 bits, so 2147483648 becomes -2147483648.
inline int32_t Wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

struct Keys {
  int32_t key[4];
  float t;
};

// Angles have 65536 units to a degree, which makes 5898240 a quarter turn. For 45 degrees p is 225
// degrees and b is 180, so the keys are 90, 180, 270 and 360 degrees and t is 0.5.
inline Keys PhaseKeys(int32_t a, bool cycle, int32_t revolutions) {
  // INT32_MIN has no positive counterpart, so it stays as it is and wraps in the sum below.
  const int32_t magnitude = a == INT32_MIN ? a : (a < 0 ? -a : a);
  const int32_t p = Wrap32(int64_t{magnitude} + 11796480);
  // p may have wrapped to a negative value; floor still puts the multiple at or below it, where
  // truncation would not.
  const auto q = static_cast<int64_t>(std::floor(static_cast<double>(p) / 5898240.0));
  const int32_t b = Wrap32(q * 5898240);
  Keys keys{};
  for (int i = 0; i < 4; ++i) keys.key[i] = Wrap32(int64_t{b} + (i - 1) * int64_t{5898240});
  // b can wrap too, and the unsigned difference still comes out between 0 and 5898239.
  const uint32_t d = static_cast<uint32_t>(p) - static_cast<uint32_t>(b);
  keys.t = static_cast<float>(static_cast<double>(d) / 5898240.0);
  if (cycle && revolutions > 0) {
    const int64_t m = int64_t{std::min(revolutions, 88)} * 23592960;
    // The second remainder lifts negative keys into range. With one revolution, a key of 360
    // degrees becomes 0 and then 90.
    for (int32_t& k : keys.key) k = static_cast<int32_t>(((k % m) + m) % m + 5898240);
  }
  return keys;
}

inline int32_t Truncate(float r) {
  // Casting NaN or an out-of-range float to an integer is undefined, so those values are settled
  // before the cast.
  if (std::isnan(r)) return 0;
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// Renders as a host would see it: nothing when PlanFrame says the host copies, fills or leaves
// the frame.
inline void Render(const NoiseSettings& s, AlphaPosition position, const ConstImage& in,
                   const Image& out) {
  // The negated test also catches a NaN amount; the output is then left untouched.
  if (!(s.amount > 0.0f)) return;
  const bool animated = s.noise == 4 || s.noise == 5;
  const bool squared = s.noise == 2 || s.noise == 5;
  if (s.noise != 1 && s.noise != 2 && !animated) return;
  const int alphaByte = position == AlphaPosition::First ? 0 : 3;
  const float amount = s.amount;
  const float gain = s.originalAlpha == 1 ? amount * 255.0f : amount;
  // Negating as unsigned gives 2147483648 for INT32_MIN, where a signed negation would overflow.
  const uint32_t magnitude = s.seedPhase < 0 ? 0u - static_cast<uint32_t>(s.seedPhase)
                                             : static_cast<uint32_t>(s.seedPhase);
  Generator staticNoise{magnitude + 24153467u};
  // The seed is fixed, so the angle acts only through the keys and t.
  Generator offset{12356987u};
  const Keys keys = PhaseKeys(s.seedPhase, s.cycleNoise, s.cycleRevolutions);
  Generator lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i].state = static_cast<uint32_t>(keys.key[i]);

  for (int32_t y = 0; y < out.height; ++y) {
    for (int32_t x = 0; x < out.width; ++x) {
      uint8_t* o = out.data + out.rowBytes * static_cast<ptrdiff_t>(y) + 4 * x;
      const bool hasInput = x < in.width && y < in.height;
      if (hasInput) {
        // When rendering in place, source and destination are the same pixel, which memcpy does
        // not allow.
        std::memmove(o, in.data + in.rowBytes * static_cast<ptrdiff_t>(y) + 4 * x, 4);
      } else {
        std::memset(o, 0, 4);
      }
      // Noise is drawn even where there is no input, so that later pixels keep their place in the
      // sequence.
      float n;
      if (!animated) {
        n = squared ? staticNoise.Squared() : staticNoise.Uniform();
      } else {
        const float u = offset.Uniform();
        const float phase = u + keys.t;
        float w[4];
        // All four lanes step for each pixel, although only two are blended.
        for (int i = 0; i < 4; ++i) w[i] = squared ? lanes[i].Squared() : lanes[i].Uniform();
        int lower;
        float f;
        if (phase < 0.0f) {
          lower = 0;
          f = phase + 1.0f;
        } else if (phase <= 1.0f) {
          lower = 1;
          f = phase;
        } else {
          lower = 2;
          f = phase - 1.0f;
        }
        const float difference = w[lower + 1] - w[lower];
        const float product = f * difference;
        n = product + w[lower];
      }
      if (!hasInput) continue;
      const uint8_t a = o[alphaByte];
      const auto af = static_cast<float>(a);
      float raw;
      switch (s.originalAlpha) {
        case 1: {
          const float term = n * gain;
          raw = term + af;
          break;
        }
        case 2: {
          const float term = n * amount;
          const float factor = term + 1.0f;
          raw = factor * af;
          break;
        }
        case 3: {
          const float scaled = af * amount;
          raw = scaled * n;
          break;
        }
        case 4: {
          // The weight is 0 at alpha 0 and 255 and peaks at 127 in the middle, so fully clear and
          // fully solid pixels keep their alpha.
          const auto m = static_cast<float>(a < 128 ? a : 255 - a);
          const float weight = amount * m;
          const float term = weight * n;
          raw = term + af;
          break;
        }
        default:
          continue;
      }
      const int32_t v = Truncate(raw);
      switch (s.overflow) {
        case 1:
          o[alphaByte] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
          break;
        case 2: {
          // Bit 8 marks the mirrored stretches: 300 has low byte 44 and gives 211, while -10 has
          // low byte 246 and gives 9.
          const auto low = static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu);
          o[alphaByte] =
              (static_cast<uint32_t>(v) & 0x100u) ? static_cast<uint8_t>(255 - low) : low;
          break;
        }
        case 3:
          o[alphaByte] = static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace spallow::reference

#endif  // SPALLOW_TESTING_REFERENCE_RENDER_H
