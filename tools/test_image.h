// The built-in test image and the checkerboard that makes alpha visible.
#ifndef SPALLOW_TOOLS_TEST_IMAGE_H
#define SPALLOW_TOOLS_TEST_IMAGE_H

#include <cstdint>
#include <string_view>

#include "imageio/png_io.h"

namespace spallow::cli {

// Soft-edged shapes over a colour gradient; the alpha has hard edges (a disc, a bar), soft ones
// (a blob) and a ramp, so every rule of the effect has something to show.
imageio::RgbaImage TestImage(int32_t width, int32_t height);

// The image composited over a grey checkerboard, opaque.
imageio::RgbaImage OverChecker(const imageio::RgbaImage& image, int32_t cell);

// Writes text in capital letters (and spaces) into the image, white on a dark box, at (x, y).
void DrawLabel(imageio::RgbaImage& image, int32_t x, int32_t y, std::string_view text,
               int32_t scale);

// Copies src into dst with its top-left corner at (x, y); src must fit.
void Paste(imageio::RgbaImage& dst, const imageio::RgbaImage& src, int32_t x, int32_t y);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_TEST_IMAGE_H
