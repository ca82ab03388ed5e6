// Big images in bands: the image-file module streams a file through in bands of rows and must
// write the very bytes it writes when it reads the file whole. The fixtures are small; a band
// threshold of 0 and bands of a few rows force them through the band path. And an 8-bit PNG
// wider than the library's PNG reader takes renders, through the program, to other formats.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "imageio/image_job.h"
#include "imageio/output_plan.h"
#include "imageio/png_encoder.h"
#include "render/deep_alpha.h"
#include "render/parallel_render.h"
#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/dpx_fixture.h"
#include "tests/image_module.h"
#include "tests/png_fixture.h"
#include "tests/webp_fixture.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::ScratchFolder;

const imageio::ImageModule& Module() {
  return testing::ImageModule();
}

struct StreamCase {
  std::string name;
  std::string in;   // extension
  std::string out;  // extension
  TypeDesc type;
  int channels;  // 3: no alpha, an opaque one is added
  bool associated;
  std::string compression;
  int tile = 0;         // tile width and height, 0 for scanlines
  int stripRows = 0;    // tiff:RowsPerStrip, 0 for the writer's own
  bool window = false;  // a data window that starts away from the display window's corner
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

const StreamCase kStreamCases[] = {
    {"tiff16_straight", "tif", "tif", TypeDesc::UINT16, 4, false, "zip"},
    {"tiff16_associated_strips", "tif", "tif", TypeDesc::UINT16, 4, true, "lzw", 0, 4},
    {"tiff16_tiled", "tif", "tif", TypeDesc::UINT16, 4, false, "zip", 16},
    {"tiff8_rgb", "tif", "tif", TypeDesc::UINT8, 3, false, "none"},
    {"exr_half_scanline", "exr", "exr", TypeDesc::HALF, 4, true, "piz"},
    {"exr_half_tiled", "exr", "exr", TypeDesc::HALF, 4, true, "none", 16},
    {"exr_float_tiled_zip", "exr", "exr", TypeDesc::FLOAT, 4, true, "zip", 32},
    {"exr_data_window", "exr", "exr", TypeDesc::HALF, 4, true, "zips", 0, 0, true},
    {"exr_data_window_tiled", "exr", "exr", TypeDesc::HALF, 4, true, "none", 16, 0, true},
    {"png16", "png", "png", TypeDesc::UINT16, 4, false, ""},
    {"png8_to_tiff", "png", "tif", TypeDesc::UINT8, 4, false, ""},
    // Straight to associated and back, a band at a time.
    {"png16_to_exr", "png", "exr", TypeDesc::UINT16, 4, false, ""},
    {"exr_half_to_png16", "exr", "png", TypeDesc::HALF, 4, true, "zip"},
    {"exr_tiled_to_tiff", "exr", "tif", TypeDesc::HALF, 4, true, "zip", 16},
    {"dpx10", "dpx", "dpx", TypeDesc::UINT16, 4, false, ""},
};

constexpr int kWidth = 61;  // tiles of 16 and 32 that do not divide the image
constexpr int kHeight = 45;

// The library's reader gets the last sample of a 10-bit DPX row wrong where the row ends in a
// partly filled word (what reads back there depends on what was read before); the module decodes
// such rows itself (TenBitDpxRowsAsStored), but these comparisons read through the library: a
// width whose rows fill their last word.
int Width(const StreamCase& c) {
  return c.in == "dpx" ? 48 : kWidth;
}

void WriteFixture(const std::string& path, const StreamCase& c) {
  const int width = Width(c);
  OIIO::ImageSpec spec(width, kHeight, c.channels, c.type);
  if (c.channels == 4) spec.alpha_channel = 3;
  if (!c.compression.empty()) spec.attribute("compression", c.compression);
  if (c.tile != 0) spec.tile_width = spec.tile_height = c.tile;
  if (c.stripRows != 0) spec.attribute("tiff:RowsPerStrip", c.stripRows);
  if (c.window) {
    spec.x = 7;
    spec.y = -5;
    spec.full_width = 2 * width;
    spec.full_height = 2 * kHeight;
  }
  if (c.name == "dpx10") spec.attribute("oiio:BitsPerSample", 10);
  if (!c.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
  spec.attribute("ImageDescription", "a band fixture");
  spec.attribute("DateTime", "2026:01:02 03:04:05");
  // An XMP packet, which the library's TIFF reader and writer do not carry: the module does.
  spec.attribute("XML:com.adobe.xmp",
                 "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                 "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                 "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"><xmpMM:DocumentID>bands"
                 "</xmpMM:DocumentID></rdf:Description></rdf:RDF></x:xmpmeta>");
  std::vector<float> pixels(static_cast<size_t>(c.channels) * width * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    pixels[i] = static_cast<float>((h >> 8) % 1001) / 1000.0f;
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  out->close();
}

NoiseSettings Animated() {
  NoiseSettings settings;
  settings.noise = 4;  // animated: each band's noise must start where the whole image's is there
  settings.amount = 0.6f;
  settings.originalAlpha = 1;
  settings.overflow = 2;
  settings.seedPhase = 5 << 16;
  return settings;
}

imageio::ImageOutcome Render(const std::string& in, const std::string& out,
                             const std::string& format, const NoiseSettings& settings,
                             uint64_t streamFrom, size_t bandBytes,
                             ParallelRenderer* bands = nullptr,
                             uint64_t maxPixels = uint64_t{1} << 30) {
  imageio::ImageJob job;
  job.in = in;
  job.out = out;
  job.format = format;
  job.maxPixels = maxPixels;
  job.settings = settings;
  job.bands = bands;
  job.streamFromPixels = streamFrom;
  job.bandBytes = bandBytes;
  return Module().render(job);
}

std::string Format(const std::string& extension) {
  return extension == "tif" ? "tiff" : extension == "exr" ? "openexr" : extension;
}

// The library's tiled TIFF writer fills the tiles' parts beyond the image's edge with whatever its
// buffer held, and a DPX file holds the name it was written under (a temporary's), so those files
// differ from run to run, whole or in bands: for them the spec and the pixels must be the same.
bool Reproducible(const StreamCase& c) {
  return !(c.out == "tif" && c.tile != 0) && c.out != "dpx";
}

std::string SpecAndPixels(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) return "cannot read: " + OIIO::geterror();
  const OIIO::ImageSpec& spec = in->spec();
  std::string pixels(spec.image_bytes(true), '\0');
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeUnknown, pixels.data())) return "";
  return spec.serialize(OIIO::ImageSpec::SerialText, OIIO::ImageSpec::SerialDetailed) + pixels;
}

class ImageStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ImageStreamTest, BandsWriteTheBytesOfTheWholeImage) {
  const StreamCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.in);
  WriteFixture(in, c);
  const std::string format = Format(c.out);
  const std::string out = dir.Str("out." + c.out);  // DPX holds its own name
  const auto written = [&] {
    return Reproducible(c) ? testing::ReadBytes(out) : SpecAndPixels(out);
  };
  ParallelRenderer threads(3);
  for (const NoiseSettings& settings : {Animated(), NoiseSettings{}}) {
    const imageio::ImageOutcome read = Render(in, out, format, settings, UINT64_MAX, 0);
    ASSERT_EQ(read.kind, imageio::ImageOutcome::Kind::Done) << read.message;
    ASSERT_EQ(read.bands, 0);
    const std::string expected = written();
    ASSERT_FALSE(expected.empty());
    // One unit of rows a band (a row, a strip or a row of tiles), then bands of several units
    // that do not divide the image; with band threads too.
    for (const size_t bandBytes : {size_t{1}, size_t{7} * kWidth * 16}) {
      for (ParallelRenderer* bands : {static_cast<ParallelRenderer*>(nullptr), &threads}) {
        SCOPED_TRACE(::testing::Message()
                     << "band bytes " << bandBytes << ", threads " << (bands != nullptr ? 3 : 1)
                     << ", amount " << settings.amount);
        std::filesystem::remove(out);
        const imageio::ImageOutcome outcome =
            Render(in, out, format, settings, 0, bandBytes, bands);
        ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
        EXPECT_GT(outcome.bands, 1);
        EXPECT_TRUE(written() == expected) << "the files differ";
        if (c.out == "tif" && c.in != "tif") {
          EXPECT_EQ(OIIO::ImageInput::open(out)->spec().get_string_attribute("IPTC:DocumentID"),
                    "bands");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& test) { return test.param.name; });

// Images smaller than the threshold, and files of several subimages, are read whole.
TEST(ImageStream, WhatCannotStreamIsReadWhole) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.tif");
  WriteFixture(in, kStreamCases[0]);
  const imageio::ImageOutcome small =
      Render(in, dir.Str("small.tif"), "tiff", Animated(), kWidth * kHeight + 1, 1);
  ASSERT_EQ(small.kind, imageio::ImageOutcome::Kind::Done) << small.message;
  EXPECT_EQ(small.bands, 0);

  const std::string pages = dir.Str("pages.tif");
  OIIO::ImageSpec spec(kWidth, kHeight, 4, TypeDesc::UINT16);
  spec.alpha_channel = 3;
  const std::vector<uint16_t> pixels(4 * kWidth * kHeight, 40000);
  auto out = OIIO::ImageOutput::create(pages);
  const OIIO::ImageSpec specs[] = {spec, spec};
  ASSERT_TRUE(out->open(pages, 2, specs) && out->write_image(TypeDesc::UINT16, pixels.data()) &&
              out->open(pages, spec, OIIO::ImageOutput::AppendSubimage) &&
              out->write_image(TypeDesc::UINT16, pixels.data()) && out->close())
      << out->geterror();
  const imageio::ImageOutcome parts = Render(pages, dir.Str("parts.tif"), "tiff", Animated(), 0, 1);
  ASSERT_EQ(parts.kind, imageio::ImageOutcome::Kind::Done) << parts.message;
  EXPECT_EQ(parts.bands, 0);
  EXPECT_EQ(testing::ReadBytes(dir / "parts.tif"),
            (Render(pages, dir.Str("whole.tif"), "tiff", Animated(), UINT64_MAX, 0),
             testing::ReadBytes(dir / "whole.tif")));
  // Read whole, so the pixel limit weighs them all.
  const imageio::ImageOutcome over = Render(pages, dir.Str("over.tif"), "tiff", Animated(), 0, 1,
                                            nullptr, 2 * kWidth * kHeight - 1);
  EXPECT_EQ(over.kind, imageio::ImageOutcome::Kind::Failure);
  EXPECT_NE(over.message.find("its subimages together are more than the limit of 5489 pixels; "
                              "raise the limit with --max-pixels"),
            std::string::npos)
      << over.message;
  EXPECT_FALSE(std::filesystem::exists(dir / "over.tif"));
}

// The pixel limit weighs what is held at once. A file whose reader reads in bands streams past it,
// whatever the threshold, and is refused only where its least band (a row, a strip, a row of
// tiles) holds more; a file read whole is refused where the whole holds more.
TEST(ImageStream, TheLimitWeighsWhatIsHeldAtOnce) {
  struct Case {
    std::string name;
    StreamCase file;
    uint64_t limit;
    std::string refusal;  // empty: it streams
  };
  const StreamCase strips{"strips", "tif", "tif", TypeDesc::UINT16, 4, false, "zip", 0, 4};
  const StreamCase tiles{"tiles", "exr", "exr", TypeDesc::HALF, 4, true, "none", 16};
  const StreamCase rows{"rows", "dpx", "dpx", TypeDesc::UINT16, 4, false, ""};
  const StreamCase whole{"whole", "tga", "tga", TypeDesc::UINT8, 4, false, ""};
  const Case cases[] = {
      {"a strip", strips, 4 * kWidth, ""},
      {"a strip over", strips, 4 * kWidth - 1,
       "a strip of 4 rows of 61 pixels is more than the "
       "limit of 243 pixels held at once"},
      {"a row of tiles", tiles, 16 * kWidth, ""},
      {"a row of tiles over", tiles, 16 * kWidth - 1, "a row of tiles of 16 rows of 61 pixels"},
      {"a row", rows, 48, ""},
      {"a row over", rows, 47, "a row of 48 pixels is more than the limit of 47 pixels"},
      // The library's TGA reader holds the whole image, however it is asked.
      {"read whole", whole, kWidth * kHeight - 1,
       "61 x 45 is more than the limit of 2744 pixels; raise the limit with --max-pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string in = dir.Str("in." + c.file.in);
    WriteFixture(in, c.file);
    const std::string format = Format(c.file.out);
    const std::string out = dir.Str("out." + c.file.out);
    const imageio::ImageOutcome outcome =
        Render(in, out, format, Animated(), UINT64_MAX, 0, nullptr, c.limit);
    if (!c.refusal.empty()) {
      EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
      EXPECT_NE(outcome.message.find(c.refusal), std::string::npos) << outcome.message;
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    EXPECT_GT(outcome.bands, 1);
    const std::string streamed = SpecAndPixels(out);
    ASSERT_EQ(Render(in, out, format, Animated(), UINT64_MAX, 0).bands, 0);
    EXPECT_TRUE(SpecAndPixels(out) == streamed) << "the files differ";
  }
}

// 10-bit DPX rows that end in a partly filled word, where the library's reader gets the last
// sample wrong: a band at a time, every sample read is what the file stores.
TEST(ImageStream, TenBitDpxRowsAsStored) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.dpx"), out = dir.Str("out.dpx");
  constexpr int kDpxWidth = 64;
  const std::vector<uint16_t> values = testing::WriteTenBitDpx(in, kDpxWidth, kHeight);
  const imageio::ImageOutcome copied = Render(in, out, "dpx", NoiseSettings{}, 0, 1);
  ASSERT_EQ(copied.kind, imageio::ImageOutcome::Kind::Done) << copied.message;
  EXPECT_EQ(copied.bands, kHeight);
  EXPECT_EQ(testing::DecodedDpx(out), values);
  // Rendered, bands of several rows give the samples of the whole image read at once.
  ASSERT_EQ(Render(in, out, "dpx", Animated(), UINT64_MAX, 0).kind,
            imageio::ImageOutcome::Kind::Done);
  const std::vector<uint16_t> whole = testing::DecodedDpx(out);
  ASSERT_FALSE(whole.empty());
  const imageio::ImageOutcome banded = Render(in, out, "dpx", Animated(), 0, 7 * kDpxWidth * 8);
  ASSERT_EQ(banded.kind, imageio::ImageOutcome::Kind::Done) << banded.message;
  EXPECT_GT(banded.bands, 1);
  EXPECT_EQ(testing::DecodedDpx(out), whole);
}

// The extensions of every writer the tool takes, from its own refusal of one it does not.
std::vector<std::string> WriterExtensions() {
  std::string format;
  const imageio::ImageOutcome refused = Module().outputFormat("out.nonesuch", &format);
  const size_t list = refused.message.find("accepted: ");
  EXPECT_NE(list, std::string::npos) << refused.message;
  std::vector<std::string> extensions;
  if (list == std::string::npos) return extensions;
  std::stringstream words(refused.message.substr(list + 10));
  for (std::string word; std::getline(words, word, ',');) {
    extensions.push_back(word.substr(word.find('.') + 1));
  }
  return extensions;
}

// The first subimage's pixels as the library reads them, in the file's own type.
std::vector<std::byte> StoredPixels(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) return {};
  std::vector<std::byte> pixels(in->spec().image_bytes());
  if (!in->read_image(0, 0, 0, in->spec().nchannels, in->spec().format, pixels.data())) return {};
  return pixels;
}

// A tiled input, or one whose data window lies away from 0,0, into each writer, read whole or in
// bands, gives the pixels the same image stored in scanlines at 0,0 gives: writers without tiles
// get scanlines (they wrote blank files, JPEG 2000's crashed, when told the input's tiles), and
// writers without an origin get the data window at 0,0 (JPEG 2000's crashed or hung, SGI's, ICO's
// and IFF's misplaced the rows, BMP's refused at the write).
TEST(ImageStream, TiledOrOffsetInputIntoEveryWriter) {
  ScratchFolder dir;
  const StreamCase inputs[] = {
      {"exr_tiled", "exr", "", TypeDesc::FLOAT, 4, true, "zip", 16},
      {"tiff_tiled", "tif", "", TypeDesc::UINT8, 4, false, "zip", 16},
      // Read as one tile the image's size, which TIFF's writer (tiles of 16) refused.
      {"iff", "iff", "", TypeDesc::UINT8, 4, false, "", 0},
      {"exr_window", "exr", "", TypeDesc::HALF, 4, true, "none", 0, 0, true},
      {"exr_window_tiled", "exr", "", TypeDesc::HALF, 4, true, "zip", 16, 0, true},
  };
  const std::vector<std::string> extensions = WriterExtensions();
  ASSERT_GE(extensions.size(), 10u);
  for (const StreamCase& tiled : inputs) {
    StreamCase scanlines = tiled;
    scanlines.tile = 0;
    scanlines.window = false;
    const std::string in = dir.Str(tiled.name + "." + tiled.in);
    const std::string flat = dir.Str(tiled.name + "_scanlines." + tiled.in);
    WriteFixture(in, tiled);
    WriteFixture(flat, scanlines);
    for (const std::string& extension : extensions) {
      SCOPED_TRACE(tiled.name + " to ." + extension);
      std::string format;
      ASSERT_EQ(Module().outputFormat("out." + extension, &format).kind,
                imageio::ImageOutcome::Kind::Done);
      const std::string reference = dir.Str("reference." + extension);
      ASSERT_EQ(Render(flat, reference, format, Animated(), UINT64_MAX, 0).kind,
                imageio::ImageOutcome::Kind::Done);
      const std::vector<std::byte> expected = StoredPixels(reference);
      ASSERT_FALSE(expected.empty());
      ASSERT_NE(std::count(expected.begin(), expected.end(), std::byte{0}),
                static_cast<std::ptrdiff_t>(expected.size()));
      for (const uint64_t streamFrom : {UINT64_MAX, uint64_t{0}}) {
        const std::string out = dir.Str("out." + extension);
        std::filesystem::remove(out);
        const imageio::ImageOutcome outcome =
            Render(in, out, format, Animated(), streamFrom, size_t{7} * kWidth * 16);
        ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
        EXPECT_TRUE(StoredPixels(out) == expected)
            << (streamFrom == 0 ? "in bands" : "whole") << ": the pixels differ";
      }
    }
  }
}

// BMP's alpha marked in its header (a version 4 info header with BI_BITFIELDS and an alpha mask),
// whole and in bands: under the writer's own 40-byte header, readers that go by it drop the alpha.
TEST(ImageStream, BmpAlphaMaskInTheHeader) {
  ScratchFolder dir;
  const auto u32 = [](const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
    return v;
  };
  for (const int channels : {4, 3}) {
    const StreamCase c{
        "bmp" + std::to_string(channels), "tif", "", TypeDesc::UINT8, channels, false, "zip"};
    const std::string in = dir.Str(c.name + ".tif"), reference = dir.Str(c.name + "_ref.tif");
    WriteFixture(in, c);
    ASSERT_EQ(Render(in, reference, "tiff", Animated(), UINT64_MAX, 0).kind,
              imageio::ImageOutcome::Kind::Done);
    for (const uint64_t streamFrom : {UINT64_MAX, uint64_t{0}}) {
      SCOPED_TRACE(c.name + (streamFrom == 0 ? " in bands" : " whole"));
      const std::string out = dir.Str(c.name + std::to_string(streamFrom == 0) + ".bmp");
      const imageio::ImageOutcome outcome =
          Render(in, out, "bmp", Animated(), streamFrom, size_t{7} * kWidth * 16);
      ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
      const std::string bytes = testing::ReadBytes(out);
      ASSERT_GT(bytes.size(), 122u);
      EXPECT_EQ(u32(bytes, 2), bytes.size());
      EXPECT_EQ(u32(bytes, 10), 122u);  // the pixels after both headers
      EXPECT_EQ(u32(bytes, 14), 108u);  // version 4
      EXPECT_EQ(u32(bytes, 30), 3u);    // BI_BITFIELDS
      EXPECT_EQ(u32(bytes, 54), 0x00FF0000u);
      EXPECT_EQ(u32(bytes, 58), 0x0000FF00u);
      EXPECT_EQ(u32(bytes, 62), 0x000000FFu);
      EXPECT_EQ(u32(bytes, 66), 0xFF000000u);
      EXPECT_EQ(bytes.size(), 122u + 4u * kWidth * kHeight);
      EXPECT_TRUE(StoredPixels(out) == StoredPixels(reference)) << "the pixels differ";
    }
  }
}

// Each writer's compression names write what they name, as its reader reports it ("" for none);
// anything else is refused with the writer's own list, and every writer of the tool has one.
// (The writers themselves take an unknown name and write their default.)
TEST(WriterCompression, NamesWriteWhatTheyNameOthersAreRefused) {
  struct Case {
    std::string extension, compression, readsBack;
  };
  const Case accepted[] = {
      {"exr", "none", "none"},
      {"exr", "rle", "rle"},
      {"exr", "zip:9", "zip"},
      {"exr", "ZIPS", "zips"},
      {"exr", "piz", "piz"},
      {"exr", "pxr24", "pxr24"},
      {"exr", "b44a", "b44a"},
      {"exr", "dwaa:45", "dwaa"},
      {"exr", "dwab", "dwab"},
      {"tif", "none", "none"},
      {"tif", "lzw", "lzw"},
      {"tif", "zip:1", "zip"},
      {"tif", "packbits", "packbits"},
      {"tga", "none", ""},
      {"tga", "rle", "rle"},
      {"iff", "none", ""},
      {"rla", "rle", "rle"},
      {"sgi", "none", ""},
      {"bmp", "none", ""},
      {"dpx", "none", ""},
  };
  ScratchFolder dir;
  const std::string in = dir.Str("in.tif");
  WriteFixture(in, {"rgba16", "tif", "", TypeDesc::UINT16, 4, false, "zip"});
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.compression + " to ." + c.extension);
    std::string format;
    ASSERT_EQ(Module().outputFormat("out." + c.extension, &format).kind,
              imageio::ImageOutcome::Kind::Done);
    imageio::ImageJob job;
    job.in = in;
    job.out = dir.Str("out." + c.extension);
    job.format = format;
    job.maxPixels = uint64_t{1} << 30;
    job.compression = imageio::WriterCompression(format, c.compression);
    const imageio::ImageOutcome outcome = Module().render(job);
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    auto written = OIIO::ImageInput::open(job.out);
    ASSERT_TRUE(written) << OIIO::geterror();
    EXPECT_EQ(written->spec().get_string_attribute("compression"), c.readsBack);
  }
  // The library's run-length coded 16-bit IFF swaps the bytes of its alphas: refused before
  // any work for this 16-bit fixture.
  imageio::ImageJob sixteen;
  sixteen.in = in;
  sixteen.out = dir.Str("rle.iff");
  sixteen.format = "iff";
  sixteen.maxPixels = uint64_t{1} << 30;
  sixteen.compression = "rle";
  const imageio::ImageOutcome rle = Module().render(sixteen);
  EXPECT_EQ(rle.kind, imageio::ImageOutcome::Kind::Usage);
  EXPECT_NE(rle.message.find("not a compression 16-bit IFF files keep their values in"),
            std::string::npos)
      << rle.message;
  EXPECT_FALSE(std::filesystem::exists(sixteen.out));
  const std::pair<std::string, std::string> refused[] = {
      {"exr", "dwa"},   {"exr", "bogus"}, {"exr", "zip:99"}, {"exr", "zip:0"},
      {"exr", "piz:3"}, {"exr", "dwaa:"}, {"tif", "jpeg"},   {"tif", "zip:x"},
      {"tga", "zip"},   {"rla", "none"},  {"jp2", "none"},
  };
  for (const auto& [extension, compression] : refused) {
    SCOPED_TRACE(compression + " to ." + extension);
    std::string format;
    ASSERT_EQ(Module().outputFormat("out." + extension, &format).kind,
              imageio::ImageOutcome::Kind::Done);
    EXPECT_THROW(imageio::WriterCompression(format, compression), spallow::UsageError);
  }
  // The tool's own PNG and WebP writers check their names themselves.
  for (const std::string& extension : WriterExtensions()) {
    std::string format;
    ASSERT_EQ(Module().outputFormat("out." + extension, &format).kind,
              imageio::ImageOutcome::Kind::Done);
    if (format == "png" || format == "webp") continue;
    SCOPED_TRACE(format);
    try {
      imageio::WriterCompression(format, "bogus");
      ADD_FAILURE() << "bogus accepted";
    } catch (const spallow::UsageError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("no compression names are known"), std::string::npos) << message;
      EXPECT_TRUE(message.find("accepted: ") != std::string::npos ||
                  message.find("written one way only") != std::string::npos)
          << message;
    }
  }
  try {
    imageio::WriterCompression("openexr", "dwa");
  } catch (const spallow::UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--compression: \"dwa\" is not a compression OpenEXR files take; accepted: none, "
              "rle, zip, zip:1 to zip:9, zips, zips:1 to zips:9, piz, pxr24, b44, b44a, dwaa, "
              "dwaa:N (N from 1), dwab, dwab:N (N from 1)");
  }
  EXPECT_EQ(imageio::WriterCompression("tiff", "ZIP:05"), "zip:5");
  EXPECT_EQ(imageio::WriterCompression("tiff", ""), "");
}

