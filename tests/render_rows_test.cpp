// The render pass as the other front ends call it: bands of rows and alpha in the last byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "render/render_pass.h"
#include "tests/host_frame.h"

namespace spallow {
namespace {

using testing::PixelBuffer;

ConstImage View(const PixelBuffer& buffer) {
  return testing::ImageOf(buffer);
}

Image Target(PixelBuffer& buffer) {
  return testing::ImageOf(buffer);
}

// The first byte is 37x + 11y modulo 256, so (7, 0) gives 259 - 256 = 3 and values spread over the
// whole alpha range. The next two bytes name the column and row, so a pixel that lands in the
// wrong place shows up even when its alpha happens to match.
std::array<uint8_t, 4> PixelAt(int32_t x, int32_t y) {
  return {static_cast<uint8_t>(x * 37 + y * 11), static_cast<uint8_t>(x), static_cast<uint8_t>(y),
          0x42};
}

// The parameter is a noise type code; the instantiation below supplies the codes, so each TEST_P
// body runs once for each of them.
class RenderRowsTest : public ::testing::TestWithParam<int32_t> {};

// Bands that start anywhere give the bits of one serial pass.
TEST_P(RenderRowsTest, BandsEqualOneSerialPass) {
  const int32_t noise = GetParam();
  constexpr int32_t kWidth = 13, kHeight = 11;
  PixelBuffer in(kWidth, kHeight);
  in.Fill(PixelAt);
  NoiseSettings settings;
  settings.noise = noise;
  settings.amount = 0.7f;
  settings.originalAlpha = 1;
  settings.overflow = 2;
  // Added to the static seed's offset, 2123330180 gives 2^31 - 1 and 2123330181 gives 2^31. The
  // smallest int32 is written as a subtraction because -2147483648 would be a wider type than the
  // other elements and the list would have no common type.
  for (const int32_t angle : {0, 2123330180, 2123330181, -2147483647 - 1}) {
    settings.seedPhase = angle;
    // Only the last-but-one angle turns cycling on; for the others cycleRevolutions is set but
    // cycleNoise is false.
    settings.cycleNoise = angle == 2123330181;
    settings.cycleRevolutions = 3;
    PixelBuffer serial(kWidth, kHeight);
    RenderFrame(settings, AlphaPosition::First, View(in), Target(serial));
    for (const int32_t bands : {2, 3, 5, kHeight}) {
      PixelBuffer banded(kWidth, kHeight, 8, true);
      // Each band ends where the next begins, so no row is skipped or drawn twice. With 11 rows
      // and 3 bands the edges are 0, 3, 7 and 11; with kHeight bands each one is a single row.
      for (int32_t b = 0; b < bands; ++b) {
        RenderRows(settings, AlphaPosition::First, View(in), Target(banded), kHeight * b / bands,
                   kHeight * (b + 1) / bands);
      }
      EXPECT_EQ(banded.Pixels(), serial.Pixels()) << "angle " << angle << ", " << bands;
      EXPECT_TRUE(banded.GuardsIntact());
    }
  }
}

// With alpha last (PNG and frei0r order) the same alpha bytes come out and the colour stays.
TEST_P(RenderRowsTest, AlphaLastMatchesAlphaFirst) {
  const int32_t noise = GetParam();
  constexpr int32_t kWidth = 9, kHeight = 4;
  PixelBuffer first(kWidth, kHeight), last(kWidth, kHeight);
  first.Fill(PixelAt);
  // The same four values rotated by one: alpha moves from byte 0 to byte 3 and the colour bytes
  // keep their order. Pixel by pixel both inputs therefore hold the same alpha.
  last.Fill([](int32_t x, int32_t y) {
    const std::array<uint8_t, 4> p = PixelAt(x, y);
    return std::array<uint8_t, 4>{p[1], p[2], p[3], p[0]};
  });
  for (int32_t mode = 1; mode <= 4; ++mode)
    for (int32_t overflow = 1; overflow <= 3; ++overflow) {
      NoiseSettings settings;
      settings.noise = noise;
      settings.amount = 0.45f;
      settings.originalAlpha = mode;
      settings.overflow = overflow;
      PixelBuffer outFirst(kWidth, kHeight), outLast(kWidth, kHeight);
      RenderFrame(settings, AlphaPosition::First, View(first), Target(outFirst));
      RenderFrame(settings, AlphaPosition::Last, View(last), Target(outLast));
      // The argument is the offset of the alpha byte in a pixel, so the two layouts are compared
      // by alpha alone.
      EXPECT_EQ(outLast.Alphas(3), outFirst.Alphas(0)) << mode << "/" << overflow;
      for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
          EXPECT_EQ(0, std::memcmp(outLast.Pixel(x, y), last.Pixel(x, y), 3));
    }
}

// The tool renders in place: the input buffer is also the output.
TEST_P(RenderRowsTest, InPlaceEqualsSeparateBuffers) {
  PixelBuffer in(17, 3), out(17, 3), inPlace(17, 3);
  in.Fill(PixelAt);
  inPlace.Fill(PixelAt);
  NoiseSettings settings;
  settings.noise = GetParam();
  settings.amount = 1.0f;
  settings.originalAlpha = 4;
  RenderFrame(settings, AlphaPosition::Last, View(in), Target(out));
  // Source and destination are the same memory here, so a pass that wrote a pixel before it had
  // finished reading it would differ from the separate-buffer result.
  RenderFrame(settings, AlphaPosition::Last, View(inPlace), Target(inPlace));
  EXPECT_EQ(inPlace.Pixels(), out.Pixels());
}

// Tiles of any size, rendered alone from their own part of the input (as an image library hands
// out regions), together give the bits of the whole frame, on either kernel set.
TEST_P(RenderRowsTest, WindowsEqualTheWholeFrame) {
  constexpr int32_t kWidth = 37, kHeight = 9;
  PixelBuffer in(kWidth, kHeight);
  in.Fill(PixelAt);
  NoiseSettings settings;
  settings.noise = GetParam();
  settings.amount = 0.6f;
  settings.originalAlpha = 1;
  for (const int32_t angle : {0, 2123330181}) {
    settings.seedPhase = angle;
    settings.cycleNoise = angle != 0;
    settings.cycleRevolutions = 3;
    PixelBuffer whole(kWidth, kHeight);
    RenderFrame(settings, AlphaPosition::Last, View(in), Target(whole));
    // Sizes that leave remainders: 37 columns in tiles of 16 split into 16, 16 and 5, and 9 rows
    // in tiles of 4 into 4, 4 and 1. The last entry is full-width strips, the first single pixels.
    const std::array<int32_t, 2> tiles[] = {{1, 1}, {5, 3}, {16, 4}, {13, 9}, {kWidth, 2}};
    for (const auto& [tileWidth, tileHeight] : tiles)
      for (const KernelChoice kernels : {KernelChoice::Fastest, KernelChoice::Reference}) {
        PixelBuffer tiled(kWidth, kHeight);
        for (int32_t y = 0; y < kHeight; y += tileHeight)
          for (int32_t x = 0; x < kWidth; x += tileWidth) {
            // Cuts the tile at the right and bottom edges: at x = 32 with tiles of 16, w is 37 -
            // 32 = 5.
            const int32_t w = std::min(tileWidth, kWidth - x),
                          h = std::min(tileHeight, kHeight - y);
            // The part starts at the tile's first pixel but keeps the row step of the whole input,
            // so moving down a row lands on the same column of the frame.
            const ConstImage part{in.Pixel(x, y), View(in).rowBytes, w, h};
            PixelBuffer tile(w, h, 12);
            // The window tells the renderer where the tile sits and how wide the full frame is.
            // Without them a tile would get the noise of the frame's top-left corner instead of
            // its own.
            RenderWindow(settings, AlphaPosition::Last, part, Target(tile), {kWidth, x, y},
                         kernels);
            ASSERT_TRUE(tile.GuardsIntact());
            // Copied row by row because the tile and the assembled frame have different row
            // lengths.
            for (int32_t row = 0; row < h; ++row)
              std::memcpy(tiled.Pixel(x, y + row), tile.Pixel(0, row), 4 * static_cast<size_t>(w));
          }
        EXPECT_EQ(tiled.Pixels(), whole.Pixels())
            << "angle " << angle << ", tiles " << tileWidth << "x" << tileHeight;
      }
  }
}

// A window that does not fit its frame is left as it is.
TEST(RenderWindow, OutsideTheFrameWritesNothing) {
  // Both buffers start with the same pixels, so any alpha the renderer changed would break the
  // equality below. Windows are 11 wide: 0 + 11 passes a frame of 10, 10 + 11 = 21 passes a frame
  // of 20, and the last two start at a negative column or row.
  PixelBuffer in(11, 3), out(11, 3);
  in.Fill(PixelAt);
  out.Fill(PixelAt);
  NoiseSettings settings;
  settings.amount = 1.0f;
  for (const FrameWindow window : {FrameWindow{10, 0, 0}, FrameWindow{20, 10, 0},
                                   FrameWindow{20, -1, 0}, FrameWindow{20, 0, -1}}) {
    RenderWindow(settings, AlphaPosition::Last, View(in), Target(out), window);
    EXPECT_EQ(out.Pixels(), in.Pixels()) << window.frameWidth << " " << window.x << " " << window.y;
  }
}

INSTANTIATE_TEST_SUITE_P(AllNoise, RenderRowsTest,
                         ::testing::ValuesIn(testing::RenderedNoiseCodes()),
                         testing::NoiseTypeName);

// Front ends with no host services copy or fill themselves; padded rows show a frame-wide
// memcpy or memset that would run over the padding.
TEST(WriteUnrenderedFrame, CopiesFillsOrLeavesToTheRenderer) {
  // `written` is the expected return value: true when the function has dealt with the frame, false
  // when the caller still has to render it. `filled` tells a zeroed frame from a copied one.
  struct Case {
    const char* what;
    int32_t noise;
    float amount;
    int32_t originalAlpha;
    bool written;
    bool filled;
  };
  constexpr Case kCases[] = {
      {"zero amount copies", 1, 0.0f, 1, true, false},
      {"NaN amount copies", 4, __builtin_nanf(""), 2, true, false},
      {"zero amount under Scale fills", 2, 0.0f, 3, true, true},
      {"the separator copies", 3, 0.5f, 1, true, false},
      {"an unknown type copies", 9, 0.5f, 1, true, false},
      {"a frame to render is left alone", 5, 0.5f, 1, false, false},
  };
  for (const Case& c : kCases) {
    NoiseSettings settings;
    settings.noise = c.noise;
    settings.amount = c.amount;
    settings.originalAlpha = c.originalAlpha;
    PixelBuffer in(5, 3, 8, true);
    in.Fill(PixelAt);
    PixelBuffer out(5, 3, 4);
    // Sevens match neither the zeros of a fill nor the input, whose last byte is 0x42, so a copy
    // or a fill has to overwrite every pixel to pass.
    out.Fill([](int32_t, int32_t) { return std::array<uint8_t, 4>{7, 7, 7, 7}; });
    EXPECT_EQ(WriteUnrenderedFrame(settings, View(in), Target(out)), c.written) << c.what;
    std::vector<uint8_t> expected = c.written ? in.Pixels() : out.Pixels();
    if (c.filled) expected.assign(expected.size(), 0);
    EXPECT_EQ(out.Pixels(), expected) << c.what;
    EXPECT_TRUE(out.GuardsIntact()) << c.what;

    // The same call with one buffer as both input and output: a copy onto itself must change
    // nothing, and a fill must still clear it. In the case left to the renderer, the pixels must
    // stay as they were.
    PixelBuffer same(5, 3, 8);
    same.Fill(PixelAt);
    const std::vector<uint8_t> before = same.Pixels();
    WriteUnrenderedFrame(settings, View(same), Target(same));
    EXPECT_EQ(same.Pixels(), c.filled ? std::vector<uint8_t>(before.size(), 0) : before) << c.what;
  }
}

// The sum is unsigned 32-bit and is not reduced: for the smallest int32 the magnitude is 2^31 and
// the seed 2171637115, which no int32 could hold. Taking the magnitude is what makes 65536 and
// -65536 share a seed.
TEST(StaticSeed, IsTheAngleMagnitudePlusOffset) {
  EXPECT_EQ(StaticSeed(0), 24153467u);
  EXPECT_EQ(StaticSeed(65536), StaticSeed(-65536));
  EXPECT_EQ(StaticSeed(-2147483647 - 1), 2147483648u + 24153467u);
  EXPECT_EQ(StaticSeed(2123330180), 2147483647u);
  EXPECT_EQ(StaticSeed(2147483647), 2147483647u + 24153467u);
}

}  // namespace
}  // namespace spallow
