// The spallow program on 1920 x 1080 frames: where a frame's time goes (PNG decoding, the effect,
// PNG encoding, measured in the same iteration), a 100-frame PNG sequence at one job and at all
// cores; raw frames of 1920 x 1080 and 3840 x 2160 through `spallow stream` against `cat` on
// the same stream; and the PNG encoder against a serial libpng write of the same image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "imageio/apply_effect.h"
#include "imageio/png_encoder.h"
#include "imageio/png_io.h"
#include "pipeline/threads.h"
#include "render/amount.h"
#include "render/parallel_for.h"
#include "testing/libpng_file.h"
#include "tools/test_image.h"

extern char** environ;

namespace {

using namespace spallow;
using namespace spallow::cli;
using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 100;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch folder with the input sequence, made once for the whole run.
struct Workspace {
  Workspace() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "spallow-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    // A frame as a compositing program would hand it over: smooth colour, shapes in the alpha,
    // written at zlib's default level.
    imageio::WritePng(Path("in_0001.png"), TestImage(kWidth, kHeight), 6);
    for (int f = 2; f <= kFrames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "in_%04d.png", f);
      std::filesystem::copy_file(Path("in_0001.png"), Path(name));
    }
  }
  ~Workspace() { std::filesystem::remove_all(folder); }
  std::string Path(const std::string& name) const { return (folder / name).string(); }
  std::filesystem::path folder;
};

const Workspace& Files() {
  static const Workspace workspace;
  return workspace;
}

NoiseSettings Settings() {
  NoiseSettings s;
  s.noise = 4;  // Uniform Animation, the costliest per pixel after Squared Animation
  s.amount = AmountFromCurrent(50.0);
  s.originalAlpha = 1;
  s.overflow = 2;
  s.seedPhase = 45 * 65536;
  s.cycleNoise = true;
  return s;
}

// One frame of `spallow render`, step by step, each step timed in the same iteration.
void BM_FrameSplit(benchmark::State& state) {
  const int compression = static_cast<int>(state.range(0));
  const Workspace& files = Files();  // made before the clock runs
  double decode = 0, effect = 0, encode = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    imageio::RgbaImage image =
        imageio::ReadPng(files.Path("in_0001.png"), imageio::kDefaultMaxPixels);
    decode += Since(t);
    t = Clock::now();
    imageio::ApplyInPlace(Settings(), AlphaPosition::Last, image.View());
    effect += Since(t);
    t = Clock::now();
    imageio::WritePng(files.Path("split.png"), image, compression);
    encode += Since(t);
  }
  const double total = decode + effect + encode;
  const auto n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = 1e3 * decode / n;
  state.counters["effect_ms"] = 1e3 * effect / n;
  state.counters["encode_ms"] = 1e3 * encode / n;
  state.counters["decode_share"] = decode / total;
  state.counters["effect_share"] = effect / total;
  state.counters["encode_share"] = encode / total;
  state.counters["out_MB"] =
      static_cast<double>(std::filesystem::file_size(files.Path("split.png"))) / 1e6;
}
BENCHMARK(BM_FrameSplit)
    ->ArgName("png_compression")
    ->Arg(1)
    ->Arg(6)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, or -1
  int out = -1;  // its standard output, or -1
};

// Starts a program with its standard streams as asked: pipes, or the bench's own.
Child Start(std::vector<std::string> args, bool pipes) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes) {
    if (pipe(in) != 0 || pipe(out) != 0) return child;
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
  }
  return child;
}

