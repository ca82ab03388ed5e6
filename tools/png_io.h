// PNG in and out through libpng: any 8-bit PNG read as RGBA, RGBA written.
#ifndef SPALLOW_TOOLS_PNG_IO_H
#define SPALLOW_TOOLS_PNG_IO_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "render/render_pass.h"

namespace spallow::cli {

// Rows of width × 4 bytes, R G B A in memory, top row first, no padding.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  ptrdiff_t rowBytes() const { return 4 * static_cast<ptrdiff_t>(width); }
  Image View() { return Image{pixels.data(), rowBytes(), width, height}; }
  ConstImage ConstView() const { return ConstImage{pixels.data(), rowBytes(), width, height}; }
};

// Larger images are refused before anything is allocated for them (--max-pixels raises it).
inline constexpr uint64_t kDefaultMaxPixels = 100000000;

// Grey, grey + alpha, RGB and palette images are widened to RGBA, opaque where they have no
// alpha; 16-bit images are refused. Throws Failure naming the file and what is wrong with it.
// "-" is standard input.
RgbaImage ReadPng(const std::string& path, uint64_t maxPixels);
// The same from an open stream; path names it in messages.
RgbaImage ReadPng(std::FILE* stream, const std::string& path, uint64_t maxPixels);

inline constexpr int kDefaultPngCompression = 1;

// Written whole or not at all (see OutputFile). compression is the zlib level, 0 to 9; the low
// levels use one fixed row filter, since choosing filters per row costs more than it saves there.
void WritePng(const std::string& path, const RgbaImage& image, int compression);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_PNG_IO_H
