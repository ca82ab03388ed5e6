// WebP through the spallow program, beyond the format table: other formats into WebP's 8-bit
// straight RGBA, what a WebP cannot be or hold refused before anything is written, metadata
// carried in and out, and outputs that are not files.
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "render/deep_alpha.h"
#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/png_fixture.h"
#include "tests/webp_fixture.h"

namespace spallow {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

constexpr int kWidth = 40;
constexpr int kHeight = 24;
const std::vector<std::string> kEffect = {"--amount",         "40",  "--seed", "7",
                                          "--original-alpha", "add", "-q"};
const testing::HostValues kHost = {
    .noise = 1, .currentAmount = 40, .originalAlpha = 1, .seedPhase = 7 * 65536};

uint16_t Value(size_t p, size_t c) {
  const uint32_t h = (static_cast<uint32_t>(p) * 2654435761u) ^ (static_cast<uint32_t>(c) * 40503u);
  return static_cast<uint16_t>(h >> 12);
}

// A file the library writes, of any channels and type; what a WebP stores for each pixel, by the
// rules the tool gives (alpha through the effect, the nearest 8-bit value of every channel).
struct SourceCase {
  std::string name, extension;
  TypeDesc type;
  std::vector<std::string> channels;
};

const SourceCase kSourceCases[] = {
    {"rgba16_png", "png", TypeDesc::UINT16, {"R", "G", "B", "A"}},
    {"rgb8_tiff", "tif", TypeDesc::UINT8, {"R", "G", "B"}},
    {"grey_alpha8_png", "png", TypeDesc::UINT8, {"Y", "A"}},
};

void PrintTo(const SourceCase& c, std::ostream* os) {
  *os << c.name;
}

class CliWebpFromTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CliWebpFromTest, EightBitStraightRgba) {
  const SourceCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.extension);
  const int channels = static_cast<int>(c.channels.size());
  OIIO::ImageSpec spec(kWidth, kHeight, channels, c.type);
  spec.channelnames = c.channels;
  spec.alpha_channel = c.channels.back() == "A" ? channels - 1 : -1;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const size_t pixels = kWidth * kHeight;
  std::vector<uint16_t> values(pixels * static_cast<size_t>(channels));
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = Value(i / static_cast<size_t>(channels), i % static_cast<size_t>(channels));
    if (c.type == TypeDesc::UINT8) values[i] >>= 8;
  }
  std::vector<uint8_t> narrow(values.begin(), values.end());
  {
    auto out = OIIO::ImageOutput::create(in);
    ASSERT_TRUE(out && out->open(in, spec)) << OIIO::geterror();
    ASSERT_TRUE(c.type == TypeDesc::UINT8 ? out->write_image(TypeDesc::UINT8, narrow.data())
                                          : out->write_image(TypeDesc::UINT16, values.data()))
        << out->geterror();
  }
  const std::string result = dir.Str("out.webp");
  const testing::RunResult run = RunSpallow(testing::Concat({"render", in, result}, kEffect));
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const auto eightBit = [&](size_t i) {
    return c.type == TypeDesc::UINT8 ? static_cast<uint8_t>(values[i])
                                     : deep_alpha::EightBit(uint32_t{values[i]}, 65535u);
  };
  testing::Rgba expected{kWidth, kHeight, std::vector<uint8_t>(4 * pixels)};
  for (size_t p = 0; p < pixels; ++p) {
    const size_t first = p * static_cast<size_t>(channels);
    const bool grey = channels < 3;
    for (size_t ch = 0; ch < 3; ++ch)
      expected.pixels[4 * p + ch] = eightBit(first + (grey ? 0 : ch));
    expected.pixels[4 * p + 3] =
        spec.alpha_channel < 0 ? 255 : eightBit(first + static_cast<size_t>(spec.alpha_channel));
  }
  expected = testing::ModuleRender(kHost, expected);
  const testing::WebpImage written = testing::ReadWebp(result);
  ASSERT_EQ(written.width, kWidth);
  ASSERT_EQ(written.height, kHeight);
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t ch = 0; ch < 4; ++ch) {
      ASSERT_EQ(written.rgba[4 * p + ch], expected.pixels[4 * p + ch])
          << "pixel " << p << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, CliWebpFromTest, ::testing::ValuesIn(kSourceCases),
                         [](const auto& test) { return test.param.name; });

