// Many renders at once through the module, each thread with its own worlds: the effect keeps no
// shared mutable state, so every frame must equal the one rendered alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "host/host_records.h"
#include "testing/reference_render.h"
#include "tests/host_frame.h"
#include "tests/loaded_module.h"

namespace spallow {
namespace {

using testing::ModuleSymbol;
using testing::ParamSet;
using testing::PixelBuffer;

// Renders a list of jobs serially, checks each frame against the reference renderer, then repeats
// the list on eight threads and compares their frames with the serial ones. A Job goes through
// RenderOnce as parameter records and through ReferenceFrame as NoiseSettings, so a setting
// changed in one must change in the other.
struct Job {
  int32_t noise, originalAlpha, overflow, angle;
};

PixelBuffer Input() {
  PixelBuffer in(37, 23, 12);
  in.Fill([](int32_t x, int32_t y) {
    // The sum reaches 36 * 7 + 22 * 13 = 538, and the cast wraps it to 26.
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 7 + y * 13), 1, 2, 3};
  });
  return in;
}

std::vector<uint8_t> ReferenceFrame(const Job& job) {
  NoiseSettings s;
  s.noise = job.noise;
  // The fraction for the 70.0 percent that RenderOnce passes.
  s.amount = static_cast<float>(70.0 / 100.0);
  s.originalAlpha = job.originalAlpha;
  s.overflow = job.overflow;
  s.seedPhase = job.angle;
  s.cycleNoise = job.angle % 2 == 0;
  s.cycleRevolutions = 2;
  const PixelBuffer in = Input();
  PixelBuffer out(in.width(), in.height());
  reference::Render(s, AlphaPosition::First, in.View(), out.View());
  return out.Pixels();
}

std::vector<uint8_t> RenderOnce(RenderFn render, const Job& job) {
  PixelBuffer in = Input(), out(37, 23, 4, true);
  ParamSet params;
  params.Noise(job.noise).OriginalAlpha(job.originalAlpha).Overflow(job.overflow);
  params.CurrentAmount(70.0).SeedPhase(job.angle).Cycle(job.angle % 2 == 0, 2);
  params.Input(in.World());
  HostInput host{};
  HostOutput result{};
  PixelWorld world = out.World();
  // An empty result cannot equal a reference frame, so a failed render fails the comparison.
  if (render(&host, &result, params.Array(), 0, &world) != 0) return {};
  return out.Pixels();
}

TEST(Concurrency, ParallelRendersEqualSerialOnes) {
  const auto render = ModuleSymbol<RenderFn>("Render");
  ASSERT_NE(render, nullptr);
  std::vector<Job> jobs;
  // The angle's parity follows the noise code, as mode * 65536 is even: noise 1, mode 1 gives
  // 1065539, which is odd and leaves cycling off.
  for (const int32_t noise : testing::RenderedNoiseCodes())
    for (int32_t mode = 1; mode <= 4; ++mode)
      jobs.push_back({noise, mode, 1 + mode % 3, noise * 1000003 + mode * 65536});
  // Rendered alone, each frame is the reference renderer's, so a Render that fails or writes
  // nothing cannot pass for a consistent one.
  std::vector<std::vector<uint8_t>> serial;
  for (const Job& job : jobs) {
    serial.push_back(RenderOnce(render, job));
    ASSERT_EQ(serial.back(), ReferenceFrame(job))
        << "noise " << job.noise << ", rules " << job.originalAlpha << "/" << job.overflow;
  }

  constexpr int kThreads = 8, kRounds = 6;
  // Sized before the threads start, so each can append to its own element without a lock.
  std::vector<std::vector<std::vector<uint8_t>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t starts at job t, so different jobs overlap in time.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t j = 0; j < jobs.size(); ++j)
          results[static_cast<size_t>(t)].push_back(
              RenderOnce(render, jobs[(j + static_cast<size_t>(t)) % jobs.size()]));
    });
  }
  // Join before any ASSERT can return, since destroying a running thread object ends the process.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto& got = results[static_cast<size_t>(t)];
    ASSERT_EQ(got.size(), jobs.size() * kRounds);
    for (size_t i = 0; i < got.size(); ++i) {
      // Undoes the rotation: with 16 jobs, thread 3's render 30 is job (14 + 3) % 16 = 1.
      const size_t j = (i % jobs.size() + static_cast<size_t>(t)) % jobs.size();
      ASSERT_EQ(got[i], serial[j]) << "thread " << t << ", render " << i;
    }
  }
}

}  // namespace
}  // namespace spallow
