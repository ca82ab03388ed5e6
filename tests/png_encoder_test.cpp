// The PNG encoder: files that libpng, ffmpeg and OpenImageIO read back to exactly the samples
// written, without a warning, on one thread (one libdeflate stream) and in segments deflated in
// parallel.
#include "imageio/png_encoder.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/apply_effect.h"
#include "render/amount.h"
#include "tools/test_image.h"

namespace spallow::imageio {
namespace {

// Samples as the encoder takes them: bytes, or uint16_t in the machine's order for 16 bits.
struct Samples {
  int32_t width = 0, height = 0;
  int channels = 4, bitDepth = 8;
  std::vector<uint8_t> bytes;

  // Bytes of one row without padding: 13 pixels of 3 channels at 16 bits make 13 * 3 * 2 = 78.
  // Depths below 8 would give zero, so samples here take whole bytes.
  ptrdiff_t rowBytes() const { return ptrdiff_t{width} * channels * (bitDepth / 8); }
  // A view, not a copy: the Samples must outlive the rows and keep its bytes in place while they
  // are used.
  PngRows Rows() const { return {bytes.data(), rowBytes(), width, height, channels, bitDepth}; }
  // Size, channels and depth count as well as the bytes, so a file that comes back as another
  // colour type fails even when its bytes agree.
  bool operator==(const Samples&) const = default;
};

// Smooth ramps with noise on top and runs of repeats, so every filter wins on some row and the
// deflater finds both matches and literals. A fixed seed: the same image on every run.
Samples Image(int32_t width, int32_t height, int channels = 4, int bitDepth = 8) {
  Samples s{width, height, channels, bitDepth, {}};
  s.bytes.resize(static_cast<size_t>(s.rowBytes()) * static_cast<size_t>(height));
  uint32_t state = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < static_cast<size_t>(s.rowBytes()); ++i) {
      // The generator steps once for every byte, also where the noise goes unused, so a byte's
      // noise depends only on how many bytes come before it.
      state = state * 1664525u + 1013904223u;
      const auto ramp = static_cast<uint32_t>(3 * y + static_cast<int32_t>(i / 4));
      // The pixel's column: i counts bytes, and a pixel of 4 channels at 16 bits takes 4 * 16 / 8
      // = 8 of them.
      const auto x = static_cast<uint32_t>(i) / static_cast<uint32_t>(channels * bitDepth / 8);
      // The later assignments win over this one. Row 2 is all 7 except every fourth byte, which is
      // noise; row 7 is the same, but row 12, also 2 modulo 5, is a plane because 12 % 7 is 5.
      // Elsewhere state >> 29 adds 0 to 7 to the ramp.
      uint32_t value = y % 5 == 2 ? 7 : (y % 3 == 0 ? ramp : ramp + (state >> 29));
      if (i % 4 == 3) value = state >> 24;
      // Rows of a tilted plane with a little noise, where Paeth's prediction wins and its
      // neighbours left and above often tie at different values.
      if (y % 7 >= 4) value = 4 * x - 4 * static_cast<uint32_t>(y) + (state >> 30);
      // The cast keeps the low byte, so unsigned values that wrapped below zero are still usable:
      // at x = 1, y = 4 the plane is 4 - 16 = -12, stored as 244 plus noise of 0 to 3.
      s.bytes[static_cast<size_t>(y) * static_cast<size_t>(s.rowBytes()) + i] =
          static_cast<uint8_t>(value);
    }
  }
  return s;
}

struct Decoded {
  Samples samples;
  std::vector<std::string> warnings;
  std::vector<std::string> texts;  // keyword=text of each tEXt
  double gamma = 0;
};

// What the libpng callbacks share: the error and warning callbacks reach it through the error
// pointer, the read callback through the io pointer. It has to live until the read struct is
// destroyed.
struct ReadState {
  const std::vector<uint8_t>* file;
  size_t at;
  Decoded* decoded;
  std::string error;
};

