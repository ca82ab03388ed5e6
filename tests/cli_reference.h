// The module's output for what the tool is asked, and the command lines of the tests.
#ifndef SPALLOW_TESTS_CLI_REFERENCE_H
#define SPALLOW_TESTS_CLI_REFERENCE_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_records.h"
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

// The host's services as a real host gives them: a copy of the input, a fill with zeros.
inline int32_t CopyWorld(EffectRef, const PixelWorld* from, PixelWorld* to, const void*,
                         const void*) {
  for (int32_t y = 0; y < to->height; ++y) {
    std::memcpy(to->data + to->rowBytes * y, from->data + from->rowBytes * y,
                4 * static_cast<size_t>(to->width));
  }
  return 0;
}
inline int32_t FillWorld(EffectRef, const void*, const void*, PixelWorld* world) {
  for (int32_t y = 0; y < world->height; ++y) {
    std::memset(world->data + world->rowBytes * y, 0, 4 * static_cast<size_t>(world->width));
  }
  return 0;
}

// The module's exported Render on the same pixels, in the host's order with alpha first.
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
  HostUtils utils{};
  utils.copyWorld = &CopyWorld;
  utils.fillWorld = &FillWorld;
  HostInput host{};
  host.utils = &utils;
  HostOutput result{};
  PixelWorld world = output.World();
  const auto render = ModuleSymbol<RenderFn>("Render");
  EXPECT_NE(render, nullptr);
  if (render == nullptr) return {};
  EXPECT_EQ(render(&host, &result, params.Array(), v.legacy ? 1 : 0, &world), 0);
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
