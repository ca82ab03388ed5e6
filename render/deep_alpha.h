// The 8-bit effect on alpha stored deeper (10 to 32-bit integers, half, float or double): the 8-bit
// value the effect sees, the value stored back, and the colour of associated ("premultiplied")
// pixels. Pure functions of their arguments, for every front end that holds such pixels.
//
// The rules: the 8-bit value is the nearest one. Where the effect leaves it unchanged, the stored
// alpha is kept exactly (and so is the colour); where it changes it to a', the file's type stores
// the nearest value to a'/255. Under associated alpha the straight colour is what is kept: each
// colour channel is scaled by the new alpha over the old where the old is above 0.
#ifndef SPALLOW_RENDER_DEEP_ALPHA_H
#define SPALLOW_RENDER_DEEP_ALPHA_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render/bit_cast.h"

namespace spallow::deep_alpha {

// --- Unsigned integers of any depth: max is 2^bits - 1 (1023, 4095, 65535, 2^32 - 1) ------------

// (A·255 + max/2) / max: for 16 bits (A·255 + 32767) / 65535.
constexpr uint8_t EightBit(uint32_t stored, uint32_t max) {
  const uint64_t a = std::min(stored, max);
  return static_cast<uint8_t>((a * 255 + max / 2) / max);
}

// The nearest value of the depth to a/255: a·257 for 16 bits.
constexpr uint32_t FromEightBit(uint8_t a, uint32_t max) {
  return static_cast<uint32_t>((uint64_t{a} * max + 127) / 255);
}

constexpr uint32_t Stored(uint32_t stored, uint8_t after, uint32_t max) {
  return EightBit(stored, max) == after ? stored : FromEightBit(after, max);
}

// colour · new / old, rounded to nearest; kept where old is 0 or the alpha did not change.
constexpr uint32_t AssociatedColour(uint32_t colour, uint32_t oldAlpha, uint32_t newAlpha,
                                    uint32_t max) {
  if (oldAlpha == 0 || oldAlpha == newAlpha) return colour;
  const uint64_t scaled = (uint64_t{colour} * newAlpha + oldAlpha / 2) / oldAlpha;
  return static_cast<uint32_t>(std::min<uint64_t>(scaled, max));
}

inline constexpr uint32_t kMax16 = 65535;
inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;

// --- float --------------------------------------------------------------------------------------

// Clamped to [0, 1], times 255, rounded half up; NaN is 0. The product is exact in double.
inline uint8_t EightBit(float stored) {
  if (!(stored > 0.0f)) return 0;
  if (stored >= 1.0f) return 255;
  return static_cast<uint8_t>(std::floor(static_cast<double>(stored) * 255.0 + 0.5));
}

inline float FromEightBit(uint8_t a) {
  return static_cast<float>(a / 255.0);
}

inline float Stored(float stored, uint8_t after) {
  return EightBit(stored) == after ? stored : FromEightBit(after);
}

// colour · new / old in double, rounded once to float; kept where old is not above 0 or the
// alpha did not change.
inline float AssociatedColour(float colour, float oldAlpha, float newAlpha) {
  if (!(oldAlpha > 0.0f) || oldAlpha == newAlpha) return colour;
  return static_cast<float>(static_cast<double>(colour) * newAlpha / oldAlpha);
}

// --- double -------------------------------------------------------------------------------------

// As for float, but stored·255 is not exact in double: the rounded product and its exact error
// (Knuth's two-sum of stored·256 and -stored) decide the half-way test exactly.
inline uint8_t EightBit(double stored) {
  if (!(stored > 0.0)) return 0;
  if (stored >= 1.0) return 255;
  const double times256 = stored * 256.0;  // exact
  const double product = times256 - stored;
  const double back = product - times256;
  const double error = (times256 - (product - back)) + (-stored - back);
  const double whole = std::floor(product);
  const double fraction = product - whole;  // exact
  return static_cast<uint8_t>(whole + ((fraction - 0.5) + error >= 0.0 ? 1.0 : 0.0));
}

// The nearest double to a/255: one correctly rounded division.
inline double DoubleFromEightBit(uint8_t a) {
  return a / 255.0;
}

inline double Stored(double stored, uint8_t after) {
  return EightBit(stored) == after ? stored : DoubleFromEightBit(after);
}

// colour · new / old in double (the quotient of the rounded product); kept where old is not above
// 0 or the alpha did not change.
inline double AssociatedColour(double colour, double oldAlpha, double newAlpha) {
  if (!(oldAlpha > 0.0) || oldAlpha == newAlpha) return colour;
  return colour * newAlpha / oldAlpha;
}

// --- half (IEEE 754 binary16, as bits) ----------------------------------------------------------

inline float HalfToFloat(uint16_t half) {
  const uint32_t sign = uint32_t{half & 0x8000u} << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1F) return BitCast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return BitCast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  // Subnormal: mantissa · 2^-24, exact in float.
  const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
  return sign != 0 ? -magnitude : magnitude;
}

// The nearest half, ties to even; beyond the largest half, infinity; NaN stays NaN.
inline uint16_t FloatToHalf(float value) {
  const uint32_t bits = BitCast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | (magnitude >> 13));
  if (magnitude >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even in float
    // arithmetic, which is exact here.
    const float scaled = BitCast<float>(magnitude) * 0x1p24f;
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(scaled)));
  }
  // Drop 13 mantissa bits, rounding to nearest even; a carry moves into the exponent correctly.
  const uint32_t rebased = magnitude - (112u << 23);
  const uint32_t rounded = rebased + 0xFFFu + ((rebased >> 13) & 1u);
  return static_cast<uint16_t>(sign | (rounded >> 13));
}

inline uint8_t EightBitHalf(uint16_t stored) {
  return EightBit(HalfToFloat(stored));
}

// The nearest half to a/255 (a/255 is never halfway between two halves, so rounding through
// the nearest float cannot move it).
inline uint16_t HalfFromEightBit(uint8_t a) {
  return FloatToHalf(FromEightBit(a));
}

inline uint16_t StoredHalf(uint16_t stored, uint8_t after) {
  return EightBitHalf(stored) == after ? stored : HalfFromEightBit(after);
}

inline uint16_t AssociatedColourHalf(uint16_t colour, uint16_t oldAlpha, uint16_t newAlpha) {
  if (oldAlpha == newAlpha) return colour;
  const float old = HalfToFloat(oldAlpha);
  if (!(old > 0.0f)) return colour;
  return FloatToHalf(AssociatedColour(HalfToFloat(colour), old, HalfToFloat(newAlpha)));
}

}  // namespace spallow::deep_alpha

#endif  // SPALLOW_RENDER_DEEP_ALPHA_H