// libpng's own reader, every warning kept; 16-bit samples come back in the machine's order.
bool ReadWithLibpng(const std::vector<uint8_t>& file, Decoded* decoded, std::string* error) {
  ReadState state{&file, 0, decoded, {}};
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &state,
      [](png_structp p, png_const_charp message) {
        // The message is copied before the jump. libpng requires that an error callback does not
        // return, so control goes back to the setjmp below, which then yields non-zero and takes
        // the failure branch.
        static_cast<ReadState*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      [](png_structp p, png_const_charp message) {
        static_cast<ReadState*>(png_get_error_ptr(p))->decoded->warnings.emplace_back(message);
      });
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  // Set before the first read call, because any error from there on jumps here. The direct call
  // returns zero and goes on with the reading.
  if (setjmp(png_jmpbuf(png))) {
    *error = state.error;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, [](png_structp p, png_bytep data, size_t size) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(p));
    // libpng asks for an exact number of bytes and has no other way to learn of a short read; a
    // file cut off ends here as an error instead of a copy past the buffer.
    if (s->at + size > s->file->size()) png_error(p, "read past the end");
    std::memcpy(data, s->file->data() + s->at, size);
    s->at += size;
  });
  png_read_info(png, info);
  Samples& out = decoded->samples;
  out.width = static_cast<int32_t>(png_get_image_width(png, info));
  out.height = static_cast<int32_t>(png_get_image_height(png, info));
  out.channels = png_get_channels(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  // PNG stores 16-bit samples high byte first. The swap has to be requested before
  // png_read_update_info, which settles the transformations for the rows that follow.
  if (out.bitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_read_update_info(png, info);
  out.bytes.resize(static_cast<size_t>(out.rowBytes()) * static_cast<size_t>(out.height));
  // The row pointers point into out.bytes, so they are taken only after the resize; a later resize
  // could leave them dangling.
  for (int32_t y = 0; y < out.height; ++y) {
    rows.push_back(out.bytes.data() + static_cast<size_t>(y) * static_cast<size_t>(out.rowBytes()));
  }
  png_read_image(png, rows.data());
  // Reads on to IEND and stores chunks that follow the image data in info, so the text query below
  // also finds a tEXt written after the last IDAT.
  png_read_end(png, info);
  png_textp text = nullptr;
  const int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count; ++i) {
    decoded->texts.push_back(std::string(text[i].key) + "=" + text[i].text);
  }
  // Without a gAMA chunk the call leaves gamma at its initial 0.
  png_get_gAMA(png, info, &decoded->gamma);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Decoded Decode(const std::vector<uint8_t>& file) {
  Decoded decoded;
  std::string error;
  // A failed read is recorded but does not stop the caller, which gets whatever was decoded up to
  // the error.
  EXPECT_TRUE(ReadWithLibpng(file, &decoded, &error)) << error;
  return decoded;
}

// How the image data is deflated: in one libdeflate call, in zlib segments of a row each, or in
// one zlib segment.
struct Mode {
  const char* name;
  int threads;
  size_t segmentBytes;
  PngDeflater deflater;
  // Only the level varies within a mode; the braces follow the member order of PngEncoding.
  PngEncoding At(int level) const { return {level, threads, segmentBytes, deflater}; }
};
constexpr Mode kModes[] = {
    {"Libdeflate", 1, 0, PngDeflater::Fastest},
    {"SegmentPerRow", 3, 1, PngDeflater::ZlibSegments},
    {"OneSegment", 3, size_t{1} << 40, PngDeflater::ZlibSegments},
};

class PngEncoderModes : public ::testing::TestWithParam<Mode> {};

TEST_P(PngEncoderModes, DecodesToTheSamplesWrittenAtEveryLevelAndSize) {
  // Each level takes 140 images: widths 1 to 70 with 4 rows, so rows of 4 to 280 bytes, and
  // heights 1 to 70 at 5 pixels wide. The tilted planes start at row 4, so only the second kind
  // reaches them.
  const Mode mode = GetParam();
  for (int level = 0; level <= 9; ++level) {
    const PngEncoding encoding = mode.At(level);
    for (int n = 1; n <= 70; ++n) {
      for (const Samples& image : {Image(n, 4), Image(5, n)}) {
        const Decoded decoded = Decode(EncodePng(image.Rows(), {}, encoding));
        ASSERT_EQ(decoded.samples, image)
            << image.width << "x" << image.height << " at level " << level;
        // The message is streamed only when the assertion fails, and then the list has a first
        // element; front() is not called on an empty one.
        ASSERT_TRUE(decoded.warnings.empty()) << decoded.warnings.front();
      }
    }
  }
}

TEST_P(PngEncoderModes, EveryChannelCountAndDepth) {
  // Pixels of 1 to 8 bytes, which is also the distance back to the left neighbour that the filters
  // predict from.
  const Mode mode = GetParam();
  for (int channels = 1; channels <= 4; ++channels) {
    for (int bitDepth : {8, 16}) {
      for (int level : {0, 1, 4, 9}) {
        const Samples image = Image(13, 9, channels, bitDepth);
        const Decoded decoded = Decode(EncodePng(image.Rows(), {}, mode.At(level)));
        EXPECT_EQ(decoded.samples, image)
            << channels << " channels, " << bitDepth << " bits, level " << level;
      }
    }
  }
}

// Rows are read through rowBytes: padding between them, and rows bottom-up, stay out of the file.
TEST_P(PngEncoderModes, RowsApartAndBottomUp) {
  const Mode mode = GetParam();
  const Samples image = Image(11, 7);
  const auto rowBytes = static_cast<size_t>(image.rowBytes());
  // A row is 44 bytes. In padded the rows start 132 bytes apart with 88 bytes of 0xEE between
  // them; in flipped, row y lies at 44 * (6 - y), the last row first in memory.
  std::vector<uint8_t> padded(3 * rowBytes * 7, 0xEE), flipped(image.bytes.size());
  for (size_t y = 0; y < 7; ++y) {
    std::memcpy(padded.data() + 3 * rowBytes * y, image.bytes.data() + rowBytes * y, rowBytes);
    std::memcpy(flipped.data() + rowBytes * (6 - y), image.bytes.data() + rowBytes * y, rowBytes);
  }
  const PngEncoding encoding = mode.At(6);
  const PngRows apart{padded.data(), 3 * image.rowBytes(), 11, 7, 4, 8};
  EXPECT_EQ(Decode(EncodePng(apart, {}, encoding)).samples, image);
  // With a negative rowBytes, pixels must point at the top row, here the last in memory: row 0 is
  // at offset 264 and row 6, after six steps of -44, at offset 0.
  const PngRows bottomUp{flipped.data() + rowBytes * 6, -image.rowBytes(), 11, 7, 4, 8};
  EXPECT_EQ(Decode(EncodePng(bottomUp, {}, encoding)).samples, image);
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Deflate, PngEncoderModes, ::testing::ValuesIn(kModes),
                         [](const auto& param) { return std::string(param.param.name); });

// The default segments keep the file within 1 % of one zlib stream at the same level, on a frame
// of the kind the tool writes: smooth colour under noisy alpha.
TEST(PngEncoder, SegmentsCostUnderOnePercent) {
  RgbaImage frame = cli::TestImage(1920, 270);
  NoiseSettings noise;
  noise.noise = 2;
  noise.amount = AmountFromCurrent(40.0);
  ApplyInPlace(noise, AlphaPosition::Last, frame.View());
  const PngRows rows{frame.pixels.data(), frame.rowBytes(), frame.width, frame.height, 4, 8};
  // Guards the comparison below: with a single segment both sizes would be alike and the limit
  // would hold without testing anything.
  ASSERT_GT(frame.pixels.size(), 4 * kDefaultSegmentBytes);  // several segments
  for (int level : {1, 6, 9}) {
    // Only the segment size changes between the two calls. Zero selects the default size, and 2^40
    // bytes is far more than the frame's 2,073,600, so it gives one stream.
    const auto size = [&](size_t segmentBytes) {
      return static_cast<double>(
          EncodePng(rows, {}, {level, 4, segmentBytes, PngDeflater::ZlibSegments}).size());
    };
    EXPECT_LT(size(0), 1.01 * size(size_t{1} << 40)) << "level " << level;
  }
}

TEST(PngEncoder, AncillaryChunksGoBeforeOrAfterTheImageData) {
  const Samples image = Image(9, 9);
  // gAMA holds the gamma times 100000 in four bytes, high byte first: 0xB18F is 45455, read back
  // as 0.45455. The zero byte in a tEXt separates keyword from text.
  const AncillaryChunk chunks[] = {
      {"gAMA", {0x00, 0x00, 0xB1, 0x8F}},  // 1 / 2.2
      {"tEXt", {'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', 0, 's', 'p', 'a', 'l', 'l', 'o', 'w'}},
      {"tEXt", {'A', 'f', 't', 'e', 'r', 0, 'y', 'e', 's'}, true},
  };
  const std::vector<uint8_t> file =
      EncodePng(image.Rows(), chunks, {1, 3, 1, PngDeflater::ZlibSegments});
  const Decoded decoded = Decode(file);
  EXPECT_EQ(decoded.samples, image);
  EXPECT_TRUE(decoded.warnings.empty());
  EXPECT_NEAR(decoded.gamma, 0.45455, 1e-5);
  EXPECT_EQ(decoded.texts, (std::vector<std::string>{"Software=spallow", "After=yes"}));
  const std::string bytes(file.begin(), file.end());
  // The chunk type stands directly before its data, so type and keyword together tell the two tEXt
  // chunks apart. The image data spans several IDAT chunks: find gives the first, rfind the last.
  EXPECT_LT(bytes.find("gAMA"), bytes.find("IDAT"));
  EXPECT_LT(bytes.find("tEXtSoftware"), bytes.find("IDAT"));
  EXPECT_GT(bytes.find("tEXtAfter"), bytes.rfind("IDAT"));
  EXPECT_LT(bytes.find("tEXtAfter"), bytes.find("IEND"));
}

TEST(PngEncoder, RefusesWhatItCannotWriteAndSaysWhatItTakes) {
  const Samples image = Image(4, 4);
  const PngRows good = image.Rows();
  // Each case starts from a fresh copy of the valid rows, so the one field it changes is the only
  // reason for the refusal.
  const auto with = [&](auto change) {
    PngRows rows = good;
    change(rows);
    return rows;
  };
  struct Case {
    PngRows rows;
    std::vector<AncillaryChunk> chunks;
    int level;
    const char* says;
  };
  // Rows of 4 pixels in 4 channels need 16 bytes, so a rowBytes of 15 would make them overlap. Of
  // the chunk types, IDAT is critical by its capital first letter, tEX is one letter short and
  // t3Xt has a digit.
  const Case cases[] = {
      {with([](PngRows& r) { r.width = 0; }), {}, 1, "width and height must be at least 1"},
      {with([](PngRows& r) { r.height = -2; }), {}, 1, "width and height must be at least 1"},
      {with([](PngRows& r) { r.channels = 5; }), {}, 1, "accepted are 1 (grey)"},
      {with([](PngRows& r) { r.bitDepth = 4; }), {}, 1, "accepted are 8 and 16"},
      {with([](PngRows& r) { r.pixels = nullptr; }), {}, 1, "no pixels"},
      {with([](PngRows& r) { r.rowBytes = 15; }), {}, 1, "a row holds 16 bytes"},
      {good, {}, 10, "accepted are 0 to 9"},
      {good, {}, -1, "accepted are 0 to 9"},
      {good, {{"IDAT", {}}}, 1, "accepted are ancillary chunks"},
      {good, {{"tEX", {}}}, 1, "accepted are ancillary chunks"},
      {good, {{"t3Xt", {}}}, 1, "accepted are ancillary chunks"},
  };
  for (const Case& c : cases) {
    bool wrote = false;
    try {
      // The sink records whether it was called at all: arguments have to be checked before the
      // first byte goes out, or a caller streaming to a file would be left with part of one.
      EncodePng(c.rows, c.chunks, {c.level, 2, 0}, [&](const uint8_t*, size_t) { wrote = true; });
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_FALSE(wrote) << c.says;
  }
}

// The other readers the tool's users have: ffmpeg's decoder and OpenImageIO's.
class PngEncoderReaders : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // which TearDown deletes whole.
    folder_ = std::filesystem::temp_directory_path() /
              ("spallow-png-encoder-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path Write(const Samples& image, const PngEncoding& encoding) {
    const std::vector<uint8_t> file = EncodePng(image.Rows(), {}, encoding);
    const std::filesystem::path path = folder_ / "image.png";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before another reader opens it. Every call overwrites the same image.png; read it before
    // writing the next.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return path;
  }

  std::filesystem::path folder_;
};

TEST_P(PngEncoderReaders, FfmpegReadsTheSamplesWithoutAWord) {
  const int bitDepth = GetParam();
  for (const Mode mode : kModes) {
    const Samples image = Image(48, 31, 4, bitDepth);
    const std::filesystem::path path = Write(image, mode.At(6));
    const std::filesystem::path raw = folder_ / "image.raw", log = folder_ / "log.txt";
    // ffmpeg must be on the path. At this log level it prints only warnings and errors, which go
    // to the log, so an empty log means no complaint. The raw output has no header and is compared
    // byte for byte; rgba64le is the order of Samples on a little-endian machine.
    const std::string command = "ffmpeg -nostdin -v warning -y -i '" + path.string() +
                                "' -f rawvideo -pix_fmt " + (bitDepth == 8 ? "rgba" : "rgba64le") +
                                " '" + raw.string() + "' 2>'" + log.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream logFile(log);
    const std::string said{std::istreambuf_iterator<char>(logFile), {}};
    EXPECT_EQ(said, "") << mode.name;
    std::ifstream rawFile(raw, std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(rawFile), {}};
    EXPECT_EQ(got, image.bytes) << mode.name;
  }
}

TEST_P(PngEncoderReaders, OpenImageIOReadsTheSamplesWithoutAWord) {
  const int bitDepth = GetParam();
  for (const Mode mode : kModes) {
    const Samples image = Image(37, 23, 4, bitDepth);
    const std::filesystem::path path = Write(image, mode.At(6));
    // The stored samples, not associated with alpha.
    OIIO::ImageSpec config;
    // By default OpenImageIO multiplies the colours by alpha on reading, which would change the
    // samples and fail the comparison.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path.string(), &config);
    ASSERT_NE(input, nullptr) << OIIO::geterror();
    std::vector<uint8_t> got(image.bytes.size());
    // Subimage 0, mip level 0, channels 0 up to but not including 4. Asking for the type of the
    // stored depth avoids a conversion, and UINT16 arrives in the machine's order, as in Samples.
    ASSERT_TRUE(input->read_image(
        0, 0, 0, 4, bitDepth == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16, got.data()))
        << input->geterror();
    EXPECT_EQ(input->geterror(), "") << mode.name;
    EXPECT_EQ(got, image.bytes) << mode.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Depth, PngEncoderReaders, ::testing::Values(8, 16),
                         [](const auto& param) { return std::to_string(param.param) + "Bit"; });

}  // namespace
}  // namespace spallow::imageio