// An input's lossy compression is kept only where --compression names it: unasked, OUT gets the
// writer's default and the input's values (a DWAA OpenEXR's colour changed, kept). PXR24 keeps
// half exactly, and stays.
TEST(WriterCompression, LossyOnlyWhenNamed) {
  struct Case {
    TypeDesc type;
    std::string stored, given, readsBack;
  };
  const Case cases[] = {
      {TypeDesc::FLOAT, "dwaa:45", "", "zip"},
      {TypeDesc::HALF, "dwab", "", "zip"},
      {TypeDesc::HALF, "b44", "", "zip"},
      {TypeDesc::HALF, "b44a", "", "zip"},
      {TypeDesc::FLOAT, "pxr24", "", "zip"},
      {TypeDesc::HALF, "pxr24", "", "pxr24"},
      {TypeDesc::FLOAT, "dwaa:45", "dwaa:45", "dwaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.c_str()) + " " + c.stored + ", given \"" + c.given + "\"");
    ScratchFolder dir;
    const std::string in = dir.Str("in.exr");
    WriteFixture(in, {"lossy", "exr", "exr", c.type, 4, true, c.stored});
    imageio::ImageJob job;
    job.in = in;
    job.out = dir.Str("out.exr");
    job.format = "openexr";
    job.maxPixels = uint64_t{1} << 30;
    job.compression = c.given;
    const imageio::ImageOutcome outcome = Module().render(job);
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    auto written = OIIO::ImageInput::open(job.out);
    ASSERT_TRUE(written) << OIIO::geterror();
    EXPECT_EQ(written->spec().get_string_attribute("compression"), c.readsBack);
    if (c.given.empty()) {
      EXPECT_TRUE(StoredPixels(job.out) == StoredPixels(in)) << "the values changed";
    }
  }
}

