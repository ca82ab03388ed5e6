// What the check on every written file costs, per writer: a 1920 x 1080 RGBA frame (smooth colour,
// shapes in the alpha and a noisy edge, as the effect leaves it) written by the library as the
// program writes it, then summed and read back as the program checks it; both timed in the same
// iteration, reported as the check's time over the write's (x_write).
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/written_pixels.h"

namespace {

using OIIO::TypeDesc;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

// An empty compression or zero bits means the attribute is not set at all, so the writer falls
// back to its own default; type is both the sample type asked of the file and the layout of the
// buffer handed to it.
struct Writer {
  const char* name;
  const char* extension;
  TypeDesc type;
  const char* compression;
  int bits;
};

const Writer kWriters[] = {
    {"png8", "png", TypeDesc::UINT8, "zip:1", 0},
    {"png16", "png", TypeDesc::UINT16, "zip:1", 0},
    {"tiff8_lzw", "tif", TypeDesc::UINT8, "lzw", 0},
    {"tiff16_zip", "tif", TypeDesc::UINT16, "zip", 0},
    {"tiff_float_zip", "tif", TypeDesc::FLOAT, "zip", 0},
    {"exr_half_piz", "exr", TypeDesc::HALF, "piz", 0},
    {"exr_float_zip", "exr", TypeDesc::FLOAT, "zip", 0},
    {"dpx10", "dpx", TypeDesc::UINT16, "", 10},
    {"dpx16", "dpx", TypeDesc::UINT16, "", 0},
    {"tga", "tga", TypeDesc::UINT8, "", 0},
    {"jp2_8", "jp2", TypeDesc::UINT8, "", 0},
    {"sgi16", "sgi", TypeDesc::UINT16, "", 0},
    {"iff16", "iff", TypeDesc::UINT16, "", 0},
    {"rla_float", "rla", TypeDesc::FLOAT, "", 0},
    {"bmp", "bmp", TypeDesc::UINT8, "", 0},
};

// Values in [0, 1]: colour ramps, a disc of alpha with a noisy rim.
std::vector<float> Frame() {
  std::vector<float> pixels(static_cast<size_t>(4) * kWidth * kHeight);
  // A fixed start makes the noise identical in every run and for every writer, so they all
  // compress the same picture.
  uint32_t state = 1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float* p = &pixels[4 * (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x))];
      p[0] = static_cast<float>(x) / kWidth;
      p[1] = static_cast<float>(y) / kHeight;
      p[2] = 0.5f;
      const float r =
          std::hypot(static_cast<float>(x - kWidth / 2), static_cast<float>(y - kHeight / 2));
      // Steps at every pixel, inside the rim or not; the value is taken from bits 16 to 23 because
      // the low bits of such a generator repeat quickly.
      state = state * 1103515245u + 12345u;
      const float noise = static_cast<float>(state >> 16 & 0xFF) / 255.0f;
      p[3] = r < 300.0f ? 1.0f : r < 400.0f ? noise : 0.0f;
    }
  }
  return pixels;
}

void BM_WrittenCheck(benchmark::State& state, const Writer& w) {
  // mkdtemp overwrites the trailing X characters in place, hence a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "spallow-bench-XXXXXX").string();
  const std::filesystem::path folder = mkdtemp(pattern.data());
  const std::string path = (folder / (std::string("out.") + w.extension)).string();
  OIIO::ImageSpec spec(kWidth, kHeight, 4, w.type);
  spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (*w.compression != '\0') spec.attribute("compression", w.compression);
  if (w.bits != 0) spec.attribute("oiio:BitsPerSample", w.bits);
  const std::vector<float> frame = Frame();
  std::vector<std::byte> pixels(spec.image_bytes());
  // Converted once, ahead of the loop, so neither time includes it.
  OIIO::convert_pixel_values(TypeDesc::FLOAT, frame.data(), w.type, pixels.data(),
                             static_cast<int>(frame.size()));
  double write = 0, check = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto out = OIIO::ImageOutput::create(path);
    // Closing counts as part of the write, since a writer may hold back data until then and the
    // check needs a complete file.
    if (!out || !out->open(path, spec) || !out->write_image(w.type, pixels.data()) ||
        !out->close()) {
      state.SkipWithError(OIIO::geterror().c_str());
      break;
    }
    const auto written = Clock::now();
    // The spec as the writer opened it, which can differ from the requested one in tiling or
    // strips.
    const OIIO::ImageSpec& opened = out->spec();
    // Rows stored as one block: tile height if tiled, else rows per strip, and at least 1. An
    // untiled file with 32 rows per strip gives 32; with no such attribute it gives 1.
    const int32_t unit = std::max({opened.tile_width > 0 ? opened.tile_height : 1,
                                   opened.get_int_attribute("tiff:RowsPerStrip", 1), 1});
    spallow::imageio::WrittenPixels sums(
        spec, opened,
        spallow::imageio::CheckBandRows(spec.scanline_bytes(), unit, kHeight,
                                        spallow::imageio::kCheckBandBytes));
    sums.Add(pixels.data(), kHeight);
    const std::string difference = sums.Difference(path);
    benchmark::DoNotOptimize(difference.data());
    const auto checked = Clock::now();
    write += std::chrono::duration<double>(written - start).count();
    check += std::chrono::duration<double>(checked - written).count();
  }
  // A ratio of totals, not a mean of ratios: 30 ms of checks over 120 ms of writes gives 0.25. If
  // the first write fails, write is still 0 and the division is skipped.
  state.counters["x_write"] = write > 0 ? check / write : 0;
  // Reached after a failed write too, because the loop is left by break.
  std::filesystem::remove_all(folder);
}

// Initialised before main runs, so the benchmarks exist when the library looks for them; it must
// stay below kWriters, which it reads.
const bool kRegistered = [] {
  for (const Writer& w : kWriters) {
    benchmark::RegisterBenchmark((std::string("BM_WrittenCheck/") + w.name).c_str(),
                                 BM_WrittenCheck, w)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
