// EXIF, IPTC and XMP from the inputs that carry them into every output that holds them, and
// embedded thumbnails dropped, since they show the image before the effect. Fixtures are a few
// hundred bytes, their metadata blocks encoded by the library itself.
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/exif.h"
#include "tests/cli_runner.h"
#include "tests/png_fixture.h"
#include "tests/webp_fixture.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

// Its document id is decoded by the library's readers; the attribute-form creator tool is not,
// and reads back only if the packet is carried as stored.
const std::string kPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "rdf:about=\"\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"spallow test\">"
    "<xmpMM:DocumentID>xmp.did:plate12</xmpMM:DocumentID></rdf:Description></rdf:RDF>"
    "</x:xmpmeta><?xpacket end=\"w\"?>";

void Tag(OIIO::ImageSpec& spec) {
  spec.attribute("Exif:LensModel", "lens 50");
  spec.attribute("IPTC:City", "Lyon");
}

std::string BigEndian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

std::string Written(const std::string& path, const OIIO::ImageSpec& spec) {
  auto out = OIIO::ImageOutput::create(path);
  EXPECT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  const std::vector<uint8_t> pixels(spec.image_bytes(), 90);
  EXPECT_TRUE(out->write_image(TypeDesc::UINT8, pixels.data())) << out->geterror();
  out->close();
  return testing::ReadBytes(path);
}

// A flattened RGB PSD as Photoshop lays one out, its metadata in image resources: EXIF (1058),
// IPTC (1028), XMP (1060) and a JPEG thumbnail (1036).
std::string Psd(const ScratchFolder& dir) {
  OIIO::ImageSpec tags;
  Tag(tags);
  std::vector<char> exif, iptc;
  OIIO::encode_exif(tags, exif);
  OIIO::encode_iptc_iim(tags, iptc);
  const std::string thumbnail = Written(dir.Str("thumbnail.jpg"), {8, 8, 3, TypeDesc::UINT8});
  std::string resources;
  const auto add = [&](uint16_t id, const std::string& data) {
    resources += "8BIM" + BigEndian(id, 2) + std::string(2, '\0') +
                 BigEndian(uint32_t(data.size()), 4) + data + std::string(data.size() % 2, '\0');
  };
  add(1058, std::string(exif.begin(), exif.end()));
  add(1028, std::string(iptc.begin(), iptc.end()));
  add(1060, kPacket);
  add(1036, BigEndian(1, 4) + BigEndian(8, 4) + BigEndian(8, 4) + BigEndian(24, 4) +
                BigEndian(192, 4) + BigEndian(uint32_t(thumbnail.size()), 4) + BigEndian(24, 2) +
                BigEndian(1, 2) + thumbnail);
  constexpr int kSide = 8;
  std::string psd = "8BPS" + BigEndian(1, 2) + std::string(6, '\0') + BigEndian(3, 2) +
                    BigEndian(kSide, 4) + BigEndian(kSide, 4) + BigEndian(8, 2) + BigEndian(3, 2);
  psd += BigEndian(0, 4) + BigEndian(uint32_t(resources.size()), 4) + resources;
  psd += BigEndian(0, 4) + BigEndian(0, 2);  // no layers; the image data raw
  for (int i = 0; i < 3 * kSide * kSide; ++i) psd += static_cast<char>(i * 7);
  return psd;
}

// The library's JPEG with EXIF and IPTC, and the XMP segment it does not write.
std::string Jpeg(const ScratchFolder& dir) {
  OIIO::ImageSpec spec(8, 8, 3, TypeDesc::UINT8);
  Tag(spec);
  const std::string jpeg = Written(dir.Str("plain.jpg"), spec);
  const std::string segment = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kPacket;
  return jpeg.substr(0, 2) + "\xFF\xE1" + BigEndian(uint32_t(segment.size() + 2), 2) + segment +
         jpeg.substr(2);
}

// The library's PNG, the packet among its text chunks as the XMP keyword.
std::string Png(const ScratchFolder& dir) {
  OIIO::ImageSpec spec(8, 8, 4, TypeDesc::UINT8);
  Tag(spec);
  spec.attribute("XML:com.adobe.xmp", kPacket);
  return Written(dir.Str("plain.png"), spec);
}

// The library's HEIF with its EXIF; the packet in a box of its own, found wherever it is stored.
// Written by oiiotool: the library's HEIF writer reads past the pixels it is given, and its
// encoder leaks, which would fail this test under the sanitizers.
std::string Heif(const ScratchFolder& dir) {
  const std::string path = dir.Str("plain.heif");
  const std::string command =
      "oiiotool --pattern constant:color=0.2,0.4,0.6 8x8 3 -d uint8 "
      "--attrib Exif:LensModel 'lens 50' -o '" +
      path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return testing::ReadBytes(path) + BigEndian(uint32_t(8 + kPacket.size()), 4) + "free" + kPacket;
}

// The chunks of a PNG file, type and data, in order.
std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[at + i]);
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
    at += 12 + length;
  }
  return chunks;
}

