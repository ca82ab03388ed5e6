/*
 * Moves pixels between channel types through double, one interleaved pixel at a time, so that
 * 32-bit integers and doubles are not rounded on the way. Each channel is loaded as a double,
 * integers scaled to [0, 1], then optionally multiplied or divided by the pixel's alpha, and
 * stored in its target type. The functions keep no state between calls.
 */
#include "imageio/pixel_types.h"

#include <algorithm>
#include <cstring>

#include "imageio/channel_layout.h"
#include "render/deep_alpha.h"

namespace spallow::imageio {
namespace {

namespace da = deep_alpha;
using OIIO::TypeDesc;

}  // namespace

// Adding 0.5 before the cast truncates rounds to nearest: 0.5 gives 2147483648. The clamp keeps
// 1.0, which reaches 4294967295.5, and values outside [0, 1] within what the cast can hold.
uint32_t FromUnitDouble(double v) {
  return static_cast<uint32_t>(std::clamp(v * 4294967295.0 + 0.5, 0.0, 4294967295.0));
}

double ToUnitDouble(uint32_t v) {
  return static_cast<double>(v) * (1.0 / 4294967295.0);
}

bool Supported(TypeDesc type) {
  return type == TypeDesc::UINT8 || type == TypeDesc::UINT16 || type == TypeDesc::UINT32 ||
         type == TypeDesc::HALF || type == TypeDesc::FLOAT || type == TypeDesc::DOUBLE;
}

OIIO::ImageSpec InBufferType(OIIO::ImageSpec spec) {
  const auto& types = spec.channelformats;
  // channelformats is empty when the channels share one type, so such a spec passes unchanged.
  // Only format changes here: channelformat() still reports the types listed per channel, not the
  // buffer's.
  if (spec.format != TypeDesc::UINT32 &&
      std::find(types.begin(), types.end(), TypeDesc::UINT32) != types.end()) {
    spec.format = TypeDesc::DOUBLE;
  }
  return spec;
}

namespace {

// The library converts between two types that are not float through float, which rounds 32-bit
// integers and double: values of those, and of the types beside them, are converted here through
// double instead, exactly (integers scaled to [0, 1] as the library scales them).
double ToDouble(TypeDesc type, const std::byte* at) {
  // Copied bytewise because a channel in a packed pixel of mixed types may be misaligned for its
  // type.
  const auto load = [at](auto v) {
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  if (type == TypeDesc::DOUBLE) return load(double{});
  if (type == TypeDesc::FLOAT) return load(float{});
  if (type == TypeDesc::HALF) return da::HalfToFloat(load(uint16_t{}));
  if (type == TypeDesc::UINT32) return ToUnitDouble(load(uint32_t{}));
  if (type == TypeDesc::UINT16) return load(uint16_t{}) * (1.0 / 65535.0);
  // Any type not tested above is read as 8-bit, so callers must pass only types Supported accepts.
  return load(uint8_t{}) * (1.0 / 255.0);
}

void FromDouble(TypeDesc type, double v, std::byte* at) {
  const auto store = [at](auto value) { std::memcpy(at, &value, sizeof value); };
  // Rounds and saturates for the integer types: at 255, 0.5 gives 128 and 1.5 gives 255. The float
  // types skip this and keep values outside [0, 1].
  const auto scaled = [v](double max) { return std::clamp(v * max + 0.5, 0.0, max); };
  if (type == TypeDesc::DOUBLE) {
    store(v);
  } else if (type == TypeDesc::FLOAT) {
    store(static_cast<float>(v));
  } else if (type == TypeDesc::HALF) {
    store(da::FloatToHalf(static_cast<float>(v)));
  } else if (type == TypeDesc::UINT32) {
    store(FromUnitDouble(v));
  } else if (type == TypeDesc::UINT16) {
    store(static_cast<uint16_t>(scaled(65535.0)));
  } else {
    store(static_cast<uint8_t>(scaled(255.0)));
  }
}

}  // namespace

bool ConvertedHere(TypeDesc buffer) {
  return buffer == TypeDesc::UINT32 || buffer == TypeDesc::DOUBLE;
}

std::vector<std::byte> ExactlyConverted(const std::byte* pixels, size_t count,
                                        const OIIO::ImageSpec& from, const OIIO::ImageSpec& to,
                                        Premult premult) {
  // Both specs must have this many channels in the same order, and pixels must be packed without
  // padding.
  const auto channels = static_cast<size_t>(from.nchannels);
  std::vector<size_t> fromAt(channels + 1), toAt(channels + 1);
  for (size_t c = 0; c < channels; ++c) {
    // Running byte offsets, the last being the pixel's size: three halves and a 32-bit integer
    // give 0, 2, 4, 6, 10.
    fromAt[c + 1] = fromAt[c] + from.channelformat(static_cast<int>(c)).size();
    toAt[c + 1] = toAt[c] + to.channelformat(static_cast<int>(c)).size();
  }
  std::vector<std::byte> out(toAt[channels] * count);
  std::vector<double> values(channels);
  for (size_t p = 0; p < count; ++p) {
    for (size_t c = 0; c < channels; ++c) {
      values[c] = ToDouble(from.channelformat(static_cast<int>(c)),
                           pixels + p * fromAt[channels] + fromAt[c]);
    }
    if (premult != Premult::None && from.alpha_channel >= 0) {
      const double alpha = values[static_cast<size_t>(from.alpha_channel)];
      for (size_t c = 0; c < channels; ++c) {
        const auto channel = static_cast<int>(c);
        if (channel == from.alpha_channel || !IsColourChannel(from.channel_name(channel))) continue;
        if (premult == Premult::Multiply) {
          // Alpha itself is skipped above, so its position among the channels does not affect the
          // result.
          values[c] *= alpha;
        } else if (alpha > 0.0) {
          values[c] /= alpha;
        }
      }
    }
    for (size_t c = 0; c < channels; ++c) {
      FromDouble(to.channelformat(static_cast<int>(c)), values[c],
                 out.data() + p * toAt[channels] + toAt[c]);
    }
  }
  return out;
}

}  // namespace spallow::imageio
