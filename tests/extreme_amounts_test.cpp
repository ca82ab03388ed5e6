// Amounts no slider sends but a stored project, another host or a script can: every path gives
// the reference renderer's bytes (a saturating conversion, NaN to 0), and a NaN amount takes the
// zero-amount path. The sanitizer build runs this too, where an undefined conversion would stop it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "render/noise_sources.h"
#include "render/render_pass.h"
#include "testing/reference_render.h"
#include "testing/render_case.h"

namespace spallow {
namespace {

TEST(ExtremeAmounts, EveryPathAgreesWithTheReference) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kAmounts[] = {std::nanf(""), -std::nanf(""), kInf,   -kInf, 3.4e38f, 1e30f,   1e10f,
                            100.0f,        1e-30f,         1e-45f, -0.0f, 0.0f,    -1e-45f, -5.0f};
  for (const float amount : kAmounts) {
    for (const NoiseType type : kRenderedNoiseTypes) {
      const auto noise = static_cast<int32_t>(type);
      for (int32_t mode = 1; mode <= 4; ++mode) {
        for (int32_t overflow = 1; overflow <= 3; ++overflow) {
          NoiseSettings s;
          s.noise = noise;
          s.amount = amount;
          s.originalAlpha = mode;
          s.overflow = overflow;
          s.seedPhase = 123456789;
          s.cycleNoise = noise == 5;
          s.cycleRevolutions = 3;
          const bool zero = !(amount > 0.0f);
          EXPECT_EQ(PlanFrame(s), zero ? (mode == 3 ? FramePlan::FillOutput : FramePlan::CopyInput)
                                       : FramePlan::Render)
              << amount;
          testing::PixelBuffer in(37, 3, 8, false), expected(37, 3, 4, true),
              actual(37, 3, 4, true);
          testing::Bytes& inBytes = in.AllBytes();
          for (size_t i = 0; i < inBytes.size(); ++i) {
            inBytes[i] = static_cast<uint8_t>(i * 37 + 11);
          }
          reference::Render(s, AlphaPosition::First, in.View(), expected.View());
          RenderRows(s, AlphaPosition::First, in.View(), actual.View(), 0, 3);
          ASSERT_EQ(actual.AllBytes(), expected.AllBytes())
              << "amount " << amount << ", noise " << noise << ", rules " << mode << "/"
              << overflow;
        }
      }
    }
  }
}

}  // namespace
}  // namespace spallow
