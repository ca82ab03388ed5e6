// Band-parallel rendering gives the bits of one serial pass, whatever the number of bands.
#include "render/parallel_render.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/render_pass.h"
#include "tests/address_space_limit.h"
#include "tests/host_frame.h"

namespace spallow {
namespace {

using testing::ImageOf;
using testing::PixelBuffer;

// The seeds 24153467, 2^31 - 1, 2^31 and 2^31 + 24153467 come from these angle magnitudes.
constexpr int32_t kAngles[] = {0, 2123330180, 2123330181, -2147483647 - 1};

PixelBuffer Input(int32_t width, int32_t height) {
  PixelBuffer in(width, height, 12);
  in.Fill([](int32_t x, int32_t y) {
    // The casts keep the sum modulo 256: at x 60, y 36 the sum 2616 is stored as 56. The third
    // byte is the row number, so no two input rows are alike.
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 37 + y * 11), static_cast<uint8_t>(x),
                                  static_cast<uint8_t>(y), 0x42};
  });
  return in;
}

class ParallelRender : public ::testing::TestWithParam<int32_t> {};

TEST_P(ParallelRender, EveryBandCountGivesTheSerialFrame) {
  struct Size {
    int32_t width, height;
  };
  // 37 rows divide evenly among none of the thread counts above 1, and 3 rows are fewer than 4, 7
  // or 16 threads, which covers uneven bands and surplus threads.
  for (const Size size : {Size{61, 37}, Size{5, 3}}) {
    const PixelBuffer in = Input(size.width, size.height);
    for (const int32_t angle : kAngles) {
      NoiseSettings settings;
      settings.noise = GetParam();
      settings.amount = 0.6f;
      settings.originalAlpha = 4;
      settings.overflow = 2;
      settings.seedPhase = angle;
      settings.cycleNoise = angle == 2123330181;
      settings.cycleRevolutions = 2;
      PixelBuffer serial(size.width, size.height);
      RenderFrame(settings, AlphaPosition::Last, ImageOf(in), ImageOf(serial));
      for (const int threads : {1, 2, 3, 4, 7, 16}) {
        PixelBuffer banded(size.width, size.height, 4, true);
        RenderFrameParallel(settings, AlphaPosition::Last, ImageOf(in), ImageOf(banded), threads);
        EXPECT_EQ(banded.Pixels(), serial.Pixels())
            << size.width << "x" << size.height << ", angle " << angle << ", " << threads
            << " threads";
        EXPECT_TRUE(banded.GuardsIntact());
      }
    }
  }
}

// One set of threads for many frames, of different sizes and settings.
TEST_P(ParallelRender, RendererKeepsGivingSerialFrames) {
  ParallelRenderer renderer(5);
  ASSERT_EQ(renderer.threads(), 5);
  for (int frame = 0; frame < 12; ++frame) {
    // Heights run from 1 to 34. The first two, 1 and 4, are below the five threads, so a thread
    // can go without rows in one frame and must still work in a later one.
    const int32_t height = 1 + frame * 3;
    const PixelBuffer in = Input(40 + frame, height);
    NoiseSettings settings;
    settings.noise = GetParam();
    settings.amount = 0.25f + 0.1f * static_cast<float>(frame);
    // 4 and 3 share no factor, so the twelve frames meet each pairing of originalAlpha and
    // overflow once.
    settings.originalAlpha = 1 + frame % 4;
    settings.overflow = 1 + frame % 3;
    settings.seedPhase = kAngles[frame % 4] + frame;
    PixelBuffer serial(in.width(), height), banded(in.width(), height);
    RenderFrame(settings, AlphaPosition::First, ImageOf(in), ImageOf(serial));
    renderer.RenderFrame(settings, AlphaPosition::First, ImageOf(in), ImageOf(banded));
    EXPECT_EQ(banded.Pixels(), serial.Pixels()) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(AllNoise, ParallelRender,
                         ::testing::ValuesIn(testing::RenderedNoiseCodes()),
                         testing::NoiseTypeName);

// The bands cover every row exactly once, also with more threads than rows.
TEST(ParallelRenderer, BandsCoverEveryRowOnce) {
  ParallelRenderer renderer(6);
  for (const int32_t height : {1, 2, 5, 6, 7, 100}) {
    // Atomic counters, because overlapping bands would increment the same row from different
    // threads; with plain integers that is a data race and could hide the double visit.
    std::vector<std::atomic<int>> visits(static_cast<size_t>(height));
    renderer.ForEachBand(height, [&](int32_t begin, int32_t end) {
      for (int32_t y = begin; y < end; ++y) ++visits[static_cast<size_t>(y)];
    });
    // The counts are read straight after the call, so ForEachBand must not return before its last
    // band is done.
    for (int32_t y = 0; y < height; ++y) EXPECT_EQ(visits[static_cast<size_t>(y)], 1) << y;
  }
}

// Threads that cannot start: the ones started are joined and the caller learns which failed, in
// a child process under an address-space limit (it would hang or abort if they were not).
TEST(ParallelRenderer, ThreadsThatCannotStartAreJoinedAndReported) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's reservations do not fit the limit";
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means the expected error text; 3 means the limit could not be set, 4 that all 256
  // threads started, 5 that the text differed. A hang ends in SIGALRM after 60 seconds, which is
  // no normal exit and fails too.
  EXPECT_EXIT(
      {
        alarm(60);
        if (!testing::LimitAddressSpace(size_t{48} << 20)) std::_Exit(3);
        try {
          ParallelRenderer renderer(256);
          std::_Exit(4);
        } catch (const ThreadStartError& e) {
          const std::string message = e.what();
          // The text must begin with the first phrase. The failing thread's number is left open,
          // since how many start depends on stack size and on what the process has already mapped.
          std::_Exit(message.find("cannot start thread ") == 0 &&
                             message.find(" of 256 for the bands of a frame: ") != std::string::npos
                         ? 0
                         : 5);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace spallow
