// The tool's images: 8-bit RGBA frames. Images of every other kind (any depth, any channels,
// with their metadata) live in the image-file module (imageio/image_io.h), which only it links.
#ifndef SPALLOW_IMAGEIO_IMAGE_H
#define SPALLOW_IMAGEIO_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "render/render_pass.h"

namespace spallow::imageio {

// Rows of width × 4 bytes, R G B A in memory, top row first, no padding.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  ptrdiff_t rowBytes() const { return 4 * static_cast<ptrdiff_t>(width); }
  Image View() { return Image{pixels.data(), rowBytes(), width, height}; }
  ConstImage ConstView() const { return ConstImage{pixels.data(), rowBytes(), width, height}; }
};

// Called with an input's size once it is known, before its pixels are read; may throw.
using SizeCheck = std::function<void(int width, int height)>;

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_IMAGE_H
