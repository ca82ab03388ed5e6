// The per-row work, specialised at compile time for the alpha byte position, the mixing and
// overflow rules and the noise source, so nothing is decided per pixel.
#ifndef SPALLOW_RENDER_ROW_KERNELS_H
#define SPALLOW_RENDER_ROW_KERNELS_H

#include <cstdint>
#include <cstring>

#include "render/mixing.h"

namespace spallow {

// A known pair of rules: the new alpha replaces the old.
template <OriginalAlphaMode kMix, OverflowMode kOverflow>
struct MixRule {
  static constexpr bool kStores = true;
  static uint8_t Alpha(uint8_t a, float n, float prepared) {
    return ResolveOverflowAs<kOverflow>(MixAlphaAs<kMix>(a, n, prepared));
  }
};

// A rule value outside its list: the pixel is copied as it is, the noise still advances.
struct KeepRule {
  static constexpr bool kStores = false;
  static uint8_t Alpha(uint8_t a, float, float) { return a; }
};

template <int kAlphaByte, class Rule, class Source>
void NoiseRow(const uint8_t* in, uint8_t* out, int32_t count, Source& source, float prepared) {
  static_assert(kAlphaByte == 0 || kAlphaByte == 3);
  // A local copy keeps the generator state in registers: byte stores may alias anything.
  Source local = source;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint8_t pixels[16];
    std::memcpy(pixels, in + 4 * i, 16);  // whole pixels first, so in == out works
    float n[4];
    local.Next4(n);
    if constexpr (Rule::kStores) {
      for (int k = 0; k < 4; ++k) {
        uint8_t& alpha = pixels[4 * k + kAlphaByte];
        alpha = Rule::Alpha(alpha, n[k], prepared);
      }
    }
    std::memcpy(out + 4 * i, pixels, 16);
  }
  for (; i < count; ++i) {
    uint8_t pixel[4];
    std::memcpy(pixel, in + 4 * i, 4);
    const float n = local.Next();
    if constexpr (Rule::kStores) {
      pixel[kAlphaByte] = Rule::Alpha(pixel[kAlphaByte], n, prepared);
    }
    std::memcpy(out + 4 * i, pixel, 4);
  }
  source = local;
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_ROW_KERNELS_H
