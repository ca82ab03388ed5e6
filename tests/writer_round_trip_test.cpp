// Every writer of the program's formats, in every layout and depth the program hands it: random
// images of every width from 1 to 70 and a few large sizes, written by the library as the program
// writes them and read back pixel for pixel. Where a writer is known to get pixels wrong, the
// program's check on written files (tools/written_pixels.h) must say so; for every file the check
// must agree with the truth.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imageio/dpx_rows.h"
#include "imageio/written_pixels.h"
#include "tests/scratch_folder.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::ScratchFolder;

struct WriterCase {
  std::string name;
  std::string extension;
  TypeDesc type;
  int channels;             // 2: grey and alpha; 4: RGBA
  std::string compression;  // as the program passes it; empty: the writer's default
  int bits = 0;             // oiio:BitsPerSample below the type's
  int leastSide = 1;        // the writer's smallest image (the program refuses smaller ones)
  int mostSide = 65535;
  bool tiled = false;
  // The library's writer gets some pixels wrong: the check must find each such file.
  bool faulty = false;
};

const WriterCase kWriterCases[] = {
    {"png8_grey_alpha", "png", TypeDesc::UINT8, 2, "zip:1"},
    {"png8", "png", TypeDesc::UINT8, 4, "zip:1"},
    {"png16_grey_alpha", "png", TypeDesc::UINT16, 2, "zip:1"},
    {"png16", "png", TypeDesc::UINT16, 4, "zip:1"},
    {"tiff8_lzw", "tif", TypeDesc::UINT8, 4, "lzw"},
    {"tiff8_grey_alpha_zip", "tif", TypeDesc::UINT8, 2, "zip"},
    {"tiff16_none", "tif", TypeDesc::UINT16, 4, "none"},
    {"tiff12", "tif", TypeDesc::UINT16, 4, "zip", 12},
    {"tiff10_grey_alpha", "tif", TypeDesc::UINT16, 2, "lzw", 10},
    {"tiff16_zip_tiled", "tif", TypeDesc::UINT16, 4, "zip", 0, 1, 65535, true},
    {"tiff32_uint", "tif", TypeDesc::UINT32, 4, "zip"},
    {"tiff_float_lzw", "tif", TypeDesc::FLOAT, 4, "lzw"},
    {"tiff_float_grey_alpha", "tif", TypeDesc::FLOAT, 2, "zip"},
    {"exr_half_piz", "exr", TypeDesc::HALF, 4, "piz"},
    {"exr_half_zip_grey_alpha", "exr", TypeDesc::HALF, 2, "zip"},
    {"exr_half_rle", "exr", TypeDesc::HALF, 4, "rle"},
    {"exr_half_zips_tiled", "exr", TypeDesc::HALF, 4, "zips", 0, 1, 65535, true},
    {"exr_float_none", "exr", TypeDesc::FLOAT, 4, "none"},
    {"exr_float_zip", "exr", TypeDesc::FLOAT, 4, "zip"},
    {"exr_uint_piz", "exr", TypeDesc::UINT32, 4, "piz"},
    {"dpx8", "dpx", TypeDesc::UINT8, 4, ""},
    {"dpx10", "dpx", TypeDesc::UINT16, 4, "", 10},
    {"dpx12", "dpx", TypeDesc::UINT16, 4, "", 12},
    {"dpx16", "dpx", TypeDesc::UINT16, 4, ""},
    {"tga", "tga", TypeDesc::UINT8, 4, ""},
    // .j2k is the same writer and codec without the JP2 boxes.
    {"jp2_8", "jp2", TypeDesc::UINT8, 4, "", 0, 32},
    {"jp2_16", "jp2", TypeDesc::UINT16, 4, "", 0, 32},
    {"sgi8_grey_alpha", "sgi", TypeDesc::UINT8, 2, ""},
    {"sgi16", "sgi", TypeDesc::UINT16, 4, ""},
    {"iff8", "iff", TypeDesc::UINT8, 4, ""},
    {"iff16", "iff", TypeDesc::UINT16, 4, ""},
    {"rla8", "rla", TypeDesc::UINT8, 4, "", 0, 1, 65535, false, true},
    {"rla16", "rla", TypeDesc::UINT16, 4, "", 0, 1, 65535, false, true},
    {"rla_float", "rla", TypeDesc::FLOAT, 4, ""},
    {"bmp", "bmp", TypeDesc::UINT8, 4, ""},
    {"ico", "ico", TypeDesc::UINT8, 4, "", 0, 1, 256},
};

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

struct Size {
  int width, height;
};

// Every width from 1 to 70 (rows of every length the encoders' runs and words can end in), and a
// few large sizes, each as the writer takes it.
std::vector<Size> Sizes(const WriterCase& c) {
  std::vector<Size> sizes;
  const int rows = std::max(c.leastSide, 3);
  for (int width = std::max(c.leastSide, 1); width <= 70; ++width) sizes.push_back({width, rows});
  for (const Size large : {Size{512, 512}, Size{1031, 67}}) {
    if (large.width <= c.mostSide && large.height <= c.mostSide) sizes.push_back(large);
  }
  return sizes;
}

