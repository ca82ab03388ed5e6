// The frei0r filter as MLT drives it with real_time=-4: instances on several threads, frames out
// of order. Every frame must equal the one rendered alone (ThreadSanitizer runs this).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/address_space_limit.h"
#include "tests/frei0r_loader.h"

namespace spallow {
namespace {

std::vector<uint32_t> RenderFrame(testing::Frei0rModule& f, f0r_instance_t instance,
                                  const std::vector<uint32_t>& in, double phase) {
  f.setParamValue(instance, &phase, f.ParamIndex("phase"));
  std::vector<uint32_t> out(in.size());
  f.update(instance, phase * 1000, in.data(), out.data());
  return out;
}

void Configure(testing::Frei0rModule& f, f0r_instance_t instance) {
  const char* noise = "squared-animation";
  f.setParamValue(instance, &noise, f.ParamIndex("noise"));
  const char* mode = "add";
  f.setParamValue(instance, &mode, f.ParamIndex("original-alpha"));
  double amount = 0.6, cycle = 1.0;
  f.setParamValue(instance, &amount, f.ParamIndex("amount"));
  f.setParamValue(instance, &cycle, f.ParamIndex("cycle"));
}

TEST(Frei0rThreads, InstancesOnThreadsEqualSerialFrames) {
  testing::Frei0rModule f(SPALLOW_FREI0R_PATH);
  ASSERT_EQ(f.init(), 1);
  constexpr unsigned kWidth = 48, kHeight = 17;
  constexpr int kFrames = 24, kThreads = 4;
  std::vector<uint32_t> in(kWidth * kHeight);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint32_t>(i * 2654435761u);

  f0r_instance_t serial = f.construct(kWidth, kHeight);
  Configure(f, serial);
  std::vector<std::vector<uint32_t>> expected;
  for (int frame = 0; frame < kFrames; ++frame) {
    expected.push_back(RenderFrame(f, serial, in, frame / double{kFrames}));
  }
  f.destruct(serial);

  std::vector<std::vector<uint32_t>> got(kFrames);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      f0r_instance_t instance = f.construct(kWidth, kHeight);
      Configure(f, instance);
      // Each thread takes every kThreads-th frame, last first.
      for (int frame = kFrames - 1 - t; frame >= 0; frame -= kThreads) {
        got[static_cast<size_t>(frame)] = RenderFrame(f, instance, in, frame / double{kFrames});
      }
      f.destruct(instance);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int frame = 0; frame < kFrames; ++frame) {
    EXPECT_EQ(got[static_cast<size_t>(frame)], expected[static_cast<size_t>(frame)]) << frame;
  }
  f.deinit();
}

struct Size {
  unsigned width, height;
};

// Frames of every noise type, each at odd sizes (fewer rows than threads among them), rendered
// with SPALLOW_THREADS from 1 to 16: the threads start with an instance's first frame and end with
// the last instance, so each count gets a pool of its own.
TEST(Frei0rThreads, BandsOnAnyThreadCountEqualOneThread) {
  testing::Frei0rModule f(SPALLOW_FREI0R_PATH);
  ASSERT_EQ(f.init(), 1);
  const char* const kNoises[] = {"uniform", "squared", "uniform-animation", "squared-animation"};
  constexpr Size kSizes[] = {{1, 1}, {3, 2}, {17, 5}, {33, 19}, {61, 70}, {130, 3}};
  const auto render = [&](const char* noise, Size size) {
    f0r_instance_t instance = f.construct(size.width, size.height);
    Configure(f, instance);
    f.setParamValue(instance, &noise, f.ParamIndex("noise"));
    std::vector<uint32_t> in(size_t{size.width} * size.height);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint32_t>(i * 2654435761u + 7);
    std::vector<uint32_t> out = RenderFrame(f, instance, in, 0.3);
    f.destruct(instance);
    return out;
  };
  std::vector<std::vector<uint32_t>> expected;
  setenv("SPALLOW_THREADS", "1", 1);
  for (const char* noise : kNoises) {
    for (const Size size : kSizes) expected.push_back(render(noise, size));
  }
  for (int threads = 2; threads <= 16; ++threads) {
    setenv("SPALLOW_THREADS", std::to_string(threads).c_str(), 1);
    size_t i = 0;
    for (const char* noise : kNoises) {
      for (const Size size : kSizes) {
        EXPECT_EQ(render(noise, size), expected[i++])
            << noise << " " << size.width << "x" << size.height << " on " << threads << " threads";
      }
    }
  }
  // A value that is no thread count renders on every core, with the same bits.
  setenv("SPALLOW_THREADS", "many", 1);
  EXPECT_EQ(render("squared-animation", {61, 70}), expected[3 * std::size(kSizes) + 4]);
  unsetenv("SPALLOW_THREADS");
  f.deinit();
}

// A process where the band threads cannot start renders on the host's thread, with the same bits;
// in a child process under an address-space limit.
TEST(Frei0rThreads, ThreadsThatCannotStartLeaveTheFrameToTheHostsThread) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's reservations do not fit the limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::Frei0rModule f(SPALLOW_FREI0R_PATH);
  ASSERT_EQ(f.init(), 1);
  constexpr unsigned kWidth = 64, kHeight = 48;
  std::vector<uint32_t> in(kWidth * kHeight);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint32_t>(i * 2654435761u);
  setenv("SPALLOW_THREADS", "1", 1);
  f0r_instance_t serial = f.construct(kWidth, kHeight);
  Configure(f, serial);
  const std::vector<uint32_t> expected = RenderFrame(f, serial, in, 0.25);
  f.destruct(serial);
  setenv("SPALLOW_THREADS", "256", 1);
  EXPECT_EXIT(
      {
        alarm(60);
        if (!testing::LimitAddressSpace(size_t{48} << 20)) std::_Exit(3);
        f0r_instance_t instance = f.construct(kWidth, kHeight);
        Configure(f, instance);
        const bool same = RenderFrame(f, instance, in, 0.25) == expected;
        f.destruct(instance);
        std::_Exit(same ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("SPALLOW_THREADS");
  f.deinit();
}

}  // namespace
}  // namespace spallow
