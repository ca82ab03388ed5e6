// The fast PNG decoder: the same pixels as libpng for every filter, both colour types it takes
// and image data in many chunks; and nothing, to leave the file to libpng, for every other kind
// of file and every damaged one.
#include "imageio/png_decoder.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imageio/png_io.h"
#include "testing/libpng_file.h"

namespace spallow::imageio {
namespace {

struct WriteOptions {
  int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
  int bitDepth = 8;
  int filters = PNG_ALL_FILTERS;
  int interlace = PNG_INTERLACE_NONE;
  size_t chunkBytes = 8192;  // image data a chunk at the most: many chunks
  bool colourKey = false;    // a tRNS chunk
};

// Bytes of a fixed pattern: planes, ramps and noise, so every filter wins on some rows.
std::vector<uint8_t> Samples(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>((i / 97) % 3 == 0 ? i * 3 : (i % 5 == 0 ? seed >> 24 : i / 7));
  }
  return bytes;
}

// A file written by libpng itself.
std::vector<uint8_t> LibpngFile(uint32_t width, uint32_t height, const WriteOptions& options,
                                const std::vector<uint8_t>& samples) {
  return testing::LibpngFile(samples.data(), [&](png_structp png, png_infop info) {
    png_set_IHDR(png, info, width, height, options.bitDepth, options.colourType, options.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, options.filters);
    png_set_compression_buffer_size(png, options.chunkBytes);
    if (options.colourKey) {
      png_color_16 key{};
      key.red = 3;
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (options.colourType == PNG_COLOR_TYPE_PALETTE) {
      png_color palette[256];
      for (int i = 0; i < 256; ++i) palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i / 2)};
      png_set_PLTE(png, info, palette, 256);
    }
  });
}

// What libpng decodes the file to, as RGBA.
std::vector<uint8_t> LibpngRgba(const std::vector<uint8_t>& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  return rgba;
}

TEST(PngDecoder, EqualsLibpngForEveryFilterAndWidth) {
  struct Filter {
    const char* name;
    int flags;
  };
  const Filter kFilters[] = {
      {"none", PNG_FILTER_NONE},   {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
      {"average", PNG_FILTER_AVG}, {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS},
  };
  for (const int colourType : {PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_RGB}) {
    const uint32_t channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 4;
    for (const Filter& filter : kFilters) {
      for (uint32_t width = 1; width <= 70; ++width) {
        const uint32_t height = 1 + width % 5;
        WriteOptions options;
        options.colourType = colourType;
        options.filters = filter.flags;
        options.chunkBytes = 64;  // the image data over many chunks
        const std::vector<uint8_t> file =
            LibpngFile(width, height, options, Samples(size_t{channels} * width * height, width));
        const std::optional<DecodedPng> decoded = DecodeCommonPng(file, 1u << 20);
        ASSERT_TRUE(decoded) << filter.name << " " << width << "x" << height;
        EXPECT_EQ(decoded->width, static_cast<int32_t>(width));
        EXPECT_EQ(decoded->height, static_cast<int32_t>(height));
        ASSERT_EQ(decoded->rgba, LibpngRgba(file))
            << filter.name << " " << channels << " channels " << width << "x" << height;
      }
    }
  }
}

TEST(PngDecoder, KeepsAncillaryChunksInOrder) {
  const std::vector<uint8_t> rgba = Samples(4 * 6 * 5, 1);
  const AncillaryChunk chunks[] = {
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"tEXt", {'a', 0, 'b'}},
      {"tEXt", {'c', 0, 'd'}, true},
  };
  const std::vector<uint8_t> file =
      EncodePng({rgba.data(), 24, 6, 5, 4, 8}, chunks, {.level = 6, .threads = 1});
  const std::optional<DecodedPng> decoded = DecodeCommonPng(file, 1000);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, rgba);
  ASSERT_EQ(decoded->chunks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->chunks[i].type, chunks[i].type);
    EXPECT_EQ(decoded->chunks[i].data, chunks[i].data);
    EXPECT_EQ(decoded->chunks[i].afterImageData, chunks[i].afterImageData);
  }
}

