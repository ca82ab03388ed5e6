#include "imageio/alpha_effect.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "imageio/apply_effect.h"
#include "imageio/channel_layout.h"
#include "imageio/pixel_types.h"
#include "render/deep_alpha.h"

namespace spallow::imageio {
namespace {

namespace da = deep_alpha;
using OIIO::TypeDesc;

// The stored alpha of each buffer type: its 8-bit value, and the value stored back for a new
// 8-bit value (the stored one where that is unchanged).
template <class T>
struct AlphaRule;

template <>
struct AlphaRule<uint8_t> {
  uint8_t EightBit(uint8_t v) const { return v; }
  uint8_t Stored(uint8_t, uint8_t after) const { return after; }
};

// 16-bit, or fewer bits a sample widened to 16 by the reader (DPX 10 and 12-bit): the rules
// work on the file's own values, and a changed value is widened back so the writer's shift gives
// it exactly.
template <>
struct AlphaRule<uint16_t> {
  int bits = 16;
  uint32_t max() const { return (1u << bits) - 1; }
  uint32_t Narrow(uint16_t v) const { return v >> (16 - bits); }
  uint8_t EightBit(uint16_t v) const { return da::EightBit(Narrow(v), max()); }
  uint16_t Stored(uint16_t v, uint8_t after) const {
    if (EightBit(v) == after) return v;
    const uint32_t n = da::FromEightBit(after, max());
    if (bits == 16) return static_cast<uint16_t>(n);
    return static_cast<uint16_t>((n << (16 - bits)) | (n >> (2 * bits - 16)));
  }
};

template <>
struct AlphaRule<uint32_t> {
  uint8_t EightBit(uint32_t v) const { return da::EightBit(v, 0xFFFFFFFFu); }
  uint32_t Stored(uint32_t v, uint8_t after) const { return da::Stored(v, after, 0xFFFFFFFFu); }
};

// A half as the buffer holds it: its bits.
struct Half {
  uint16_t bits;
};

template <>
struct AlphaRule<Half> {
  uint8_t EightBit(Half v) const { return da::EightBitHalf(v.bits); }
  Half Stored(Half v, uint8_t after) const { return {da::StoredHalf(v.bits, after)}; }
};

// Float, or half alpha held in a float buffer beside float channels (OpenEXR files mix them).
template <>
struct AlphaRule<float> {
  bool half = false;
  uint8_t EightBit(float v) const {
    return half ? da::EightBitHalf(da::FloatToHalf(v)) : da::EightBit(v);
  }
  float Stored(float v, uint8_t after) const {
    return half ? da::HalfToFloat(da::StoredHalf(da::FloatToHalf(v), after)) : da::Stored(v, after);
  }
};

// Double, or the alpha of another type held in a double buffer (see InBufferType): the rules work
// on the stored type's own values, which double holds exactly.
template <>
struct AlphaRule<double> {
  TypeDesc stored = TypeDesc::DOUBLE;
  uint8_t EightBit(double v) const {
    if (stored == TypeDesc::UINT32) return da::EightBit(FromUnitDouble(v), da::kMax32);
    if (stored == TypeDesc::HALF) return da::EightBitHalf(da::FloatToHalf(static_cast<float>(v)));
    if (stored == TypeDesc::FLOAT) return da::EightBit(static_cast<float>(v));
    return da::EightBit(v);
  }
  double Stored(double v, uint8_t after) const {
    if (EightBit(v) == after) return v;
    if (stored == TypeDesc::UINT32) return ToUnitDouble(da::FromEightBit(after, da::kMax32));
    if (stored == TypeDesc::HALF) return da::HalfToFloat(da::HalfFromEightBit(after));
    if (stored == TypeDesc::FLOAT) return da::FromEightBit(after);
    return da::DoubleFromEightBit(after);
  }
};

template <class T>
T ScaledColour(T colour, T oldAlpha, T newAlpha) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return da::AssociatedColour(colour, oldAlpha, newAlpha);
  } else if constexpr (std::is_same_v<T, Half>) {
    return {da::AssociatedColourHalf(colour.bits, oldAlpha.bits, newAlpha.bits)};
  } else {
    return static_cast<T>(
        da::AssociatedColour(colour, oldAlpha, newAlpha, std::numeric_limits<T>::max()));
  }
}