// The packet as the output stores it: TIFF's XMP tag, PNG's text chunk, OpenEXR's attribute,
// WebP's chunk.
std::string StoredPacket(const std::string& path) {
  if (path.ends_with(".tif")) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    uint32_t count = 0;
    void* data = nullptr;
    std::string packet;
    if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &count, &data) == 1) {
      packet.assign(static_cast<const char*>(data), count);
    }
    TIFFClose(tiff);
    return packet;
  }
  if (path.ends_with(".png")) {
    const std::string keyword = std::string("XML:com.adobe.xmp") + '\0';
    for (const auto& [type, data] : PngChunks(testing::ReadBytes(path))) {
      if (type == "tEXt" && data.starts_with(keyword)) return data.substr(keyword.size());
    }
    return {};
  }
  if (path.ends_with(".webp")) {
    const auto chunks = testing::WebpChunks(testing::ReadBytes(path));
    return chunks.contains("XMP ") ? chunks.at("XMP ") : "";
  }
  auto in = OIIO::ImageInput::open(path);
  return in ? in->spec().get_string_attribute("XML:com.adobe.xmp") : "";
}

struct Carried {
  std::string in, out;  // the fixture's name, and the output's extension
  bool iptc = true;     // HEIF and WebP hold IPTC only inside XMP
  // From standard input, its format found by its contents: a PSD with a thumbnail, which the
  // library's reader cannot open so.
  bool piped = false;
};

// What each input holds, read back from each output: EXIF, IPTC, the packet as stored (and what
// the library decodes of it), and no thumbnail.
TEST(CliMetadata, CarriedIntoEveryFormatThatHoldsIt) {
  ScratchFolder dir;
  testing::WriteBytes(dir / "in.psd", Psd(dir));
  testing::WriteBytes(dir / "in.jpg", Jpeg(dir));
  testing::WriteBytes(dir / "in.png", Png(dir));
  testing::WriteBytes(dir / "in.heif", Heif(dir));
  const Carried cases[] = {
      {"in.psd", "tif"},
      {"in.psd", "png"},
      {"in.psd", "exr"},
      {"in.psd", "webp", false},
      {"in.jpg", "tif"},
      {"in.png", "tif"},
      {"in.heif", "tif", false},
      {"in.psd.webp", "tif", false},
      {"in.psd", "png", true, true},
  };
  for (const Carried& c : cases) {
    SCOPED_TRACE(c.in + " to ." + c.out);
    const std::string out = dir.Str(c.in + (c.piped ? ".piped." : ".") + c.out);
    testing::RunOptions options;
    if (c.piped) options.input = testing::ReadBytes(dir / c.in);
    options.timeoutSeconds = 60;
    const testing::RunResult run =
        RunSpallow({"render", c.piped ? "-" : dir.Str(c.in), out, "--amount", "30", "-q"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(StoredPacket(out), kPacket);
    OIIO::ImageSpec read;
    if (c.out == "webp") {
      const auto chunks = testing::WebpChunks(testing::ReadBytes(out));
      ASSERT_TRUE(chunks.contains("EXIF"));
      OIIO::decode_exif(chunks.at("EXIF"), read);
      OIIO::decode_xmp(chunks.at("XMP "), read);
    } else {
      auto file = OIIO::ImageInput::open(out);
      ASSERT_TRUE(file) << OIIO::geterror();
      read = file->spec();
    }
    EXPECT_EQ(read.get_string_attribute("Exif:LensModel"), "lens 50");
    if (c.iptc) {
      EXPECT_EQ(read.get_string_attribute("IPTC:City"), "Lyon");
    }
    EXPECT_EQ(read.get_string_attribute("IPTC:DocumentID"), "xmp.did:plate12");
    for (const OIIO::ParamValue& attribute : read.extra_attribs) {
      EXPECT_FALSE(attribute.name().string().starts_with("thumbnail")) << attribute.name();
    }
  }
}

// The TIFF's first directory is written again to hold the packet: its pages keep their order.
TEST(CliMetadata, TiffPagesKeepTheirOrderBesideThePacket) {
  ScratchFolder dir;
  const std::string in = dir.Str("pages.tif"), out = dir.Str("out.tif");
  TIFF* tiff = TIFFOpen(in.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
  for (const auto& [width, height, channels] : {std::array{8, 8, 4}, std::array{5, 3, 1}}) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 channels == 4 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (channels == 4) {
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
      TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(kPacket.size()), kPacket.data());
    }
    std::vector<uint8_t> row(static_cast<size_t>(width * channels), 77);
    for (int y = 0; y < height; ++y) ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
  const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "30", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(StoredPacket(out), kPacket);
  auto file = OIIO::ImageInput::open(out);
  ASSERT_TRUE(file) << OIIO::geterror();
  EXPECT_EQ(file->spec().width, 8);
  ASSERT_TRUE(file->seek_subimage(1, 0));
  EXPECT_EQ(file->spec().width, 5);
  EXPECT_EQ(file->spec().height, 3);
  EXPECT_FALSE(file->seek_subimage(2, 0));
}

// A PNG's packet in a compressed international text chunk, as libpng writes one when asked.
TEST(CliMetadata, CompressedXmpChunkRead) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.png"), out = dir.Str("out.tif");
  std::FILE* file = std::fopen(in.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, 8, 8, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  text.compression = PNG_ITXT_COMPRESSION_zTXt;
  text.key = const_cast<char*>("XML:com.adobe.xmp");
  text.text = const_cast<char*>(kPacket.c_str());
  text.lang = const_cast<char*>("");
  text.lang_key = const_cast<char*>("");
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  const testing::Rgba image = testing::Pattern(8, 8);
  for (int y = 0; y < 8; ++y) png_write_row(png, image.pixels.data() + 4 * 8 * y);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "30", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(StoredPacket(out), kPacket);
}

// An EXIF block whose second directory holds a JPEG thumbnail: a camera's, in either byte order.
std::string ExifWithThumbnail(bool little) {
  const auto number = [&](uint32_t value, int bytes) {
    std::string out = BigEndian(value, bytes);
    if (little) std::reverse(out.begin(), out.end());
    return out;
  };
  const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    return number(tag, 2) + number(type, 2) + number(1, 4) +
           (type == 3 ? number(value, 2) + std::string(2, '\0') : number(value, 4));
  };
  const std::string thumbnail = "\xFF\xD8\xFF\xE0 an old picture \xFF\xD9";
  // Header 8, first directory 2 + 12 + 4 at 8, second 2 + 24 + 4 at 26, the thumbnail at 56.
  return std::string(little ? "II*\0" : "MM\0*", 4) + number(8, 4) + number(1, 2) +
         entry(0x0112, 3, 1) + number(26, 4) + number(2, 2) + entry(0x0201, 4, 56) +
         entry(0x0202, 4, static_cast<uint32_t>(thumbnail.size())) + number(0, 4) + thumbnail;
}

TEST(ExifThumbnail, UnlinkedAndZeroed) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    const std::string exif = ExifWithThumbnail(little);
    for (const std::string& marker : {std::string(), std::string("Exif\0\0", 6)}) {
      std::string block = marker + exif;
      imageio::DropExifThumbnail({reinterpret_cast<uint8_t*>(block.data()), block.size()});
      const std::string after = block.substr(marker.size());
      EXPECT_EQ(after.substr(0, 22), exif.substr(0, 22)) << "the first directory changed";
      EXPECT_EQ(after.substr(22, 4), std::string(4, '\0')) << "still leads to the thumbnail";
      EXPECT_EQ(after.substr(56), std::string(exif.size() - 56, '\0'));
    }
  }
  // Cut short inside the first directory: nothing to unlink, nothing changed.
  std::string cut = ExifWithThumbnail(true).substr(0, 20);
  const std::string before = cut;
  imageio::DropExifThumbnail({reinterpret_cast<uint8_t*>(cut.data()), cut.size()});
  EXPECT_EQ(cut, before);
}

