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
  Frame(int32_t w, int32_t h)
      : width(w),
        height(h),
        in(static_cast<size_t>(w) * static_cast<size_t>(h) * 4),
        out(in.size()),
        copy(in.size()) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (auto& r : records) r = ParamRecord{};
    for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
    PixelWorld& input = records[kParamInputLayer].value.world;
    input.data = in.data();
    input.rowBytes = w * 4;
    input.width = w;
    input.height = h;
    output = input;
    output.data = out.data();
  }
  ConstImage Input() { return ConstImage{in.data(), width * 4, width, height}; }
  Image Output() { return Image{out.data(), width * 4, width, height}; }

  int32_t width, height;
  Pixels in, out, copy;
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
      state, frame, "x_memcpy",
      [&] { std::memcpy(frame.copy.data(), frame.in.data(), frame.in.size()); },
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
      state, frame, "x_memcpy",
      [&] { std::memcpy(frame.copy.data(), frame.in.data(), frame.in.size()); },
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
  const size_t rowBytes = 4 * static_cast<size_t>(frame.width);
  auto parallelCopy = [&] {
    renderer.ForEachBand(frame.height, [&](int32_t begin, int32_t end) {
      const size_t offset = static_cast<size_t>(begin) * rowBytes;
      std::memcpy(frame.copy.data() + offset, frame.in.data() + offset,
                  static_cast<size_t>(end - begin) * rowBytes);
    });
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
