// A PNG streamed through in bands gives the pixels of the whole frame read, rendered and written
// at once, for band heights that do and do not divide the image.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errors.h"
#include "imageio/png_io.h"
#include "render/render_pass.h"
#include "tests/png_fixture.h"
#include "tests/scratch_folder.h"

namespace spallow {
namespace {

TEST(PngStream, BandsGiveTheWholeFramesPixels) {
  testing::ScratchFolder dir;
  constexpr int32_t kWidth = 37, kHeight = 101;
  ASSERT_TRUE(testing::WritePng(dir / "in.png", testing::Pattern(kWidth, kHeight)));
  NoiseSettings settings;
  settings.noise = 4;  // animated: the band's keys start where the whole frame's are there
  settings.amount = 0.6f;
  settings.originalAlpha = 1;
  settings.overflow = 2;
  settings.seedPhase = 5 << 16;

  imageio::PngChunks chunks;
  imageio::RgbaImage whole =
      imageio::ReadPng(dir.Str("in.png"), imageio::kDefaultMaxPixels, &chunks);
  RenderFrame(settings, AlphaPosition::Last, whole.View(), whole.View());
  imageio::WritePng(dir.Str("whole.png"), whole, 1, chunks);
  // The encoders differ (libpng's rows against the parallel one's whole image): the pixels must
  // not.
  const testing::Rgba expected = testing::ReadPng(dir / "whole.png");
  ASSERT_EQ(expected.width, kWidth);

  for (const size_t rows : {1, 7, 50, 101, 500}) {
    SCOPED_TRACE(rows);
    int32_t next = 0;
    ASSERT_TRUE(imageio::StreamPng(
        dir.Str("in.png"), dir.Str("streamed.png"), imageio::kDefaultMaxPixels, 0, 1,
        [&](const Image& band, int32_t firstRow) {
          EXPECT_EQ(firstRow, next);
          next += band.height;
          RenderWindow(settings, AlphaPosition::Last, band, band, FrameWindow{kWidth, 0, firstRow});
        },
        rows * 4 * kWidth));
    EXPECT_EQ(next, kHeight);
    EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "streamed.png").pixels, expected.pixels));
  }
  // Smaller than the threshold: nothing is written, the caller reads it whole.
  EXPECT_FALSE(imageio::StreamPng(dir.Str("in.png"), dir.Str("not.png"), imageio::kDefaultMaxPixels,
                                  uint64_t{kWidth} * kHeight + 1, 1, [](const Image&, int32_t) {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "not.png"));

  // More than the pixel limit: it streams whatever the threshold, as long as a row fits.
  const auto render = [&](const Image& band, int32_t firstRow) {
    RenderWindow(settings, AlphaPosition::Last, band, band, FrameWindow{kWidth, 0, firstRow});
  };
  std::filesystem::remove(dir / "streamed.png");
  ASSERT_TRUE(imageio::StreamPng(dir.Str("in.png"), dir.Str("streamed.png"), kWidth, UINT64_MAX, 1,
                                 render, 4 * kWidth));
  EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "streamed.png").pixels, expected.pixels));
  try {
    imageio::StreamPng(dir.Str("in.png"), dir.Str("not.png"), kWidth - 1, UINT64_MAX, 1, render);
    ADD_FAILURE() << "a row over the limit was streamed";
  } catch (const spallow::Failure& e) {
    EXPECT_NE(std::string(e.what()).find("a row of 37 pixels is more than the limit of 36"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "not.png"));
}

// Grey+alpha in, grey+alpha out, band by band as whole: the grey as stored, the alpha rendered.
TEST(PngStream, GreyStaysGreyInBands) {
  testing::ScratchFolder dir;
  constexpr int32_t kWidth = 29, kHeight = 40;
  const testing::Rgba pattern = testing::Pattern(kWidth, kHeight);
  std::vector<uint8_t> greyAlpha(2 * static_cast<size_t>(kWidth * kHeight));
  imageio::ToGreyAlpha(pattern.pixels.data(), greyAlpha.size() / 2, greyAlpha.data());
  ASSERT_TRUE(
      testing::WritePngAs(dir / "in.png", kWidth, kHeight, PNG_FORMAT_GA, greyAlpha.data()));
  NoiseSettings settings;
  settings.amount = 0.5f;
  settings.originalAlpha = 1;
  bool grey = false;
  imageio::RgbaImage whole =
      imageio::ReadPng(dir.Str("in.png"), imageio::kDefaultMaxPixels, nullptr, &grey);
  ASSERT_TRUE(grey);
  RenderFrame(settings, AlphaPosition::Last, whole.View(), whole.View());
  imageio::WritePng(dir.Str("whole.png"), whole, 1, {}, 1, grey);
  const testing::Rgba expected = testing::ReadPng(dir / "whole.png");
  for (size_t p = 0; p < greyAlpha.size() / 2; ++p) {
    ASSERT_EQ(expected.pixels[4 * p], greyAlpha[2 * p]) << p;
    ASSERT_EQ(expected.pixels[4 * p + 3], whole.pixels[4 * p + 3]) << p;
  }
  ASSERT_TRUE(imageio::StreamPng(
      dir.Str("in.png"), dir.Str("streamed.png"), imageio::kDefaultMaxPixels, 0, 1,
      [&](const Image& band, int32_t firstRow) {
        RenderWindow(settings, AlphaPosition::Last, band, band, FrameWindow{kWidth, 0, firstRow});
      },
      7 * 4 * kWidth));
  EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "streamed.png").pixels, expected.pixels));
  for (const char* name : {"whole.png", "streamed.png"}) {
    std::ifstream file(dir / name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes[25], PNG_COLOR_TYPE_GRAY_ALPHA) << name;
  }
}

}  // namespace
}  // namespace spallow