// Random values the type holds: HDR floats beyond [0, 1], and for fewer bits a sample the 16-bit
// values the reader widens them to.
std::vector<std::byte> RandomPixels(const WriterCase& c, const OIIO::ImageSpec& spec,
                                    std::mt19937& random) {
  const size_t values = spec.image_pixels() * static_cast<size_t>(spec.nchannels);
  std::vector<std::byte> pixels(spec.image_bytes());
  if (c.type == TypeDesc::FLOAT || c.type == TypeDesc::HALF) {
    std::vector<float> floats(values);
    for (float& v : floats) v = static_cast<float>(random() % 100000) / 20000.0f - 0.5f;
    OIIO::convert_pixel_values(TypeDesc::FLOAT, floats.data(), c.type, pixels.data(),
                               static_cast<int>(values));
  } else if (c.bits != 0) {
    auto* samples = reinterpret_cast<uint16_t*>(pixels.data());
    for (size_t i = 0; i < values; ++i) {
      const auto v = static_cast<uint32_t>(random() & ((1u << c.bits) - 1));
      samples[i] = static_cast<uint16_t>((v << (16 - c.bits)) | (v >> (2 * c.bits - 16)));
    }
  } else {
    for (std::byte& b : pixels) b = static_cast<std::byte>(random());
  }
  return pixels;
}

// The file's pixels in the type written, as the program reads them (its own decoder for the
// 10-bit DPX rows the library misreads); nothing where it cannot be read.
std::optional<std::vector<std::byte>> ReadBack(const std::string& path, const OIIO::ImageSpec& spec,
                                               int bits) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const auto in = OIIO::ImageInput::open(path, &config);
  if (!in || in->spec().width != spec.width || in->spec().height != spec.height ||
      in->spec().nchannels != spec.nchannels) {
    OIIO::geterror();
    return std::nullopt;
  }
  std::vector<std::byte> pixels(spec.image_bytes());
  if (!in->read_image(0, 0, 0, spec.nchannels, spec.format, pixels.data())) return std::nullopt;
  if (bits == 10 && path.ends_with(".dpx")) {  // as the program reads it
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    const std::optional<imageio::DpxLayout> layout = imageio::ReadDpxLayout(file.get());
    if (!layout) return std::nullopt;
    if (imageio::DpxReaderMisreads(*layout, spec.nchannels) &&
        !imageio::DecodeDpxRows(file.get(), *layout, spec.nchannels, 0, layout->height,
                                reinterpret_cast<uint16_t*>(pixels.data()))) {
      return std::nullopt;
    }
  }
  return pixels;
}

// 16-bit values cut to the bits a file of fewer holds: readers widen them each their own way (DPX's
// by bit replication, TIFF's by rounded scaling).
std::vector<std::byte> TopBits(std::vector<std::byte> values, int bits) {
  if (bits == 0) return values;
  auto* samples = reinterpret_cast<uint16_t*>(values.data());
  for (size_t i = 0; i < values.size() / 2; ++i) {
    samples[i] = static_cast<uint16_t>(samples[i] & (0xFFFFu << (16 - bits)));
  }
  return values;
}

class WriterRoundTripTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterRoundTripTest, ReadsBackPixelForPixelOrTheCheckSaysSo) {
  const WriterCase& c = GetParam();
  ScratchFolder dir;
  const std::string path = dir.Str("out." + c.extension);
  std::mt19937 random(23);
  int wrong = 0;
  for (const Size size : Sizes(c)) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    OIIO::ImageSpec spec(size.width, size.height, c.channels, c.type);
    spec.channelnames = c.channels == 2 ? std::vector<std::string>{"Y", "A"}
                                        : std::vector<std::string>{"R", "G", "B", "A"};
    spec.alpha_channel = c.channels - 1;
    if (c.extension != "exr") spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!c.compression.empty()) spec.attribute("compression", c.compression);
    if (c.bits != 0) spec.attribute("oiio:BitsPerSample", c.bits);
    if (c.tiled) spec.tile_width = spec.tile_height = 16;
    const std::vector<std::byte> pixels = RandomPixels(c, spec, random);

    const auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
    // Bands of a few rows, so that the check's bands meet the file's strips and tiles.
    const int32_t unit = out->spec().tile_width > 0 ? out->spec().tile_height : 1;
    imageio::WrittenPixels written(spec, out->spec(),
                                   imageio::CheckBandRows(spec.scanline_bytes(), unit, spec.height,
                                                          3 * spec.scanline_bytes()));
    written.Add(pixels.data(), spec.height);
    ASSERT_TRUE(out->write_image(c.type, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();

    const std::optional<std::vector<std::byte>> back = ReadBack(path, spec, c.bits);
    const bool same = back && TopBits(*back, c.bits) == TopBits(pixels, c.bits);
    const std::string difference = written.Difference(path);
    EXPECT_EQ(difference.empty(), same) << difference;
    if (!c.faulty) {
      EXPECT_TRUE(same) << "the writer does not keep every value";
    }
    wrong += same ? 0 : 1;
  }
  if (c.faulty) {
    EXPECT_GT(wrong, 0) << "the writer now keeps every value: accept it as it is";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterRoundTripTest, ::testing::ValuesIn(kWriterCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace spallow
