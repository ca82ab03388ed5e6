// The amount factor A from the Amount control of each variant; 1.0 is the slider's full travel.
#ifndef SPALLOW_RENDER_AMOUNT_H
#define SPALLOW_RENDER_AMOUNT_H

#include <cstdint>

namespace spallow {

// Current variant: a float slider from 0 to 100 (valid to 10000).
constexpr float AmountFromCurrent(double value) {
  return static_cast<float>(value / 100.0);
}

// Legacy variant: a 16.16 fixed-point slider from 0 to 1.0 (valid to 100.0).
constexpr float AmountFromLegacy(int32_t raw) {
  return static_cast<float>(static_cast<double>(raw) * 0x1p-16);
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_AMOUNT_H