// DPX rows followed by padding: read whole or in bands and written as DPX, they give what the same
// rows without padding give (the writer, given the input's padding, stored a fraction of them).
TEST(ImageStream, DpxRowPaddingIsTheInputsOwn) {
  ScratchFolder dir;
  struct Depth {
    TypeDesc type;
    int bits;
  };
  for (const Depth& depth :
       {Depth{TypeDesc::UINT8, 8}, Depth{TypeDesc::UINT16, 10}, Depth{TypeDesc::UINT16, 16}}) {
    const std::string plain = dir.Str("plain.dpx"), padded = dir.Str("padded.dpx");
    if (depth.bits == 10) {
      testing::WriteTenBitDpx(plain, 64, kHeight);  // rows that end in a partly filled word
    } else {
      WriteFixture(plain, {"dpx", "dpx", "dpx", depth.type, 4, false, ""});
    }
    // 10-bit samples as the file stores them: the library's reader misreads such rows.
    const auto written = [&](const std::string& path) {
      if (depth.bits != 10) return StoredPixels(path);
      const std::vector<uint16_t> values = testing::DecodedDpx(path);
      const auto* bytes = reinterpret_cast<const std::byte*>(values.data());
      return std::vector<std::byte>(bytes, bytes + 2 * values.size());
    };
    ASSERT_EQ(Render(plain, dir.Str("expected.dpx"), "dpx", Animated(), UINT64_MAX, 0).kind,
              imageio::ImageOutcome::Kind::Done);
    const std::vector<std::byte> expected = written(dir.Str("expected.dpx"));
    ASSERT_FALSE(expected.empty());
    for (uint32_t padding = 2; padding <= 8; ++padding) {
      std::filesystem::copy_file(plain, padded, std::filesystem::copy_options::overwrite_existing);
      testing::AddRowPadding(padded, padding);
      for (const uint64_t streamFrom : {UINT64_MAX, uint64_t{0}}) {
        SCOPED_TRACE(::testing::Message() << depth.bits << " bits, " << padding << " bytes, "
                                          << (streamFrom == 0 ? "in bands" : "whole"));
        const std::string out = dir.Str("out.dpx");
        const imageio::ImageOutcome outcome =
            Render(padded, out, "dpx", Animated(), streamFrom, size_t{7} * 64 * 8);
        ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
        EXPECT_TRUE(written(out) == expected) << "the pixels differ";
      }
    }
  }
}