bool Wait(const Child& child) {
  int status = 0;
  return child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The whole sequence through the program, PNG in and out.
void BM_Sequence(benchmark::State& state) {
  const auto jobs = static_cast<unsigned>(state.range(0) == 0 ? AllCores() : state.range(0));
  const Workspace& files = Files();
  for (auto _ : state) {
    const Child child =
        Start({SPALLOW_CLI_PATH, "render", files.Path("in_%04d.png"), files.Path("out_%04d.png"),
               "--frames", "1-100", "--jobs", std::to_string(jobs), "--amount", "50", "--noise",
               "uniform-animation", "--original-alpha", "add", "--phase", "0@1,360@101", "--cycle",
               "1", "--quiet"},
              false);
    if (!Wait(child)) state.SkipWithError("spallow render failed");
  }
  state.counters["jobs"] = jobs;
  state.counters["fps"] = benchmark::Counter(kFrames * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sequence)
    ->ArgName("jobs")
    ->Arg(1)
    ->Arg(0)  // all cores
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Sends kFrames raw frames through a program's pipes and drains what comes out; seconds taken.
double PipeThrough(std::vector<std::string> args, const std::vector<uint8_t>& frame,
                   size_t* received) {
  const auto start = Clock::now();
  const Child child = Start(std::move(args), true);
  std::thread feeder([&] {
    for (int f = 0; f < kFrames; ++f) {
      size_t done = 0;
      while (done < frame.size()) {
        const ssize_t n = write(child.in, frame.data() + done, frame.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    close(child.in);
  });
  std::vector<uint8_t> sink(1 << 20);
  *received = 0;
  for (ssize_t n; (n = read(child.out, sink.data(), sink.size())) > 0;)
    *received += static_cast<size_t>(n);
  feeder.join();
  close(child.out);
  const bool ok = Wait(child);
  return ok ? Since(start) : -1.0;
}

// `spallow stream` against `cat` on the same frames, one after the other in each iteration;
// throughput_vs_cat is the stream's frames per second over cat's. Arguments: the frame size, the
// frames at once (--jobs, 0 for the default) and the bands of each frame (--threads).
void BM_Stream(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(3));
  const unsigned jobs = pipeline::FrameJobs(static_cast<unsigned>(state.range(2)), threads);
  imageio::RgbaImage image = TestImage(width, height);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  double streamSeconds = 0, catSeconds = 0;
  for (auto _ : state) {
    size_t streamed = 0, catted = 0;
    const double s =
        PipeThrough({SPALLOW_CLI_PATH, "stream", "--size", size, "--amount", "50", "--noise",
                     "uniform-animation", "--phase", "0@1,360@101", "--cycle", "1", "--jobs",
                     std::to_string(jobs), "--threads", std::to_string(threads), "--quiet"},
                    image.pixels, &streamed);
    const double c = PipeThrough({"cat"}, image.pixels, &catted);
    if (s < 0 || c < 0 || streamed != catted) state.SkipWithError("a pipe failed");
    state.SetIterationTime(s);
    streamSeconds += s;
    catSeconds += c;
  }
  state.counters["jobs"] = jobs;
  state.counters["fps"] =
      benchmark::Counter(kFrames * static_cast<double>(state.iterations()) / streamSeconds);
  state.counters["cat_fps"] =
      benchmark::Counter(kFrames * static_cast<double>(state.iterations()) / catSeconds);
  state.counters["throughput_vs_cat"] = catSeconds / streamSeconds;
}
BENCHMARK(BM_Stream)
    ->ArgNames({"width", "height", "jobs", "threads"})
    ->Args({kWidth, kHeight, 1, 1})
    ->Args({kWidth, kHeight, 0, 1})
    ->Args({3840, 2160, 1, 1})
    ->Args({3840, 2160, 0, 1})
    ->Args({3840, 2160, 1, 4})
    ->Args({3840, 2160, 0, 4})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// libpng writing to memory as the tool did before the encoder: one zlib stream on one thread, Up
// filters at the low levels and the adaptive choice from level 4.
std::vector<uint8_t> LibpngEncode(const imageio::RgbaImage& image, int level) {
  return testing::LibpngFile(image.pixels.data(), [&](png_structp png, png_infop info) {
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   level == 0   ? PNG_FILTER_NONE
                   : level <= 3 ? PNG_FILTER_UP
                                : PNG_ALL_FILTERS);
  });
}

// The encoder on `threads` threads against libpng on one, the same image at the same level in
// each iteration: x_libpng is libpng's time over the encoder's, size_vs_libpng the file sizes.
void BM_PngEncode(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  const auto level = static_cast<int>(state.range(2));
  const auto threads = static_cast<int>(state.range(3));
  imageio::RgbaImage image = TestImage(width, height);
  imageio::ApplyInPlace(Settings(), AlphaPosition::Last, image.View());  // noisy alpha, as written
  const imageio::PngRows rows{image.pixels.data(), image.rowBytes(), width, height, 4, 8};
  double ours = 0, theirs = 0;
  size_t oursBytes = 0, theirsBytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    const std::vector<uint8_t> file =
        imageio::EncodePng(rows, {}, {.level = level, .threads = threads});
    const double o = Since(t);
    t = Clock::now();
    const std::vector<uint8_t> reference = LibpngEncode(image, level);
    theirs += Since(t);
    ours += o;
    state.SetIterationTime(o);
    oursBytes = file.size();
    theirsBytes = reference.size();
  }
  state.counters["threads"] = threads == 0 ? AllCores() : threads;
  state.counters["x_libpng"] = theirs / ours;
  state.counters["size_vs_libpng"] =
      static_cast<double>(oursBytes) / static_cast<double>(theirsBytes);
}
BENCHMARK(BM_PngEncode)
    ->ArgNames({"width", "height", "level", "threads"})
    ->ArgsProduct({{3840}, {2160}, {1, 6}, {1, 4, 8, 0}})
    ->Args({kWidth, kHeight, 1, 1})
    ->Args({kWidth, kHeight, 1, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
