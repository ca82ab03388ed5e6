// Rendering against a copy of the same frame, timed side by side in every iteration so both see
// the same machine load; the counters are the ratios of the two.
//
// BM_Render: the built module's exported Render (one thread, the best kernels), x_memcpy.
// BM_Kernels/<set>: the render pass on one instruction set, or the scalar reference kernels,
//   x_memcpy.
// BM_Parallel: band-parallel on every core against a parallel copy of the frame on the same
//   threads (each band's rows copied by memcpy), x_parallel_copy.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "render/noise_sources.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"
#include "testing/pixel_buffer.h"
#if SPALLOW_HAVE_HIGHWAY
#include <hwy/targets.h>

#include "render/vector_kernels.h"
#endif

namespace {

using spallow::AlphaPosition;
using spallow::ConstImage;
using spallow::Image;
using spallow::KernelChoice;
using spallow::NoiseSettings;
using spallow::testing::PixelBuffer;
using Clock = std::chrono::steady_clock;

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

// Input, output and a copy's target: unpadded, on 64-byte boundaries as hosts allocate them.
struct Frame {
  Frame(int32_t w, int32_t h) : width(w), height(h), in(w, h), out(w, h), copy(w, h) {
    uint8_t* pixels = in.Pixel(0, 0);
    for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (auto& r : records) r = ParamRecord{};
    for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
    records[kParamInputLayer].value.world = in.World();
    output = out.World();
  }
  ConstImage Input() const { return in.View(); }
  Image Output() { return out.View(); }
  // Copies rows [begin, end) of the input, as a host's copy of the frame would.
  void CopyRows(int32_t begin, int32_t end) {
    std::memcpy(copy.Pixel(0, begin), in.Pixel(0, begin),
                4 * static_cast<size_t>(width) * static_cast<size_t>(end - begin));
  }

  int32_t width, height;
  size_t bytes = 4 * static_cast<size_t>(width) * static_cast<size_t>(height);
  PixelBuffer in, out, copy;
  std::array<ParamRecord, kParamCount> records{};
  std::array<ParamRecord*, kParamCount> pointers{};
  PixelWorld output{};
};

// Add and Wrap Back at Amount 50: every pixel's alpha changes.
NoiseSettings Settings(int64_t noise) {
  NoiseSettings settings;
  settings.noise = static_cast<int32_t>(noise);
  settings.amount = 0.5f;
  settings.originalAlpha = 1;
  settings.overflow = 2;
  return settings;
}

// Times copy() and render() one after the other in each iteration.
template <class Copy, class Render>
void TimeAgainstCopy(benchmark::State& state, const Frame& frame, const char* ratioName, Copy copy,
                     Render render) {
  double copySeconds = 0, renderSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    copy();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    render();
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double rendered = std::chrono::duration<double>(t2 - t1).count();
    copySeconds += std::chrono::duration<double>(t1 - t0).count();
    renderSeconds += rendered;
    state.SetIterationTime(rendered);
  }
  state.counters[ratioName] = renderSeconds / copySeconds;
  state.counters["Mpixel/s"] = static_cast<double>(frame.width) * frame.height *
                               static_cast<double>(state.iterations()) / 1e6 / renderSeconds;
}

void BM_Render(benchmark::State& state) {
  const RenderFn render = LoadRender();
  if (render == nullptr) {
    state.SkipWithError("module not loaded");
    return;
  }
  Frame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  frame.records[kParamNoise].value.popup.value = static_cast<int32_t>(state.range(2));
  frame.records[kParamAmount].value.floatSlider.value = 50.0;
  frame.records[kParamOriginalAlpha].value.popup.value = 1;  // Add
  frame.records[kParamOverflow].value.popup.value = 2;       // Wrap Back
  HostInput input{};
  HostOutput output{};
  TimeAgainstCopy(
      state, frame, "x_memcpy", [&] { frame.CopyRows(0, frame.height); },
      [&] { render(&input, &output, frame.pointers.data(), 0, &frame.output); });
}

// target: Highway's bit of the instruction set, or 0 for the reference kernels.
void BM_Kernels(benchmark::State& state, int64_t target) {
#if SPALLOW_HAVE_HIGHWAY
  hwy::SetSupportedTargetsForTest(target);
#endif
  Frame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const NoiseSettings settings = Settings(state.range(2));
  const KernelChoice kernels = target == 0 ? KernelChoice::Reference : KernelChoice::Fastest;
  TimeAgainstCopy(
      state, frame, "x_memcpy", [&] { frame.CopyRows(0, frame.height); },
      [&] {
        spallow::RenderFrame(settings, AlphaPosition::First, frame.Input(), frame.Output(),
                             kernels);
      });
#if SPALLOW_HAVE_HIGHWAY
  hwy::SetSupportedTargetsForTest(0);
#endif
}

void BM_Parallel(benchmark::State& state) {
  static spallow::ParallelRenderer renderer(0);
  Frame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const NoiseSettings settings = Settings(state.range(2));
  auto parallelCopy = [&] {
    renderer.ForEachBand(frame.height,
                         [&](int32_t begin, int32_t end) { frame.CopyRows(begin, end); });
  };
  TimeAgainstCopy(state, frame, "x_parallel_copy", parallelCopy, [&] {
    renderer.RenderFrame(settings, AlphaPosition::First, frame.Input(), frame.Output());
  });
  state.counters["threads"] = renderer.threads();
}

// Every noise type that renders, by its code.
void Frames(benchmark::internal::Benchmark* b) {
  std::vector<int64_t> noise;
  for (const spallow::NoiseType type : spallow::kRenderedNoiseTypes) {
    noise.push_back(static_cast<int64_t>(type));
  }
  b->ArgNames({"width", "height", "noise"})
      ->ArgsProduct({{1920}, {1080}, noise})
      ->ArgsProduct({{3840}, {2160}, noise})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Render)->Apply(Frames);
BENCHMARK(BM_Parallel)->Apply(Frames);

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("BM_Kernels/reference", BM_Kernels, int64_t{0})->Apply(Frames);
#if SPALLOW_HAVE_HIGHWAY
  for (int64_t bits = hwy::SupportedTargets() & spallow::CompiledVectorTargets(); bits != 0;
       bits &= bits - 1) {
    const int64_t target = bits & -bits;
    benchmark::RegisterBenchmark(("BM_Kernels/" + std::string(hwy::TargetName(target))).c_str(),
                                 BM_Kernels, target)
        ->Apply(Frames);
  }
#endif
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