// A frame to DPX is counted as it is to TIFF, a band and a DPX row (the library's DPX writer
// held the whole image until it closed); a layout the tool leaves to that writer (12 bits a
// sample) is counted with its copy.
TEST(ImageStream, DpxOutputMemoryIsABand) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.tif");
  WriteFixture(in, kStreamCases[0]);
  imageio::ImageJob job;
  job.in = in;
  job.maxPixels = uint64_t{1} << 30;
  job.settings = Animated();
  job.streamFromPixels = 0;
  job.bandBytes = size_t{7} * kWidth * 8;
  imageio::FrameMemory tiff, dpx;
  job.format = "tiff";
  ASSERT_EQ(Module().frameMemory(job, &tiff).kind, imageio::ImageOutcome::Kind::Done);
  job.format = "dpx";
  ASSERT_EQ(Module().frameMemory(job, &dpx).kind, imageio::ImageOutcome::Kind::Done);
  EXPECT_EQ(dpx.bytes, tiff.bytes + 8 * kWidth) << dpx.what;

  OIIO::ImageSpec twelve(6, 4, 4, TypeDesc::UINT16);
  twelve.alpha_channel = 3;
  twelve.attribute("oiio:BitsPerSample", 12);
  const std::vector<uint16_t> pixels(4 * 6 * 4, 1000);
  auto out = OIIO::ImageOutput::create("dpx");
  ASSERT_TRUE(out->open(dir.Str("twelve.dpx"), twelve) &&
              out->write_image(TypeDesc::UINT16, pixels.data()) && out->close());
  job.in = dir.Str("twelve.dpx");
  ASSERT_EQ(Module().frameMemory(job, &dpx).kind, imageio::ImageOutcome::Kind::Done);
  EXPECT_NE(dpx.what.find("and the DPX writer's copy of the whole image"), std::string::npos)
      << dpx.what;
}

