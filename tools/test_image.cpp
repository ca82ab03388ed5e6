/*
 * Builds a synthetic RGBA picture and the means to present it: compositing over a checkerboard,
 * labels from a small bitmap font, and copying one image into another. Pixels are four bytes, R,
 * G, B, A, with straight alpha. They are written through PixelAt, whose coordinates have to lie
 * inside the image, so its callers keep to that. OverChecker returns a new image, while DrawLabel
 * and Paste change the one they are given.
 */
#include "tools/test_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace spallow::cli {
namespace {

// Rounds first, so 254.6 gives 255, then clamps, so values outside 0 to 255 saturate instead of
// wrapping in the cast.
uint8_t ToByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Gives 0 up to edge0 and 1 from edge1 on, with zero slope at both ends so a soft edge shows no
// crease. Halfway, t = 0.5 gives 0.25 * 2 = 0.5. The edges must differ, as their difference is the
// divisor.
double SmoothStep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

uint8_t* PixelAt(imageio::RgbaImage& image, int32_t x, int32_t y) {
  return image.pixels.data() + y * image.rowBytes() + 4 * static_cast<ptrdiff_t>(x);
}

// 5 × 7 capitals: each row of a glyph is five characters, '#' for ink.
struct Glyph {
  char letter;
  std::array<const char*, 7> rows;
};

constexpr Glyph kGlyphs[] = {
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"}},
    {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
    {'G', {" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ### "}},
    {'I', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####"}},
    {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
    {'N', {"#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"}},
    {'/', {"    #", "    #", "   # ", "  #  ", " #   ", "#    ", "#    "}},
};

// Matches capitals exactly. A character outside the table, such as a space, gives nullptr, which
// DrawLabel turns into a gap.
const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kGlyphs)
    if (g.letter == c) return &g;
  return nullptr;
}

}  // namespace

imageio::RgbaImage TestImage(int32_t width, int32_t height) {
  imageio::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(image.rowBytes()) * static_cast<size_t>(height));
  const double w = width, h = height;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      double r = 90 + 120 * u, g = 70 + 110 * v, b = 200 - 120 * u;
      double a = 64 * u;  // a soft ramp behind everything
      // A soft-edged blob.
      const double blob =
          1.0 - SmoothStep(0.05, 0.32, std::hypot((x - 0.68 * w) / h, (y - 0.42 * h) / h));
      // blob is 1 within 0.05 image heights of its centre and 0 beyond 0.32; between them the
      // colour moves towards 60, 150, 240 by that fraction. Both axes are divided by the height,
      // which keeps the shape round in a wide image.
      r += (60 - r) * blob;
      g += (150 - g) * blob;
      b += (240 - b) * blob;
      // The higher alpha wins, so the blob's fading edge runs into the ramp and cuts no hole in
      // it.
      a = std::max(a, 255 * blob);
      // A hard-edged disc.
      if (std::hypot(x - 0.3 * w, y - 0.48 * h) < 0.3 * h) {
        r = 240, g = 130, b = 40, a = 255;
      }
      // A hard-edged half-transparent bar.
      if (v > 0.8 && v < 0.92 && u > 0.1 && u < 0.9) {
        // The colour is replaced but the alpha is never lowered: over the ramp, which stays below
        // 64, the bar gives 150.
        r = 80, g = 200, b = 120, a = std::max(a, 150.0);
      }
      uint8_t* p = PixelAt(image, x, y);
      p[0] = ToByte(r), p[1] = ToByte(g), p[2] = ToByte(b), p[3] = ToByte(a);
    }
  }
  return image;
}

imageio::RgbaImage OverChecker(const imageio::RgbaImage& image, int32_t cell) {
  imageio::RgbaImage out = image;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      uint8_t* p = PixelAt(out, x, y);
      // The two quotients number the squares across and down, and the parity of their sum
      // alternates light and dark. cell must be above 0.
      const int checker = ((x / cell + y / cell) % 2) != 0 ? 200 : 120;
      const int a = p[3];
      // A weighted average, rounded by the 127: colour 240 at alpha 150 over a square of 200 is
      // (36000 + 21000 + 127) / 255 = 224. Alpha 255 keeps the colour, and alpha 0 leaves just the
      // square.
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>((p[c] * a + checker * (255 - a) + 127) / 255);
      p[3] = 255;
    }
  }
  return out;
}

void DrawLabel(imageio::RgbaImage& image, int32_t x, int32_t y, std::string_view text,
               int32_t scale) {
  // A character takes five columns and a gap of one, each scale pixels wide. At scale 2, four
  // characters need a box 12 * 4 + 6 = 54 wide and 20 high, which leaves 4 pixels on either side
  // of the ink.
  const int32_t advance = 6 * scale;
  const int32_t boxWidth = advance * static_cast<int32_t>(text.size()) + 3 * scale;
  const int32_t boxHeight = 10 * scale;
  // The box is darkened before the glyphs are drawn, or it would darken them too. Box and ink are
  // cut at the right and bottom edges only, so x and y must not be negative.
  for (int32_t py = y; py < std::min(y + boxHeight, image.height); ++py)
    for (int32_t px = x; px < std::min(x + boxWidth, image.width); ++px) {
      uint8_t* p = PixelAt(image, px, py);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] / 4);
      p[3] = 255;
    }
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = FindGlyph(text[i]);
    // A skipped character still takes up its width, because positions come from i.
    if (glyph == nullptr) continue;
    for (int32_t row = 0; row < 7; ++row)
      for (int32_t column = 0; column < 5; ++column) {
        if (glyph->rows[static_cast<size_t>(row)][column] != '#') continue;
        for (int32_t sy = 0; sy < scale; ++sy)
          for (int32_t sx = 0; sx < scale; ++sx) {
            const int32_t px =
                x + 2 * scale + advance * static_cast<int32_t>(i) + column * scale + sx;
            const int32_t py = y + (3 * scale) / 2 + row * scale + sy;
            if (px >= image.width || py >= image.height) continue;
            std::memset(PixelAt(image, px, py), 255, 4);
          }
      }
  }
}

void Paste(imageio::RgbaImage& dst, const imageio::RgbaImage& src, int32_t x, int32_t y) {
  // Goes row by row because the two images' rows may differ in length. Alpha is copied, not
  // blended. src and dst must be separate images, since memcpy does not allow overlap.
  for (int32_t row = 0; row < src.height; ++row) {
    std::memcpy(PixelAt(dst, x, y + row), src.pixels.data() + row * src.rowBytes(),
                static_cast<size_t>(src.rowBytes()));
  }
}

}  // namespace spallow::cli
