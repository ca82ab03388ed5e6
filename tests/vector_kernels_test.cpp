// The vector kernels on every instruction set this processor runs, each test named after it,
// against the scalar reference kernels: whole frames compared byte for byte, noise values bit
// for bit. Zero tolerance: any difference is a fault.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "render/noise_sources.h"
#include "render/render_pass.h"
#include "render/vector_kernels.h"
#include "tests/host_frame.h"

namespace spallow {
namespace {

using testing::ImageOf;
using testing::PixelBuffer;

// Every instruction set compiled in that this processor can run, scalar included.
std::vector<int64_t> TargetsHere() {
  std::vector<int64_t> targets;
  for (int64_t bits = hwy::SupportedTargets() & CompiledVectorTargets(); bits != 0;
       bits &= bits - 1) {
    targets.push_back(bits & -bits);
  }
  return targets;
}

class VectorTarget : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

const std::vector<int32_t> kNoiseTypes = testing::RenderedNoiseCodes();

// Random bytes from a fixed seed, so every alpha value and every colour byte occurs.
void FillRandom(PixelBuffer& buffer, uint32_t seed) {
  std::mt19937 random(seed);
  buffer.Fill([&](int32_t, int32_t) {
    const auto r = static_cast<uint32_t>(random());
    return std::array<uint8_t, 4>{static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
                                  static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 24)};
  });
}

// Renders with the fastest and with the reference kernels into guarded buffers of the layout;
// returns a description of the first difference, or nothing.
std::string CompareWithReference(const NoiseSettings& settings, AlphaPosition alpha,
                                 const PixelBuffer& in, const testing::RowLayout& layout) {
  PixelBuffer fast = layout.Output(in.width(), in.height());
  PixelBuffer reference = layout.Output(in.width(), in.height());
  RenderFrame(settings, alpha, ImageOf(in), ImageOf(fast), KernelChoice::Fastest);
  RenderFrame(settings, alpha, ImageOf(in), ImageOf(reference), KernelChoice::Reference);
  if (!fast.GuardsIntact()) return "bytes outside the frame written";
  const std::vector<uint8_t> a = fast.Pixels(), b = reference.Pixels();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return "pixel " + std::to_string(i / 4) + " byte " + std::to_string(i % 4) + ": " +
             std::to_string(a[i]) + " instead of " + std::to_string(b[i]);
    }
  }
  return {};
}

TEST_P(VectorTarget, DispatchRunsThisTarget) {
  EXPECT_STREQ(FastestKernelTarget(), hwy::TargetName(GetParam()));
}

// Lane i of the vector generators equals element i of the scalar stream, from any pixel on,
// for static seeds up to the largest one and for keys with and without cycling and wrapping.
TEST_P(VectorTarget, NoiseValuesEqualTheScalarSources) {
  struct Seeds {
    const char* what;
    NoiseSeeds seeds;
  };
  const Seeds kSeeds[] = {
      {"angle 0", {24153467u, ComputePhaseKeys(0, false, 1)}},
      {"fixed point 2^31 - 1", {2147483647u, ComputePhaseKeys(1234567, false, 1)}},
      {"seed 2^31", {2147483648u, ComputePhaseKeys(-2147483647 - 1, false, 1)}},
      {"largest seed", {kLargestSeed, ComputePhaseKeys(2135687168, false, 1)}},
      {"cycling", {99u, ComputePhaseKeys(359 * 65536, true, 1)}},
      {"cycling, 88 revolutions", {7u, ComputePhaseKeys(-1000 * 65536, true, 88)}},
  };
  constexpr size_t kCount = 301;
  for (const Seeds& s : kSeeds) {
    for (const int32_t noise : kNoiseTypes) {
      for (const uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{8294399}}) {
        SCOPED_TRACE(::testing::Message() << s.what << ", noise " << noise << ", from " << first);
        std::vector<float> vector(kCount), scalar(kCount);
        VectorNoiseValues(noise, s.seeds, first, kCount, vector.data());
        VisitNoiseSource(noise, false, [&]<class Source>() {
          auto source = Source::AtPixel(s.seeds, first);
          for (float& value : scalar) value = source.Next();
          return true;
        });
        for (size_t i = 0; i < kCount; ++i) {
          ASSERT_EQ(std::memcmp(&vector[i], &scalar[i], 4), 0)
              << "pixel " << i << ": " << vector[i] << " instead of " << scalar[i];
        }
      }
    }
  }
}

