// 10-bit RGBA DPX fixtures written with OpenImageIO and read back from the file's bytes, since
// the library's reader gets the last sample of some rows wrong.
#ifndef SPALLOW_TESTS_DPX_FIXTURE_H
#define SPALLOW_TESTS_DPX_FIXTURE_H

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imageio/dpx_rows.h"

namespace spallow::testing {

// Writes width x height RGBA pixels of every 10-bit value at path and returns them as the reader
// widens them to 16 bits.
inline std::vector<uint16_t> WriteTenBitDpx(const std::string& path, int width, int height) {
  std::vector<uint16_t> values(static_cast<size_t>(4 * width * height));
  for (size_t i = 0; i < values.size(); ++i) {
    const auto v = static_cast<uint16_t>((i * 2654435761u >> 9) % 1024);
    values[i] = static_cast<uint16_t>(v << 6 | v >> 4);
  }
  OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::UINT16);
  spec.alpha_channel = 3;
  spec.attribute("oiio:BitsPerSample", 10);
  auto out = OIIO::ImageOutput::create(path);
  EXPECT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  if (out) {
    EXPECT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, values.data())) << out->geterror();
    out->close();
  }
  return values;
}

// The RGBA samples of a 10-bit filled DPX as stored, widened as the reader widens them; empty
// where it is not one.
inline std::vector<uint16_t> DecodedDpx(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return {};
  const std::optional<imageio::DpxLayout> layout = imageio::ReadDpxLayout(file.get());
  if (!layout || !imageio::DpxRowsUndecoded(*layout, 4).empty()) return {};
  std::vector<uint16_t> values(size_t{4} * layout->width * layout->height);
  if (!imageio::DecodeDpxRows(file.get(), *layout, 4, 0, layout->height, values.data())) return {};
  return values;
}

// Rewrites the DPX at path, of one image element without padding, with `padding` bytes of 0xAB
// after each row, as its header then says.
inline void AddRowPadding(const std::string& path, uint32_t padding) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  const std::optional<imageio::DpxLayout> layout =
      file ? imageio::ReadDpxLayout(file.get()) : std::nullopt;
  ASSERT_TRUE(layout) << path;
  ASSERT_EQ(layout->rowPadding, 0u);
  const size_t offset = layout->dataOffset;
  const size_t row = (bytes.size() - offset) / layout->height;
  std::string padded = bytes.substr(0, offset);
  for (uint32_t y = 0; y < layout->height; ++y) {
    padded += bytes.substr(offset + y * row, row) + std::string(padding, '\xAB');
  }
  const auto put = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      const int shift = layout->bigEndian ? 24 - 8 * i : 8 * i;
      padded[at + static_cast<size_t>(i)] = static_cast<char>(value >> shift & 0xFF);
    }
  };
  put(16, static_cast<uint32_t>(padded.size()));  // the file's size
  put(812, padding);                              // the first element's end-of-line padding
  std::ofstream(path, std::ios::binary | std::ios::trunc) << padded;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_DPX_FIXTURE_H