// A file that ends in the middle of its pixels fails after bands were written: nothing is left.
TEST(ImageStream, TruncatedInputLeavesNothing) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.tif");
  WriteFixture(in, {"tiff16_plain", "tif", "tif", TypeDesc::UINT16, 4, false, "none", 0, 1});
  std::filesystem::resize_file(in, std::filesystem::file_size(in) * 2 / 3);
  const imageio::ImageOutcome outcome = Render(in, dir.Str("out.tif"), "tiff", Animated(), 0, 1);
  EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
  EXPECT_NE(outcome.message.find("cannot read \"" + in + "\""), std::string::npos)
      << outcome.message;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "in.tif") << "left behind";
  }
}

// Every reader, its file cut short at the header, in the first strip or tile, mid-image and in the
// last band, read whole and in bands of one unit of rows: each is a failure naming the file, with
// an earlier OUT as it was and nothing left beside it. The library's TIFF, IFF and JPEG readers
// returned blank rows for what was missing; the uncut file renders both ways.
struct CutCase {
  StreamCase file;        // WriteFixture's; "webp" written by libwebp
  std::string says = "";  // beyond naming the file, where cut in its pixels
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.file.name;
}

constexpr char kTiffBlockPastTheEnd[] = "runs past the end of the file at";

const CutCase kCutCases[] = {
    {{"tiff8_none", "tif", "", TypeDesc::UINT8, 4, false, "none", 0, 4}, kTiffBlockPastTheEnd},
    {{"tiff16_lzw", "tif", "", TypeDesc::UINT16, 4, false, "lzw", 0, 4}, kTiffBlockPastTheEnd},
    {{"tiff16_zip", "tif", "", TypeDesc::UINT16, 4, true, "zip", 0, 4}, kTiffBlockPastTheEnd},
    {{"tiff_float_zip", "tif", "", TypeDesc::FLOAT, 4, false, "zip", 0, 4}, kTiffBlockPastTheEnd},
    {{"tiff16_tiled_zip", "tif", "", TypeDesc::UINT16, 4, false, "zip", 16}, kTiffBlockPastTheEnd},
    {{"tiff8_tiled_none", "tif", "", TypeDesc::UINT8, 3, false, "none", 16}, kTiffBlockPastTheEnd},
    {{"exr_half_zip", "exr", "", TypeDesc::HALF, 4, true, "zip"}},
    {{"exr_float_piz", "exr", "", TypeDesc::FLOAT, 4, true, "piz"}},
    {{"exr_half_tiled", "exr", "", TypeDesc::HALF, 4, true, "none", 16}},
    {{"png16", "png", "", TypeDesc::UINT16, 4, false, ""}},
    {{"png8", "png", "", TypeDesc::UINT8, 4, false, ""}},
    {{"dpx10", "dpx", "", TypeDesc::UINT16, 4, false, ""}},
    {{"dpx8", "dpx", "", TypeDesc::UINT8, 3, false, ""}},
    {{"tga", "tga", "", TypeDesc::UINT8, 4, false, ""}},
    {{"tga_rle", "tga", "", TypeDesc::UINT8, 4, false, "rle"}},
    {{"sgi16_rle", "sgi", "", TypeDesc::UINT16, 4, false, "rle"}},
    {{"iff8", "iff", "", TypeDesc::UINT8, 4, false, ""}},
    {{"iff16", "iff", "", TypeDesc::UINT16, 4, false, ""}},
    {{"rla", "rla", "", TypeDesc::UINT8, 4, false, ""}},
    {{"bmp", "bmp", "", TypeDesc::UINT8, 4, false, ""}},
    {{"jp2", "jp2", "", TypeDesc::UINT8, 4, false, ""}},
    {{"ico", "ico", "", TypeDesc::UINT8, 4, false, ""}},
    {{"jpeg", "jpg", "", TypeDesc::UINT8, 3, false, ""}},
    {{"webp", "webp", "", TypeDesc::UINT8, 4, false, ""}},
};

