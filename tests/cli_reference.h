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

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_CLI_REFERENCE_H