testing::WebpImage Fixture(int width, int height) {
  const testing::Rgba pattern = testing::Pattern(width, height);
  return {width, height, pattern.pixels};
}

// What a WebP cannot be or hold is refused, saying what would be accepted, with nothing written.
TEST(CliWebpRefusals, NothingWritten) {
  ScratchFolder dir;
  testing::WebpImage second = Fixture(16, 8);
  for (uint8_t& byte : second.rgba) byte = static_cast<uint8_t>(255 - byte);
  testing::WriteBytes(dir.Str("animated.webp"),
                      testing::EncodeAnimatedWebp({Fixture(16, 8), second}));
  testing::WriteBytes(dir.Str("still.webp"), testing::EncodeWebp(Fixture(16, 8)));
  ASSERT_TRUE(testing::WritePng(dir / "wide.png", testing::Pattern(16384, 1)));
  struct Case {
    std::string in, out;
    std::vector<std::string> options;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"animated.webp", "out.png", {}, 1, "an animated WebP (2 frames)"},
      {"wide.png", "out.webp", {}, 2, "a WebP holds at most 16383 x 16383 pixels"},
      // Named before the pixel limit, which raising would not help.
      {"wide.png", "out.webp", {"--max-pixels", "100"}, 2, "a WebP holds at most 16383"},
      {"still.webp", "out.webp", {"--compression", "lossy"}, 2, "accepted: lossless, lossless:0"},
      {"still.webp", "out.webp", {"--compression", "lossless:10"}, 2, "WebP is written lossless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    const testing::RunResult run = RunSpallow(
        testing::Concat({"render", dir.Str(c.in), dir.Str(c.out), "--amount", "30"}, c.options));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / c.out));
  }
}

// A stand-in profile: a header the size it claims, with the signature where readers look for it.
std::string Profile() {
  std::string icc(160, '\0');
  icc[3] = static_cast<char>(icc.size());
  icc.replace(36, 4, "acsp");
  icc.replace(128, 13, "spallow test.");
  return icc;
}

void TagExif(OIIO::ImageSpec& spec) {
  spec.attribute("Make", "Spallow test camera");
  spec.attribute("ExposureTime", 0.004f);
}