// Where the library's reader first opens a prefix of the file: the end of its header, near enough
// to place cuts in the pixels after it. Its JPEG 2000 and WebP readers open only whole files: for
// them, the first 64 bytes; for a PNG, its first IDAT chunk (the library's PNG reader leaks its
// message on a chunk cut short).
size_t HeaderEnd(const std::string& bytes, const std::string& prefixPath) {
  if (bytes.starts_with("\x89PNG")) return bytes.find("IDAT") + 4;
  size_t least = 1, most = bytes.size();
  while (least < most) {
    const size_t middle = least + (most - least) / 2;
    testing::WriteBytes(prefixPath, bytes.substr(0, middle));
    if (OIIO::ImageInput::open(prefixPath)) {
      most = middle;
    } else {
      least = middle + 1;
    }
  }
  OIIO::geterror();
  return least < bytes.size() ? least : 64;
}

// Bands of 4 to 16 rows by the channels' size: three or more, fewer than rows (and cheaper).
constexpr size_t kCutBandBytes = size_t{4} * kWidth * 16;

class CutInputTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutInputTest, EveryCutIsAFailureWholeAndInBands) {
  const CutCase& c = GetParam();
  ScratchFolder dir;
  // OpenEXR holds tiles of any size (the IFF reader gives its image as one tile).
  const std::string in = dir.Str("in." + c.file.in), out = dir.Str("out.exr");
  if (c.file.in == "webp") {
    const testing::Rgba image = testing::Pattern(kWidth, kHeight);
    testing::WriteBytes(in, testing::EncodeWebp({kWidth, kHeight, image.pixels}));
  } else {
    WriteFixture(in, c.file);
  }
  const std::string bytes = testing::ReadBytes(in);
  for (const uint64_t streamFrom : {UINT64_MAX, uint64_t{0}}) {
    std::filesystem::remove(out);
    const imageio::ImageOutcome outcome =
        Render(in, out, "openexr", Animated(), streamFrom, kCutBandBytes);
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    EXPECT_EQ(outcome.bands > 0, streamFrom == 0 && c.file.in != "webp");  // IFF: one tile
  }
  const size_t header = HeaderEnd(bytes, dir.Str("prefix." + c.file.in));
  ASSERT_LT(header, bytes.size());
  const size_t pixels = bytes.size() - header;
  const std::pair<const char*, size_t> cuts[] = {{"header", std::min<size_t>(16, header - 1)},
                                                 {"first block", header + pixels / 20},
                                                 {"mid-image", header + pixels / 2},
                                                 {"last band", header + pixels * 19 / 20}};
  for (const auto& [where, size] : cuts) {
    testing::WriteBytes(in, bytes.substr(0, size));
    for (const uint64_t streamFrom : {UINT64_MAX, uint64_t{0}}) {
      SCOPED_TRACE(::testing::Message()
                   << "cut in the " << where << " at " << size << " of " << bytes.size()
                   << " bytes, " << (streamFrom == 0 ? "in bands" : "whole"));
      testing::WriteBytes(out, "an earlier output");
      const imageio::ImageOutcome outcome =
          Render(in, out, "openexr", Animated(), streamFrom, kCutBandBytes);
      EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
      EXPECT_TRUE(outcome.message.starts_with("cannot read \"" + in + "\": ")) << outcome.message;
      if (size > header && !c.says.empty()) {
        EXPECT_NE(outcome.message.find(c.says), std::string::npos) << outcome.message;
      }
      EXPECT_TRUE(testing::ReadBytes(out) == "an earlier output") << "OUT was replaced";
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "out.exr" || name.starts_with("in.") || name.starts_with("prefix."))
            << name << " left behind";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, CutInputTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& test) { return test.param.file.name; });