// Every width from 1 to 70 (every tail of every block size), odd heights, padded and bottom-up
// rows, both alpha positions, every noise type and every rule, the ones outside the lists too.
TEST_P(VectorTarget, EveryWidthRuleAndLayoutEqualsTheReference) {
  struct Angle {
    int32_t angle;
    bool cycle;
  };
  const Angle kAngles[] = {{0, false}, {45 * 65536 + 3, true}};
  int cases = 0;
  for (const int32_t height : {1, 3}) {
    for (int32_t width = 1; width <= 70; ++width) {
      const testing::RowLayout& layout =
          testing::kRowLayouts[static_cast<size_t>(width) % std::size(testing::kRowLayouts)];
      PixelBuffer in = layout.Input(width, height);
      FillRandom(in, static_cast<uint32_t>(width * 31 + height));
      for (const int32_t noise : kNoiseTypes) {
        for (const int32_t mix : {1, 2, 3, 4, 0}) {
          for (const int32_t overflow : {1, 2, 3, 7}) {
            for (const AlphaPosition alpha : {AlphaPosition::First, AlphaPosition::Last}) {
              const Angle& a = kAngles[static_cast<size_t>(cases++) % std::size(kAngles)];
              NoiseSettings settings;
              settings.noise = noise;
              settings.amount = 0.83f;
              settings.originalAlpha = mix;
              settings.overflow = overflow;
              settings.seedPhase = a.angle;
              settings.cycleNoise = a.cycle;
              settings.cycleRevolutions = 1;
              const std::string failure = CompareWithReference(settings, alpha, in, layout);
              ASSERT_TRUE(failure.empty())
                  << width << "x" << height << ", " << layout << ", noise " << noise << ", rules "
                  << mix << "/" << overflow << ", alpha byte " << static_cast<int>(alpha) << ": "
                  << failure;
            }
          }
        }
      }
    }
  }
}

// Amounts no control sends but a stored project can: subnormal, tiny, huge and infinite gains,
// which make the mixing produce infinities, NaN (0 times infinity), -0 and values far outside
// 32 bits. The saturating truncation must give the same bits on every path.
TEST_P(VectorTarget, ValuesNoControlSendsEqualTheReference) {
  const float kAmounts[] = {1e-45f, 1e-39f, 1e-30f,  3e-8f,    1e7f,
                            8.5e6f, 1e30f,  3.4e38f, INFINITY, std::numeric_limits<float>::max()};
  PixelBuffer in(67, 3);
  FillRandom(in, 67);
  for (const float amount : kAmounts) {
    for (const int32_t noise : kNoiseTypes) {
      for (int32_t mix = 1; mix <= 4; ++mix) {
        for (int32_t overflow = 1; overflow <= 3; ++overflow) {
          NoiseSettings settings;
          settings.noise = noise;
          settings.amount = amount;
          settings.originalAlpha = mix;
          settings.overflow = overflow;
          // 2123330180 forms the fixed point 2^31 - 1: noise +1.0 for the static types.
          for (const int32_t angle : {0, 2123330180}) {
            settings.seedPhase = angle;
            const std::string failure =
                CompareWithReference(settings, AlphaPosition::First, in, testing::kRowLayouts[0]);
            ASSERT_TRUE(failure.empty())
                << "amount " << amount << ", noise " << noise << ", rules " << mix << "/"
                << overflow << ", angle " << angle << ": " << failure;
          }
        }
      }
    }
  }
}

// A frame large enough that a fused multiply-add, rounding once where the rules round twice,
// changes some pixels under every rule that multiplies and adds (and in the animated blend).
TEST_P(VectorTarget, LargeFrameEqualsTheReference) {
  PixelBuffer in(509, 301);
  FillRandom(in, 509);
  for (const int32_t noise : kNoiseTypes) {
    for (int32_t mix = 1; mix <= 4; ++mix) {
      NoiseSettings settings;
      settings.noise = noise;
      settings.amount = 0.37f;
      settings.originalAlpha = mix;
      settings.overflow = 3;
      settings.seedPhase = 1000 * 65536 + 77;
      const std::string failure =
          CompareWithReference(settings, AlphaPosition::Last, in, testing::kRowLayouts[0]);
      ASSERT_TRUE(failure.empty()) << "noise " << noise << ", mix " << mix << ": " << failure;
    }
  }
}

std::string TargetName(const ::testing::TestParamInfo<int64_t>& info) {
  return hwy::TargetName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, VectorTarget, ::testing::ValuesIn(TargetsHere()), TargetName);

// A build meant to have vector kernels must not run the one-lane fallback on a processor that
// has a vector instruction set compiled in: dispatch takes the best one.
TEST(VectorDispatch, TakesTheBestTargetHere) {
  const std::vector<int64_t> targets = TargetsHere();
  ASSERT_GE(targets.size(), 2u) << "only " << FastestKernelTarget() << " can run here";
  EXPECT_STREQ(FastestKernelTarget(), hwy::TargetName(targets.front()));
  EXPECT_STRNE(FastestKernelTarget(), hwy::TargetName(HWY_SCALAR));
}

}  // namespace
}  // namespace spallow
