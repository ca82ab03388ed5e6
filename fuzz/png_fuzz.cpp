// The tool's PNG reader on any byte string: a clear error or a valid image, never a crash, a hang
// or an allocation beyond the pixel limit.
#include <cstdio>
#include <cstdlib>

#include "tools/cli_error.h"
#include "tools/png_io.h"

namespace {
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen wants a buffer it may call its own; it only reads here.
  std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return 0;
  try {
    const spallow::cli::RgbaImage image = spallow::cli::ReadPng(stream, "fuzz input", kMaxPixels);
    const uint64_t pixels =
        static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || pixels > kMaxPixels ||
        image.pixels.size() != pixels * 4) {
      std::fprintf(stderr, "an image of %d x %d with %zu bytes\n", image.width, image.height,
                   image.pixels.size());
      std::abort();
    }
  } catch (const spallow::cli::Failure& failure) {
    if (failure.what()[0] == '\0') std::abort();  // every refusal says why
  }
  std::fclose(stream);
  return 0;
}