// Files of every other kind, and damaged ones, go to libpng, which explains what is wrong.
TEST(PngDecoder, LeavesOtherKindsAndDamagedFilesToLibpng) {
  const auto file = [](WriteOptions options, uint32_t width = 9, uint32_t height = 7) {
    const size_t channels = options.colourType == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                            : options.colourType == PNG_COLOR_TYPE_RGB        ? 3
                            : options.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                              : 1;
    return LibpngFile(width, height, options,
                      Samples(channels * width * height * size_t(options.bitDepth / 8), 5));
  };
  const std::vector<uint8_t> good = file({});
  ASSERT_TRUE(DecodeCommonPng(good, 1000));
  const auto changed = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> bytes = good;
    change(bytes);
    return bytes;
  };
  // The last chunk is IEND: 12 bytes; the image data ends before it.
  const size_t iend = good.size() - 12;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool headLooksCommon;  // only the rest of the file tells
    uint64_t maxPixels = 1000;
  };
  const Case cases[] = {
      {"grey", file({.colourType = PNG_COLOR_TYPE_GRAY}), false},
      {"grey and alpha", file({.colourType = PNG_COLOR_TYPE_GRAY_ALPHA}), false},
      {"palette", file({.colourType = PNG_COLOR_TYPE_PALETTE}), false},
      {"16 bits", file({.bitDepth = 16}), false},
      {"interlaced", file({.interlace = PNG_INTERLACE_ADAM7}), false},
      {"colour key", file({.colourType = PNG_COLOR_TYPE_RGB, .colourKey = true}), true},
      {"more pixels than allowed", good, false, 62},
      {"a damaged checksum", changed([&](auto& b) { b[iend - 1] ^= 1; }), true},
      {"a damaged header checksum", changed([](auto& b) { b[30] ^= 1; }), true},
      {"no end", changed([&](auto& b) { b.resize(iend); }), true},
      {"cut in the image data", changed([&](auto& b) { b.resize(iend - 9); }), true},
      {"no signature", changed([](auto& b) { b[1] = 'Q'; }), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeCommonPng(c.bytes, c.maxPixels)) << c.what;
    EXPECT_EQ(IsCommonPng(c.bytes, c.maxPixels), c.headLooksCommon) << c.what;
  }
}

// A row whose filter byte names no filter, in a file whose checksums are all right.
TEST(PngDecoder, LeavesAnUnknownFilterToLibpng) {
  const std::vector<uint8_t> rgba(4 * 3 * 2, 7);
  std::vector<uint8_t> file = EncodePng({rgba.data(), 12, 3, 2, 4, 8}, {}, {.level = 0});
  ASSERT_TRUE(DecodeCommonPng(file, 100));
  // At level 0 the rows are stored as they are: after the zlib header and the stored block's
  // five bytes come the filtered rows, then the Adler-32, then the chunk's CRC.
  const size_t chunk = std::string(file.begin(), file.end()).find("IDAT") - 4;
  const size_t length = size_t{file[chunk + 2]} << 8 | file[chunk + 3];
  const size_t rows = chunk + 8 + 2 + 5, rowsSize = 2 * (12 + 1);
  ASSERT_EQ(length, 2 + 5 + rowsSize + 4);
  ASSERT_EQ(file[rows], 0);  // None
  file[rows] = 5;
  const auto put = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  put(rows + rowsSize, libdeflate_adler32(1, file.data() + rows, rowsSize));
  put(chunk + 8 + length, libdeflate_crc32(0, file.data() + chunk + 4, length + 4));
  EXPECT_FALSE(DecodeCommonPng(file, 100));
  file[rows] = 4;  // Paeth is a filter: the same bytes decode again, to other pixels
  put(rows + rowsSize, libdeflate_adler32(1, file.data() + rows, rowsSize));
  put(chunk + 8 + length, libdeflate_crc32(0, file.data() + chunk + 4, length + 4));
  EXPECT_TRUE(DecodeCommonPng(file, 100));
}

// The tool's reader keeps the same chunks whichever way it reads a file: an RGBA file takes the
// fast way, a grey one libpng's.
TEST(PngDecoder, TheToolKeepsTheChunksLibpngKeeps) {
  const AncillaryChunk chunks[] = {
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"bKGD", {0, 1}},               // describes the input's colour type: dropped
      {"prVt", {1, 2, 3}},            // unknown, safe to copy: kept
      {"prVT", {4, 5}},               // unknown, not safe to copy: dropped
      {"tEXt", {'k', 0, 'v'}, true},  // after the image data, and stays there
  };
  const std::vector<uint8_t> pixels = Samples(4 * 5 * 3, 9);
  const auto read = [&](int channels) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("spallow-chunks-" + std::to_string(getpid()) + ".png");
    const std::vector<uint8_t> file =
        EncodePng({pixels.data(), 5 * channels, 5, 3, channels, 8}, chunks, {.level = 1});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    PngChunks kept;
    ReadPng(path.string(), 1000, &kept);
    std::filesystem::remove(path);
    return kept;
  };
  const PngChunks fast = read(4), slow = read(2);
  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[0].type, "gAMA");
  EXPECT_EQ(slow[1].type, "prVt");
  EXPECT_EQ(slow[2].type, "tEXt");
  EXPECT_TRUE(slow[2].afterImageData);
  ASSERT_EQ(fast.size(), slow.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].type, slow[i].type);
    EXPECT_EQ(fast[i].data, slow[i].data);
    EXPECT_EQ(fast[i].afterImageData, slow[i].afterImageData);
  }
}

}  // namespace
}  // namespace spallow::imageio