// count rows of the first image from firstRow on, in its buffer's layout.
template <class T>
void ApplyDeep(const NoiseSettings& settings, const AlphaRule<T>& rule, const OIIO::ImageSpec& spec,
               AlphaConvention convention, std::byte* rows, int32_t count, int32_t firstRow,
               ParallelRenderer* bands) {
  const size_t channels = static_cast<size_t>(spec.nchannels);
  const auto alpha = static_cast<size_t>(spec.alpha_channel);
  const size_t pixels = static_cast<size_t>(spec.width) * static_cast<size_t>(count);
  T* data = reinterpret_cast<T*>(rows);

  // The effect sees only alpha, so it runs on an 8-bit frame of the alpha values alone.
  RgbaImage proxy{spec.width, count, std::vector<uint8_t>(4 * pixels)};
  for (size_t p = 0; p < pixels; ++p)
    proxy.pixels[4 * p + 3] = rule.EightBit(data[p * channels + alpha]);
  ApplyInPlace(settings, AlphaPosition::Last, proxy.View(), bands, firstRow);

  std::vector<size_t> colours;
  if (convention == AlphaConvention::Associated) {
    for (size_t c = 0; c < channels; ++c) {
      if (c != alpha && IsColourChannel(spec.channel_name(static_cast<int>(c))))
        colours.push_back(c);
    }
  }
  for (size_t p = 0; p < pixels; ++p) {
    T* pixel = data + p * channels;
    const T before = pixel[alpha];
    const T after = rule.Stored(before, proxy.pixels[4 * p + 3]);
    pixel[alpha] = after;
    for (const size_t c : colours) pixel[c] = ScaledColour(pixel[c], before, after);
  }
}

}  // namespace

void ApplyToRows(const NoiseSettings& settings, const OIIO::ImageSpec& spec,
                 AlphaConvention convention, std::byte* rows, int32_t count, int32_t firstRow,
                 ParallelRenderer* bands) {
  switch (PlanFrame(settings)) {
    case FramePlan::CopyInput:
    case FramePlan::LeaveOutput:
      return;
    case FramePlan::FillOutput:
      std::fill(rows, rows + spec.scanline_bytes() * static_cast<size_t>(count), std::byte{0});
      return;
    case FramePlan::Render:
      break;
  }
  if (spec.format == TypeDesc::UINT8 && spec.nchannels == 4 && spec.alpha_channel == 3 &&
      convention == AlphaConvention::Straight) {
    const Image frame{reinterpret_cast<uint8_t*>(rows), 4 * spec.width, spec.width, count};
    ApplyInPlace(settings, AlphaPosition::Last, frame, bands, firstRow);
    return;
  }
  const auto apply = [&](const auto& rule) {
    ApplyDeep(settings, rule, spec, convention, rows, count, firstRow, bands);
  };
  const TypeDesc alphaType = spec.channelformat(spec.alpha_channel);
  if (spec.format == TypeDesc::UINT8) {
    apply(AlphaRule<uint8_t>{});
  } else if (spec.format == TypeDesc::UINT16) {
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", 16);
    apply(AlphaRule<uint16_t>{bits > 0 && bits < 16 ? bits : 16});
  } else if (spec.format == TypeDesc::UINT32) {
    apply(AlphaRule<uint32_t>{});
  } else if (spec.format == TypeDesc::HALF) {
    apply(AlphaRule<Half>{});
  } else if (spec.format == TypeDesc::DOUBLE) {
    apply(AlphaRule<double>{alphaType});
  } else {
    apply(AlphaRule<float>{alphaType == TypeDesc::HALF});
  }
}

void ApplyToImage(const NoiseSettings& settings, FileImage& image, ParallelRenderer* bands) {
  ApplyToRows(settings, image.spec, image.convention, image.pixels.data(), image.spec.height, 0,
              bands);
}

}  // namespace spallow::imageio
