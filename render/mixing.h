// How a noise value meets a pixel's alpha: the four Original Alpha rules and the three Overflow
// rules. Every float operation is one single-precision operation rounded on its own; the build
// compiles this with -ffp-contract=off so that no multiply and add are fused.
#ifndef SPALLOW_RENDER_MIXING_H
#define SPALLOW_RENDER_MIXING_H

#include <cstdint>
#include <limits>
#include <optional>

namespace spallow {

enum class OriginalAlphaMode : int32_t { Add = 1, Clamp = 2, Scale = 3, Edges = 4 };
enum class OverflowMode : int32_t { Clip = 1, WrapBack = 2, Wrap = 3 };

inline constexpr float kAddGain = 255.0f;

// Truncation toward zero, made defined outside the 32-bit range: it saturates, and NaN gives 0.
// Within the range (every amount the controls allow) it is the plain conversion.
constexpr int32_t TruncToInt32(float x) {
  if (x != x) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// The amount as the mixing rule takes it: Add works in alpha units, the others in fractions.
constexpr float PrepareAmount(int32_t originalAlpha, float amount) {
  return originalAlpha == static_cast<int32_t>(OriginalAlphaMode::Add) ? amount * kAddGain : amount;
}

template <OriginalAlphaMode kMode>
constexpr int32_t MixAlphaAs(uint8_t a, float n, float prepared) {
  const float alpha = static_cast<float>(a);
  if constexpr (kMode == OriginalAlphaMode::Add) {
    return TruncToInt32(n * prepared + alpha);
  } else if constexpr (kMode == OriginalAlphaMode::Clamp) {
    return TruncToInt32((n * prepared + 1.0f) * alpha);
  } else if constexpr (kMode == OriginalAlphaMode::Scale) {
    return TruncToInt32((alpha * prepared) * n);
  } else {
    // Distance from the nearer end: 127 and 128 get the most noise, 0 and 255 none.
    const float distance = static_cast<float>(a < 128 ? a : 255 - a);
    return TruncToInt32((prepared * distance) * n + alpha);
  }
}

template <OverflowMode kMode>
constexpr uint8_t ResolveOverflowAs(int32_t v) {
  const auto bits = static_cast<uint32_t>(v);
  if constexpr (kMode == OverflowMode::Clip) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  } else if constexpr (kMode == OverflowMode::WrapBack) {
    // A triangular fold with period 512.
    return static_cast<uint8_t>((bits & 0x100u) ? ~bits : bits);
  } else {
    return static_cast<uint8_t>(bits);
  }
}

// The raw alpha, or nothing for a mode outside 1 to 4.
constexpr std::optional<int32_t> MixAlpha(int32_t mode, uint8_t a, float n, float prepared) {
  switch (mode) {
    case static_cast<int32_t>(OriginalAlphaMode::Add):
      return MixAlphaAs<OriginalAlphaMode::Add>(a, n, prepared);
    case static_cast<int32_t>(OriginalAlphaMode::Clamp):
      return MixAlphaAs<OriginalAlphaMode::Clamp>(a, n, prepared);
    case static_cast<int32_t>(OriginalAlphaMode::Scale):
      return MixAlphaAs<OriginalAlphaMode::Scale>(a, n, prepared);
    case static_cast<int32_t>(OriginalAlphaMode::Edges):
      return MixAlphaAs<OriginalAlphaMode::Edges>(a, n, prepared);
    default:
      return std::nullopt;
  }
}

// The byte to store, or nothing (the input alpha stays) for a mode outside 1 to 3.
constexpr std::optional<uint8_t> ResolveOverflow(int32_t mode, int32_t v) {
  switch (mode) {
    case static_cast<int32_t>(OverflowMode::Clip):
      return ResolveOverflowAs<OverflowMode::Clip>(v);
    case static_cast<int32_t>(OverflowMode::WrapBack):
      return ResolveOverflowAs<OverflowMode::WrapBack>(v);
    case static_cast<int32_t>(OverflowMode::Wrap):
      return ResolveOverflowAs<OverflowMode::Wrap>(v);
    default:
      return std::nullopt;
  }
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_MIXING_H
