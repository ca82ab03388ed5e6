// The multiplicative congruential generator modulo 2^31 - 1 and its noise values.
#ifndef SPALLOW_RENDER_NOISE_GENERATOR_H
#define SPALLOW_RENDER_NOISE_GENERATOR_H

#include <cstdint>

namespace spallow {

inline constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1
inline constexpr uint32_t kMultiplier = 742938285u;
// Seeds and key states never exceed this; above it the reference step stops being a product.
inline constexpr uint32_t kLargestSeed = 2147483648u + 24153467u;

// The step exactly as the reference procedure defines it for every 32-bit state: 16-bit halves,
// no division and no 64-bit product. Kept as the definition the fast step is proven against.
constexpr uint32_t StepStateByProcedure(uint32_t s) {
  const uint32_t lo = s & 0xFFFFu;
  const uint32_t hi = s >> 16;
  const uint32_t p = lo * 22672u + hi * 44378u;
  uint32_t t = lo * 22189u + hi * 22672u + (p >> 16);
  if (t & 0x80000000u) t -= kModulus;
  uint32_t u = t + ((p << 15) & 0x7FFF0000u);
  if (u & 0x80000000u) u -= kModulus;
  return u;
}

// s * c mod (2^31 - 1) for any product below 2^62, by folding the 64-bit product twice. The
// fold never turns a non-zero product into 0, so 2^31 - 1 stays 2^31 - 1 (a fixed point of the
// reference step) where a plain remainder would give 0.
constexpr uint32_t MulMod(uint32_t s, uint32_t c) {
  const uint64_t p = static_cast<uint64_t>(s) * c;
  const uint64_t r = (p & kModulus) + (p >> 31);
  return static_cast<uint32_t>((r & kModulus) + (r >> 31));
}

// One step. Equals StepStateByProcedure for every state from 0 to kLargestSeed (the product
// stays below 2^62 there).
constexpr uint32_t StepState(uint32_t s) {
  return MulMod(s, kMultiplier);
}

// The state that steps exactly like s but is at most 2^31 - 1, for s up to kLargestSeed: the
// reference step treats a seed from 2^31 upward as the seed less 2^31 - 1.
constexpr uint32_t CanonicalState(uint32_t s) {
  return s > kModulus ? s - kModulus : s;
}

// The multiplier raised to the k-th power modulo 2^31 - 1.
constexpr uint32_t MultiplierPower(uint64_t k) {
  uint32_t result = 1;
  uint32_t base = kMultiplier;
  while (k != 0) {
    if (k & 1u) result = MulMod(result, base);
    base = MulMod(base, base);
    k >>= 1;
  }
  return result;
}

// The state k steps on from s, in O(log k). The first step is taken as a plain step, which
// reduces any seed into 0..2^31 - 1; from there every step is a product by the multiplier.
constexpr uint32_t JumpAhead(uint32_t s, uint64_t k) {
  if (k == 0) return s;
  return MulMod(StepState(s), MultiplierPower(k - 1));
}

// s * 2^-30 - 1 in double precision, rounded once to float: -1.0 for state 1 and below,
// +1.0 for 2^31 - 2 and above.
constexpr float NoiseValue(uint32_t s) {
  return static_cast<float>(static_cast<double>(s) * 0x1p-30 - 1.0);
}

class NoiseGenerator {
 public:
  constexpr explicit NoiseGenerator(uint32_t seed) : state_(seed) {}

  constexpr uint32_t NextState() { return state_ = StepState(state_); }
  constexpr float DrawUniform() { return NoiseValue(NextState()); }
  // The product of two successive uniform values, not the square of one.
  constexpr float DrawSquared() {
    const float first = DrawUniform();
    const float second = DrawUniform();
    return second * first;
  }
  constexpr void Skip(uint64_t steps) { state_ = JumpAhead(state_, steps); }
  // Steps by a power of the multiplier at once; the state must be at most 2^31 - 1.
  constexpr void SkipByPower(uint32_t multiplierPower) { state_ = MulMod(state_, multiplierPower); }
  constexpr uint32_t state() const { return state_; }

 private:
  uint32_t state_;
};

}  // namespace spallow

#endif  // SPALLOW_RENDER_NOISE_GENERATOR_H
