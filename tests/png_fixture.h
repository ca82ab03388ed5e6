// PNG files for the tests, through libpng's simplified interface: independent of the tool's own
// reader and writer, which are what the tests look at.
#ifndef SPALLOW_TESTS_PNG_FIXTURE_H
#define SPALLOW_TESTS_PNG_FIXTURE_H

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace spallow::testing {

// Rows of RGBA pixels, no padding.
struct Rgba {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const Rgba&) const = default;
};

// Varied colour and every kind of alpha: 0, 255, the middle and everything between.
inline Rgba Pattern(int32_t width, int32_t height, uint32_t salt = 0) {
  Rgba image{width, height, std::vector<uint8_t>(4 * static_cast<size_t>(width * height))};
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>((i * 2654435761u + salt * 40503u) >> 11);
  }
  for (size_t p = 0; p * 4 < image.pixels.size(); p += 7) image.pixels[4 * p + 3] = 255;
  for (size_t p = 3; p * 4 < image.pixels.size(); p += 11) image.pixels[4 * p + 3] = 0;
  return image;
}

// Writes pixels of the given libpng format (PNG_FORMAT_RGBA, _GRAY, _GA, _RGB, or with
// PNG_FORMAT_FLAG_LINEAR 16-bit ones); colormap for palette formats.
inline bool WritePngAs(const std::filesystem::path& path, int32_t width, int32_t height,
                       uint32_t format, const void* pixels, const void* colormap = nullptr,
                       uint32_t colormapEntries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = colormapEntries;
  return png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap) != 0;
}

inline bool WritePng(const std::filesystem::path& path, const Rgba& rgba) {
  return WritePngAs(path, rgba.width, rgba.height, PNG_FORMAT_RGBA, rgba.pixels.data());
}

// The file as 8-bit RGBA; an empty image when it cannot be read.
inline Rgba ReadPng(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  Rgba rgba{static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
            std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, rgba.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return rgba;
}

// Equal bytes, or where the first difference is: whole frames printed help nobody.
template <class A, class B>
::testing::AssertionResult SameBytes(const A& actual, const B& expected) {
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(actual[i]) != static_cast<uint8_t>(expected[i])) {
      return ::testing::AssertionFailure()
             << "byte " << i << " (pixel " << i / 4 << ", byte " << i % 4 << ") is "
             << int{static_cast<uint8_t>(actual[i])} << ", expected "
             << int{static_cast<uint8_t>(expected[i])};
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_PNG_FIXTURE_H