// libpng's default limit is a million pixels a row, which the library's PNG reader keeps; ours
// reads such a file and hands its pixels over, so it renders to every format.
TEST(WidePng, RendersToOtherFormats) {
  ScratchFolder dir;
  constexpr int32_t kWide = 1000001;
  const testing::Rgba image = testing::Pattern(kWide, 2);
  const std::vector<imageio::AncillaryChunk> chunks = {
      {"tEXt", {'D', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0, 'w'}}};
  const std::vector<uint8_t> png = imageio::EncodePng(
      imageio::PngRows{image.pixels.data(), 4 * kWide, kWide, 2, 4, 8}, chunks, {});
  testing::WriteBytes(dir / "wide.png",
                      std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  const testing::Rgba expected = testing::ModuleRender(
      {.noise = 2, .currentAmount = 40, .originalAlpha = 1, .seedPhase = 3 * 65536}, image);
  for (const std::string extension : {"tif", "exr"}) {
    SCOPED_TRACE(extension);
    const std::string out = dir.Str("out." + extension);
    const testing::RunResult run =
        testing::RunSpallow({"render", dir.Str("wide.png"), out, "--amount", "40",
                             "--original-alpha", "add", "--noise", "squared", "--seed", "3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto file = OIIO::ImageInput::open(out, &config);
    ASSERT_TRUE(file) << OIIO::geterror();
    const OIIO::ImageSpec& spec = file->spec();
    ASSERT_EQ(spec.width, kWide);
    ASSERT_EQ(spec.height, 2);
    ASSERT_EQ(spec.nchannels, 4);
    EXPECT_EQ(spec.get_string_attribute("ImageDescription"), "w") << "the metadata was lost";
    std::vector<float> pixels(4 * size_t{kWide} * 2);
    ASSERT_TRUE(file->read_image(0, 0, 0, 4, TypeDesc::FLOAT, pixels.data()));
    for (size_t p = 0; p < pixels.size() / 4; ++p) {
      const uint8_t* want = &expected.pixels[4 * p];
      // OpenEXR holds associated colour: exact where the alpha is opaque.
      for (size_t ch = extension == "exr" && want[3] != 255 ? 3 : 0; ch < 4; ++ch) {
        ASSERT_EQ(deep_alpha::EightBit(pixels[4 * p + ch]), want[ch])
            << "pixel " << p << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace spallow