const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>plate 12</dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// The ICC profile and EXIF tags, into WebP from a JPEG (the library's TIFF writer drops EXIF's
// own tags), out of it into a TIFF, and from one WebP to the next as stored (XMP too).
TEST(CliWebpMetadata, IccAndExifReadBack) {
  ScratchFolder dir;
  {
    OIIO::ImageSpec spec(16, 8, 3, TypeDesc::UINT8);
    const std::string icc = Profile();
    spec.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(icc.size())),
                   icc.data());
    TagExif(spec);
    auto out = OIIO::ImageOutput::create("jpg");
    ASSERT_TRUE(out && out->open(dir.Str("tagged.jpg"), spec)) << OIIO::geterror();
    const std::vector<uint8_t> grey(16 * 8 * 3, 100);
    ASSERT_TRUE(out->write_image(TypeDesc::UINT8, grey.data()));
  }
  {
    OIIO::ImageSpec tags;
    TagExif(tags);
    std::vector<char> exif;
    OIIO::encode_exif(tags, exif);
    testing::WriteBytes(dir.Str("tagged.webp"),
                        testing::WithChunks(testing::EncodeWebp(Fixture(16, 8)),
                                            {{"ICCP", Profile()},
                                             {"EXIF", std::string(exif.begin(), exif.end())},
                                             {"XMP ", kXmp}}));
  }
  for (const auto& [in, out] : {std::pair<std::string, std::string>{"tagged.jpg", "a.webp"},
                                {"tagged.webp", "b.webp"},
                                {"tagged.webp", "c.tif"}}) {
    SCOPED_TRACE(in + " to " + out);
    const testing::RunResult run =
        RunSpallow({"render", dir.Str(in), dir.Str(out), "--amount", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    OIIO::ImageSpec read;
    std::string icc;
    if (out.ends_with(".webp")) {
      const auto chunks = testing::WebpChunks(testing::ReadBytes(dir / out));
      ASSERT_TRUE(chunks.contains("EXIF"));
      icc = chunks.contains("ICCP") ? chunks.at("ICCP") : "";
      OIIO::decode_exif(chunks.at("EXIF"), read);
      if (in.ends_with(".webp")) {
        EXPECT_EQ(chunks, testing::WebpChunks(testing::ReadBytes(dir / in)));
        EXPECT_EQ(chunks.at("XMP "), kXmp);
      }
    } else {
      auto file = OIIO::ImageInput::open(dir.Str(out));
      ASSERT_TRUE(file) << OIIO::geterror();
      read = file->spec();
      if (const OIIO::ParamValue* profile = read.find_attribute("ICCProfile")) {
        icc.assign(static_cast<const char*>(profile->data()),
                   static_cast<size_t>(profile->datasize()));
      }
    }
    EXPECT_EQ(icc, Profile());
    EXPECT_EQ(read.get_string_attribute("Make"), "Spallow test camera");
    EXPECT_EQ(read.get_float_attribute("ExposureTime"), 0.004f);
  }
}

// Some writers leave the VP8X header's flags clear for the chunks they add; the chunks are still
// the file's, to WebP (flagged there) and to other formats alike.
TEST(CliWebpMetadata, ChunksTheHeaderDoesNotFlag) {
  ScratchFolder dir;
  std::string file = testing::WithChunks(testing::EncodeWebp(Fixture(16, 8)),
                                         {{"ICCP", Profile()}, {"XMP ", kXmp}});
  ASSERT_EQ(file.substr(12, 4), "VP8X");
  file[20] = static_cast<char>(file[20] & ~0x24);  // the ICC and XMP flags
  ASSERT_TRUE(testing::WebpChunks(file).empty()) << "libwebpmux took the unflagged file";
  testing::WriteBytes(dir.Str("unflagged.webp"), file);
  for (const std::string out : {"out.webp", "out.tif"}) {
    SCOPED_TRACE(out);
    const testing::RunResult run =
        RunSpallow({"render", dir.Str("unflagged.webp"), dir.Str(out), "--amount", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (out.ends_with(".webp")) {
      const auto chunks = testing::WebpChunks(testing::ReadBytes(dir / out));
      EXPECT_EQ(chunks, (std::map<std::string, std::string>{{"ICCP", Profile()}, {"XMP ", kXmp}}));
      continue;
    }
    auto read = OIIO::ImageInput::open(dir.Str(out));
    ASSERT_TRUE(read) << OIIO::geterror();
    const OIIO::ParamValue* profile = read->spec().find_attribute("ICCProfile");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(profile->data()),
                          static_cast<size_t>(profile->datasize())),
              Profile());
  }
}

// in.webp, and plain.webp: what rendering it to a plain new file gives.
class CliWebpOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteBytes(dir_.Str("in.webp"), testing::EncodeWebp(Fixture(64, 48)));
    const testing::RunResult run = Render("plain.webp");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expected_ = testing::ReadBytes(dir_ / "plain.webp");
  }

  testing::RunResult Render(const std::string& out, testing::RunOptions options = {}) {
    options.folder = dir_.path();
    return RunSpallow(testing::Concat({"render", "in.webp", out}, kEffect), options);
  }

  ScratchFolder dir_;
  std::string expected_;
};

// Not a file: a FIFO and standard output get the bytes a file gets, straight through; a write
// that fails leaves no file.
TEST_F(CliWebpOutputTest, StreamsAndFailedWrites) {
  ASSERT_EQ(mkfifo(dir_.Str("pipe.webp").c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = testing::ReadBytes(dir_ / "pipe.webp"); });
  testing::RunResult run = Render("pipe.webp");
  reader.join();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(received, expected_);
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.webp"));

  fs::create_symlink("/proc/self/fd/1", dir_ / "stdout.webp");
  run = Render("stdout.webp");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, expected_);

  run = Render("full.webp", {.fileSizeLimit = 100});
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.webp", "pipe.webp", "plain.webp", "stdout.webp"}));
}

// WebP to WebP is the tool's own work, as 8-bit PNG to PNG is: a copy of the program with no
// image-file module beside it renders the same file.
TEST_F(CliWebpOutputTest, WebpToWebpNeedsNoModule) {
  fs::copy_file(SPALLOW_CLI_PATH, dir_ / "spallow");
  std::string command = "cd '" + dir_.path().string() + "' && ./spallow render in.webp alone.webp";
  for (const std::string& word : kEffect) command += " " + word;
  ASSERT_EQ(std::system((command + " 2>err.txt").c_str()), 0)
      << testing::ReadBytes(dir_ / "err.txt");
  EXPECT_EQ(testing::ReadBytes(dir_ / "alone.webp"), expected_);
}

}  // namespace
}  // namespace spallow
