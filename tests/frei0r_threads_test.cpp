// The frei0r filter as MLT drives it with real_time=-4: instances on several threads, frames out
// of order. Every frame must equal the one rendered alone (ThreadSanitizer runs this).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace spallow
