// What the module renders through our host for what the tool is asked, and the command lines of
// the tests.
#ifndef SPALLOW_TESTS_CLI_REFERENCE_H
#define SPALLOW_TESTS_CLI_REFERENCE_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "render/deep_alpha.h"
#include "tests/host_frame.h"
#include "tests/png_fixture.h"

namespace spallow::testing {

// The parameter values the host would hold for the same settings.
struct HostValues {
  int32_t noise = 1;
  bool legacy = false;
  double currentAmount = 0.0;
  int32_t legacyAmount = 0;  // 16.16
  int32_t originalAlpha = 2;
  int32_t overflow = 2;
  int32_t seedPhase = 0;  // 16.16 degrees
  bool cycle = false;
  int32_t revolutions = 1;
};

// Our host with the effect set up in one variant, kept for the test program.
inline minihost::Host& HostFor(bool legacy) {
  const auto setUp = [](minihost::Entry entry) {
    auto host = std::make_unique<minihost::Host>(SPALLOW_MODULE_PATH);
    EXPECT_EQ(host->Command(entry, kHostCommandGlobalSetup).code, kErrNone);
    return host;
  };
  static const auto current = setUp(minihost::Entry::MainNew);
  static const auto legacyHost = setUp(minihost::Entry::FilterMain);
  return legacy ? *legacyHost : *current;
}

// The module's render command through our host, on the same pixels in the host's order (alpha
// first), entered through the variant's entry point.
inline Rgba ModuleRender(const HostValues& v, const Rgba& in) {
  PixelBuffer input(in.width, in.height), output(in.width, in.height);
  input.Fill([&](int32_t x, int32_t y) {
    const uint8_t* p = &in.pixels[4 * static_cast<size_t>(y * in.width + x)];
    return std::array<uint8_t, 4>{p[3], p[0], p[1], p[2]};
  });
  ParamSet params;
  params.Input(input.World()).Noise(v.noise).OriginalAlpha(v.originalAlpha).Overflow(v.overflow);
  params.SeedPhase(v.seedPhase).Cycle(v.cycle, v.revolutions);
  if (v.legacy) {
    params.LegacyAmount(v.legacyAmount);
  } else {
    params.CurrentAmount(v.currentAmount);
  }
  PixelWorld world = output.World();
  minihost::CommandSetup setup;
  setup.params = params.Array();
  setup.output = &world;
  minihost::Host& host = HostFor(v.legacy);
  const auto entry = v.legacy ? minihost::Entry::FilterMain : minihost::Entry::MainNew;
  EXPECT_EQ(host.Command(entry, kHostCommandRenderFrame, setup).code, kErrNone);
  EXPECT_EQ(host.errors(), std::vector<std::string>{});
  host.ClearCalls();
  Rgba out{in.width, in.height, {}};
  for (int32_t y = 0; y < in.height; ++y)
    for (int32_t x = 0; x < in.width; ++x) {
      const uint8_t* p = output.Pixel(x, y);
      out.pixels.insert(out.pixels.end(), {p[1], p[2], p[3], p[0]});
    }
  return out;
}

inline std::string DeepBytes(const std::vector<uint16_t>& samples, bool bigEndian) {
  std::string bytes;
  for (const uint16_t v : samples) {
    const auto high = static_cast<char>(v >> 8), low = static_cast<char>(v & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// The deep-alpha rule of the stream, from the 8-bit module render: its nearest 8-bit alphas through
// the module, the colour kept, an unchanged alpha kept to the bit, a changed one a' as a' * 257.
inline std::vector<uint16_t> DeepReference(const HostValues& host, const std::vector<uint16_t>& in,
                                           int32_t width, int32_t height) {
  Rgba eight{width, height, std::vector<uint8_t>(in.size())};
  for (size_t i = 3; i < in.size(); i += 4)
    eight.pixels[i] = deep_alpha::EightBit(in[i], deep_alpha::kMax16);
  const Rgba after = ModuleRender(host, eight);
  std::vector<uint16_t> out = in;
  for (size_t i = 3; i < in.size(); i += 4) {
    out[i] = static_cast<uint16_t>(deep_alpha::Stored(in[i], after.pixels[i], deep_alpha::kMax16));
  }
  return out;
}

// 16-bit samples from raw bytes in either byte order.
inline std::vector<uint16_t> DeepSamples(const std::string& bytes, bool bigEndian) {
  std::vector<uint16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto first = static_cast<uint8_t>(bytes[2 * i]),
               second = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<uint16_t>(bigEndian ? first << 8 | second : second << 8 | first);
  }
  return samples;
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_CLI_REFERENCE_H