// The chunks copied as stored (8-bit PNG to PNG, WebP to WebP) lose the EXIF thumbnail alone.
TEST(CliMetadata, ExifThumbnailDroppedFromChunksCopiedAsStored) {
  ScratchFolder dir;
  const std::string exif = ExifWithThumbnail(true);
  std::string dropped = exif;
  imageio::DropExifThumbnail({reinterpret_cast<uint8_t*>(dropped.data()), dropped.size()});
  testing::WriteBytes(
      dir / "in.webp",
      testing::WithChunks(testing::EncodeWebp({8, 8, std::vector<uint8_t>(256, 200)}),
                          {{"EXIF", exif}, {"XMP ", kPacket}}));
  ASSERT_TRUE(testing::WritePng(dir / "plain.png", testing::Pattern(8, 8)));
  const std::string png = testing::ReadBytes(dir / "plain.png");
  const std::string chunk = "eXIf" + exif;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
  testing::WriteBytes(dir / "in.png", png.substr(0, 33) + BigEndian(uint32_t(exif.size()), 4) +
                                          chunk + BigEndian(crc, 4) + png.substr(33));
  for (const std::string extension : {"webp", "png"}) {
    SCOPED_TRACE(extension);
    const std::string out = dir.Str("out." + extension);
    const testing::RunResult run =
        RunSpallow({"render", dir.Str("in." + extension), out, "--amount", "30", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string stored;
    if (extension == "webp") {
      const auto chunks = testing::WebpChunks(testing::ReadBytes(out));
      stored = chunks.contains("EXIF") ? chunks.at("EXIF") : "";
      EXPECT_EQ(chunks.contains("XMP ") ? chunks.at("XMP ") : "", kPacket);
    } else {
      for (const auto& [type, data] : PngChunks(testing::ReadBytes(out))) {
        if (type == "eXIf") stored = data;
      }
    }
    EXPECT_EQ(stored, dropped);
  }
}

}  // namespace
}  // namespace spallow
