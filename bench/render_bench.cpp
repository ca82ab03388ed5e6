// Render of the built module against a memcpy of the same frame, timed side by side in every
// iteration so both see the same machine load. The counter x_memcpy is the ratio of the two.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host_records.h"

namespace {

RenderFn LoadRender() {
  static RenderFn render = [] {
    void* module = dlopen(SPALLOW_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
      return static_cast<RenderFn>(nullptr);
    }
    return reinterpret_cast<RenderFn>(dlsym(module, "Render"));
  }();
  return render;
}

// Frame buffers on 64-byte boundaries, as hosts and image libraries allocate them.
class Pixels {
 public:
  explicit Pixels(size_t size) : storage_(size + 64) {}
  uint8_t* data() {
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    return storage_.data() + ((64 - address % 64) % 64);
  }
  size_t size() const { return storage_.size() - 64; }
  uint8_t& operator[](size_t i) { return data()[i]; }

 private:
  std::vector<uint8_t> storage_;
};

struct Frame {
  Frame(int32_t width, int32_t height)
      : in(static_cast<size_t>(width) * static_cast<size_t>(height) * 4),
        out(in.size()),
        copy(in.size()) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (auto& r : records) r = ParamRecord{};
    for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
    PixelWorld& input = records[kParamInputLayer].value.world;
    input.data = in.data();
    input.rowBytes = width * 4;
    input.width = width;
    input.height = height;
    output = input;
    output.data = out.data();
  }
  Pixels in, out, copy;
  std::array<ParamRecord, kParamCount> records{};
  std::array<ParamRecord*, kParamCount> pointers{};
  PixelWorld output{};
};

void BM_Render(benchmark::State& state) {
  const RenderFn render = LoadRender();
  if (render == nullptr) {
    state.SkipWithError("module not loaded");
    return;
  }
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Frame frame(width, height);
  frame.records[kParamNoise].value.popup.value = static_cast<int32_t>(state.range(2));
  frame.records[kParamAmount].value.floatSlider.value = 50.0;
  frame.records[kParamOriginalAlpha].value.popup.value = 1;  // Add
  frame.records[kParamOverflow].value.popup.value = 2;       // Wrap Back
  HostInput input{};
  HostOutput output{};
  using Clock = std::chrono::steady_clock;
  double copySeconds = 0, renderSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(frame.copy.data(), frame.in.data(), frame.in.size());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    render(&input, &output, frame.pointers.data(), 0, &frame.output);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double copy = std::chrono::duration<double>(t1 - t0).count();
    const double rendered = std::chrono::duration<double>(t2 - t1).count();
    copySeconds += copy;
    renderSeconds += rendered;
    state.SetIterationTime(rendered);
  }
  state.counters["x_memcpy"] = renderSeconds / copySeconds;
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(width) * height *
                         static_cast<double>(state.iterations()) / 1e6 / renderSeconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.in.size()));
}

// Noise types: 1 Uniform Random, 2 Squared Random, 4 Uniform Animation, 5 Squared Animation.
BENCHMARK(BM_Render)
    ->ArgNames({"width", "height", "noise"})
    ->ArgsProduct({{1920}, {1080}, {1, 2, 4, 5}})
    ->ArgsProduct({{3840}, {2160}, {1, 2, 4, 5}})
    ->ArgsProduct({{256}, {64}, {1, 2, 4, 5}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
