// Layouts and depths through every writer: for each layout (grey, grey+alpha, RGB, RGBA, two
// channels, CMYK) and depth a tiny fixture is written with OpenImageIO, rendered by the image-file
// module in this process, and read back by the library: the channels OUT's format holds, the
// alpha marked where the tool put it, no depth under 8 bits, every value by the rules. And grey
// PNGs of 8 bits and fewer through the program's own PNG path, which must stay grey.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imageio/apply_effect.h"
#include "imageio/image_job.h"
#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/dds_fixture.h"
#include "tests/image_module.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::ScratchFolder;

enum class Layout { Grey, GreyAlpha, Rgb, Rgba, TwoChannels, Cmyk };

struct Fixture {
  std::string name;
  Layout layout;
  TypeDesc type;
  std::string extension;
  int bits = 0;  // oiio:BitsPerSample under 8
};

const Fixture kFixtures[] = {
    {"grey1", Layout::Grey, TypeDesc::UINT8, "tif", 1},
    {"grey2", Layout::Grey, TypeDesc::UINT8, "tif", 2},
    {"grey4", Layout::Grey, TypeDesc::UINT8, "tif", 4},
    {"grey8", Layout::Grey, TypeDesc::UINT8, "png"},
    {"grey16", Layout::Grey, TypeDesc::UINT16, "png"},
    {"grey_half", Layout::Grey, TypeDesc::HALF, "exr"},
    {"grey_float", Layout::Grey, TypeDesc::FLOAT, "tif"},
    {"grey_alpha4", Layout::GreyAlpha, TypeDesc::UINT8, "tif", 4},
    {"grey_alpha8", Layout::GreyAlpha, TypeDesc::UINT8, "tif"},
    {"grey_alpha16", Layout::GreyAlpha, TypeDesc::UINT16, "png"},
    {"grey_alpha_half", Layout::GreyAlpha, TypeDesc::HALF, "exr"},
    {"grey_alpha_float", Layout::GreyAlpha, TypeDesc::FLOAT, "tif"},
    {"rgb4", Layout::Rgb, TypeDesc::UINT8, "tif", 4},
    {"rgb8", Layout::Rgb, TypeDesc::UINT8, "tif"},
    {"rgb16", Layout::Rgb, TypeDesc::UINT16, "png"},
    {"rgb_half", Layout::Rgb, TypeDesc::HALF, "exr"},
    {"rgba2", Layout::Rgba, TypeDesc::UINT8, "tif", 2},
    {"rgba8", Layout::Rgba, TypeDesc::UINT8, "png"},
    {"rgba16", Layout::Rgba, TypeDesc::UINT16, "tif"},
    {"rgba_float", Layout::Rgba, TypeDesc::FLOAT, "exr"},
    {"two_channels8", Layout::TwoChannels, TypeDesc::UINT8, "tif"},
    {"two_channels_half", Layout::TwoChannels, TypeDesc::HALF, "exr"},
    {"cmyk8", Layout::Cmyk, TypeDesc::UINT8, "tif"},
    {"cmyk16", Layout::Cmyk, TypeDesc::UINT16, "tif"},
};

// Every writer of the format table but WebP (libwebp's, always RGBA) and its extension.
const char* const kOutputs[] = {"png", "tif", "exr", "dpx", "tga", "bmp",
                                "sgi", "rla", "iff", "jp2", "ico"};

std::string FormatOf(const std::string& extension) {
  if (extension == "tif") return "tiff";
  if (extension == "exr") return "openexr";
  if (extension == "tga") return "targa";
  if (extension == "jp2") return "jpeg2000";
  return extension;
}

constexpr int kWidth = 32;  // JPEG 2000's writer needs 32 rows and columns for its levels
constexpr int kHeight = 32;

int Channels(Layout layout) {
  switch (layout) {
    case Layout::Grey:
      return 1;
    case Layout::GreyAlpha:
    case Layout::TwoChannels:
      return 2;
    case Layout::Rgb:
      return 3;
    default:
      return 4;
  }
}

bool HasAlpha(Layout layout) {
  return layout == Layout::GreyAlpha || layout == Layout::Rgba;
}

// A value of j / levels, which every depth holds exactly and reads as 8 bits exactly: levels is
// 255, or 2^bits - 1 under 8 bits (the library widens those to 8 bits by j * 255 / levels).
float Value(int p, int c, int bits) {
  const int levels = bits != 0 ? (1 << bits) - 1 : 255;
  return static_cast<float>((p * 37 + c * 71 + 13) % (levels + 1)) / static_cast<float>(levels);
}

void WriteFixture(const std::string& path, const Fixture& f) {
  const int channels = Channels(f.layout);
  OIIO::ImageSpec spec(kWidth, kHeight, channels, f.type);
  switch (f.layout) {
    case Layout::GreyAlpha:
      spec.channelnames = {"Y", "A"};
      break;
    case Layout::Grey:
      spec.channelnames = {"Y"};
      break;
    case Layout::TwoChannels:
      spec.channelnames = {"R", "G"};
      break;
    case Layout::Cmyk:
      spec.channelnames = {"C", "M", "Y", "K"};
      spec.attribute("tiff:ColorSpace", "CMYK");
      break;
    default:
      break;
  }
  spec.alpha_channel = HasAlpha(f.layout) ? channels - 1 : -1;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (f.bits != 0) spec.attribute("oiio:BitsPerSample", f.bits);
  std::vector<float> pixels(static_cast<size_t>(channels) * kWidth * kHeight);
  for (int p = 0; p < kWidth * kHeight; ++p) {
    for (int c = 0; c < channels; ++c)
      pixels[static_cast<size_t>(p * channels + c)] = Value(p, c, f.bits);
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// The file as the library reads it, every channel as 8 bits.
std::vector<uint8_t> ReadEightBit(const std::string& path, OIIO::ImageSpec* spec) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  *spec = in->spec();
  std::vector<uint8_t> pixels(spec->image_pixels() * static_cast<size_t>(spec->nchannels));
  EXPECT_TRUE(in->read_image(0, 0, 0, spec->nchannels, TypeDesc::UINT8, pixels.data()));
  return pixels;
}

NoiseSettings Settings() {
  NoiseSettings settings;
  settings.amount = 0.5f;
  settings.originalAlpha = 1;  // Add
  settings.seedPhase = 11 << 16;
  return settings;
}

// in rendered by the module in this process into out, whose extension names the writer.
imageio::ImageOutcome RenderInto(const std::string& in, const std::string& out,
                                 const NoiseSettings& settings,
                                 imageio::AlphaMode alpha = imageio::AlphaMode::Auto) {
  imageio::ImageJob job;
  job.in = in;
  job.out = out;
  job.format = FormatOf(out.substr(out.rfind('.') + 1));
  job.alpha = alpha;
  job.maxPixels = 1 << 20;
  job.settings = settings;
  return testing::ImageModule().render(job);
}

// The formats that hold one colour channel beside a marked alpha; the others take grey as RGBA.
const std::set<std::string> kGreyAlpha = {"png", "tif", "exr", "rla"};

// The fixture rendered to OUT of extension, read back.
void CheckLayout(const Fixture& f, const std::string& extension) {
  ScratchFolder dir;
  const std::string in = dir.Str("in." + f.extension);
  const std::string out = dir.Str("out." + extension);
  WriteFixture(in, f);
  const imageio::ImageOutcome outcome =
      RenderInto(in, out, Settings(), imageio::AlphaMode::Straight);
  if (f.layout == Layout::Cmyk) {
    // No writer of the library marks an alpha beside inks, nor does its reader find one there.
    EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
    EXPECT_NE(outcome.message.find("CMYK"), std::string::npos) << outcome.message;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    return;
  }
  ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;

  OIIO::ImageSpec inSpec, outSpec;
  const std::vector<uint8_t> before = ReadEightBit(in, &inSpec);
  const std::vector<uint8_t> after = ReadEightBit(out, &outSpec);
  const bool grey = f.layout == Layout::Grey || f.layout == Layout::GreyAlpha;
  const bool two = f.layout == Layout::TwoChannels;
  const int expected = grey && kGreyAlpha.contains(extension) ? 2
                       : two && extension == "exr"            ? 3
                                                              : 4;
  ASSERT_EQ(outSpec.nchannels, expected);
  ASSERT_EQ(outSpec.alpha_channel, expected - 1) << "the alpha is not marked";
  if (extension == "png" || extension == "tif" || extension == "exr") {
    const std::vector<std::string> names = expected == 2 ? std::vector<std::string>{"Y", "A"}
                                           : expected == 3
                                               ? std::vector<std::string>{"R", "G", "A"}
                                               : std::vector<std::string>{"R", "G", "B", "A"};
    EXPECT_EQ(outSpec.channelnames, names);
  }
  EXPECT_GE(outSpec.get_int_attribute("oiio:BitsPerSample", 8), 8) << "an alpha of fewer bits";

  // The effect on the 8-bit alphas (opaque where the file has none); the colour as read, grey
  // repeated where the format takes it as RGB, blue zero beside two channels.
  const int from = inSpec.nchannels;
  const size_t pixels = kWidth * kHeight;
  std::vector<uint8_t> proxy(4 * pixels);
  for (size_t p = 0; p < pixels; ++p) {
    proxy[4 * p + 3] = HasAlpha(f.layout) ? before[p * from + static_cast<size_t>(from - 1)] : 255;
  }
  imageio::ApplyInPlace(Settings(), AlphaPosition::Last,
                        Image{proxy.data(), 4 * kWidth, kWidth, kHeight}, nullptr);
  size_t changed = 0;
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* was = &before[p * from];
    const uint8_t* is = &after[p * static_cast<size_t>(expected)];
    const uint8_t alpha = proxy[4 * p + 3];
    ASSERT_EQ(is[expected - 1], alpha) << "pixel " << p;
    changed += alpha != (HasAlpha(f.layout) ? was[from - 1] : 255) ? 1 : 0;
    // OpenEXR holds associated colour, the others the straight colour as it was.
    if (extension == "exr" && alpha != 255) continue;
    for (int c = 0; c < expected - 1; ++c) {
      const uint8_t colour = grey ? was[0] : two && c == 2 ? 0 : was[c];
      ASSERT_EQ(is[c], colour) << "pixel " << p << ", channel " << c;
    }
  }
  EXPECT_GT(changed, pixels / 4) << "the effect hardly ran";
}

void PrintTo(const Fixture& f, std::ostream* os) {
  *os << f.name;
}

// One process a fixture, through every writer: each run loads the library's few hundred
// libraries first.
class LayoutTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(LayoutTest, AlphaMarkedValuesKeptInEveryWriter) {
  for (const char* extension : kOutputs) {
    SCOPED_TRACE(extension);
    CheckLayout(GetParam(), extension);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& test) { return test.param.name; });

// Each writer gets the deepest type it holds for the input's, its values exactly as the library
// converts them: half and float become 16-bit integers where the writer holds no floating point
// (JPEG 2000's, SGI's and IFF's writers chose 8 bits, JPEG 2000's a float TIFF's 32 that it
// cannot read back), half becomes float in RLA (whose writer stored its bits as integers), and
// 16-bit IFF is stored uncompressed (run-length coded, its alphas read back with their bytes
// swapped). Values that are no multiple of 257, so that swapped bytes show.
TEST(WriterDepth, TheDeepestTheWriterHolds) {
  struct Case {
    std::string in;
    TypeDesc type;
    std::string out;
    TypeDesc written;
  };
  const Case cases[] = {
      {"exr", TypeDesc::FLOAT, "jp2", TypeDesc::UINT16},
      {"tif", TypeDesc::FLOAT, "jp2", TypeDesc::UINT16},
      {"tif", TypeDesc::UINT16, "jp2", TypeDesc::UINT16},
      {"exr", TypeDesc::HALF, "sgi", TypeDesc::UINT16},
      {"exr", TypeDesc::FLOAT, "iff", TypeDesc::UINT16},
      {"png", TypeDesc::UINT16, "iff", TypeDesc::UINT16},
      {"exr", TypeDesc::HALF, "rla", TypeDesc::FLOAT},
      {"exr", TypeDesc::HALF, "tga", TypeDesc::UINT8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.c_str()) + " ." + c.in + " to ." + c.out);
    ScratchFolder dir;
    const std::string in = dir.Str("in." + c.in), out = dir.Str("out." + c.out);
    OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<float> pixels(4 * kWidth * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<float>((i * 2654435761u >> 9) % 60001) / 60000.0f;
    }
    {
      auto file = OIIO::ImageOutput::create(in);
      ASSERT_TRUE(file && file->open(in, spec)) << OIIO::geterror();
      ASSERT_TRUE(file->write_image(TypeDesc::FLOAT, pixels.data())) << file->geterror();
    }
    const imageio::ImageOutcome outcome =
        RenderInto(in, out, NoiseSettings{}, imageio::AlphaMode::Straight);
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto written = OIIO::ImageInput::open(out, &config);
    ASSERT_TRUE(written) << OIIO::geterror();
    ASSERT_EQ(written->spec().format, c.written);
    const auto read = [&](OIIO::ImageInput& file) {
      std::vector<std::byte> values(4 * kWidth * kHeight * c.written.size());
      EXPECT_TRUE(file.read_image(0, 0, 0, 4, c.written, values.data())) << file.geterror();
      return values;
    };
    EXPECT_TRUE(read(*written) == read(*OIIO::ImageInput::open(in, &config)))
        << "the values differ";
  }
}

// More colour channels than a format holds beside its alpha are refused before the work, and
// nothing is written; TIFF and OpenEXR keep them.
TEST(LayoutRefusal, ChannelsBeyondTheFormat) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.exr");
  OIIO::ImageSpec spec(kWidth, kHeight, 5, TypeDesc::HALF);
  spec.channelnames = {"R", "G", "B", "A", "Z"};
  spec.alpha_channel = 3;
  const std::vector<float> pixels(5 * kWidth * kHeight, 0.5f);
  auto file = OIIO::ImageOutput::create(in);
  ASSERT_TRUE(file->open(in, spec) && file->write_image(TypeDesc::FLOAT, pixels.data()));
  file->close();
  for (const char* extension : kOutputs) {
    SCOPED_TRACE(extension);
    const std::string out = dir.Str(std::string("out.") + extension);
    const imageio::ImageOutcome outcome = RenderInto(in, out, Settings());
    const std::string e = extension;
    if (e == "tif" || e == "exr" || e == "sgi" || e == "rla") {
      ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
      OIIO::ImageSpec written;
      ReadEightBit(out, &written);
      EXPECT_EQ(written.nchannels, 5);
      EXPECT_EQ(written.alpha_channel, 3);
    } else {
      EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
      EXPECT_NE(outcome.message.find("4 channels beside its alpha (R, G, B, Z)"), std::string::npos)
          << outcome.message;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// An OpenEXR of colour and depth without alpha: the alpha added after the depth reads back from
// OpenEXR before it (its reader puts R, G, B and A first), and is found there by its name.
TEST(LayoutAddedAlpha, BesideADepthChannel) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.exr");
  OIIO::ImageSpec spec(kWidth, kHeight, 4, TypeDesc::FLOAT);
  spec.channelnames = {"R", "G", "B", "Z"};
  std::vector<float> pixels(4 * kWidth * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 97) / 8.0f;
  auto file = OIIO::ImageOutput::create(in);
  ASSERT_TRUE(file->open(in, spec) && file->write_image(TypeDesc::FLOAT, pixels.data()));
  file->close();
  for (const char* extension : {"exr", "tif"}) {
    SCOPED_TRACE(extension);
    const std::string path = dir.Str(std::string("out.") + extension);
    const imageio::ImageOutcome outcome = RenderInto(in, path, Settings());
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    OIIO::ImageSpec stored;
    stored.attribute("oiio:UnassociatedAlpha", 1);
    auto written = OIIO::ImageInput::open(path, &stored);
    ASSERT_TRUE(written);
    const OIIO::ImageSpec& out = written->spec();
    ASSERT_EQ(out.nchannels, 5);
    ASSERT_GE(out.alpha_channel, 0);
    EXPECT_EQ(out.alpha_channel, std::string(extension) == "exr" ? 3 : 4);
    std::vector<float> read(5 * kWidth * kHeight);
    ASSERT_TRUE(written->read_image(0, 0, 0, 5, TypeDesc::FLOAT, read.data()));
    // TIFF keeps the order written but not the names.
    const int z = std::string(extension) == "exr" ? out.channelindex("Z") : 3;
    ASSERT_GE(z, 0);
    for (size_t p = 0; p < kWidth * kHeight; ++p) {
      ASSERT_EQ(read[5 * p + static_cast<size_t>(z)], pixels[4 * p + 3]) << "pixel " << p;
    }
  }
}

// Readers that mark no alpha where a channel is named alpha (a DDS of luminance and alpha) or a
// channel past the last (GIF): the alpha is found by its name, rendered, and marked in TIFF.
TEST(LayoutAlphaByName, DdsAndGif) {
  ScratchFolder dir;
  // Luminance with alpha pixels, 16 bits: the luminance in the low byte, the alpha in the high.
  std::string pixels;
  for (int p = 0; p < kWidth * kHeight; ++p) {
    pixels += static_cast<char>(p * 7);
    pixels += static_cast<char>(p * 13 + 5);
  }
  const std::string dds =
      testing::DdsFile(kWidth, kHeight, {0x20001u, 16, {0xFFu, 0, 0, 0xFF00u}}, pixels);
  testing::WriteBytes(dir / "la.dds", dds);
  // GIF holds alpha only on or off: the fixture is RGBA of 0 or 1.
  OIIO::ImageSpec spec(kWidth, kHeight, 4, TypeDesc::UINT8);
  spec.alpha_channel = 3;
  std::vector<uint8_t> rgba(4 * kWidth * kHeight);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i * 7) % 3 == 0 ? 255 : 0;
  auto gif = OIIO::ImageOutput::create("gif");
  const std::string gifPath = dir.Str("in.gif");
  ASSERT_TRUE(gif->open(gifPath, spec) && gif->write_image(TypeDesc::UINT8, rgba.data()));
  gif->close();
  for (const auto& [in, channels] : {std::pair{dir.Str("la.dds"), 2}, std::pair{gifPath, 4}}) {
    SCOPED_TRACE(in);
    OIIO::ImageSpec inSpec, outSpec;
    const std::vector<uint8_t> before = ReadEightBit(in, &inSpec);
    const std::string out = dir.Str("out.tif");
    const imageio::ImageOutcome outcome = RenderInto(in, out, Settings());
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    const std::vector<uint8_t> after = ReadEightBit(out, &outSpec);
    ASSERT_EQ(outSpec.nchannels, channels);
    EXPECT_EQ(outSpec.alpha_channel, channels - 1);
    EXPECT_EQ(outSpec.channelnames.back(), "A");
    const auto n = static_cast<size_t>(channels);
    std::vector<uint8_t> proxy(4 * kWidth * kHeight);
    for (size_t p = 0; p < proxy.size() / 4; ++p) proxy[4 * p + 3] = before[p * n + n - 1];
    imageio::ApplyInPlace(Settings(), AlphaPosition::Last,
                          Image{proxy.data(), 4 * kWidth, kWidth, kHeight}, nullptr);
    for (size_t p = 0; p < proxy.size() / 4; ++p) {
      ASSERT_EQ(after[p * n + n - 1], proxy[4 * p + 3]) << "pixel " << p;
      for (size_t c = 0; c + 1 < n; ++c) ASSERT_EQ(after[p * n + c], before[p * n + c]) << p;
    }
  }
}

// A PNG of grey at bits bits a sample, packed as PNG packs it, with a tRNS making one value
// transparent when given.
void WriteGreyPng(const std::string& path, int bits, const std::vector<uint8_t>& levels,
                  bool withAlpha, int transparent = -1) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    FAIL() << "libpng failed";
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, bits,
               withAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (transparent >= 0) {
    png_color_16 colour{};
    colour.gray = static_cast<png_uint_16>(transparent);
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  const int samples = withAlpha ? 2 : 1;
  std::vector<uint8_t> row(kWidth * 2);
  for (int y = 0; y < kHeight; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < kWidth * samples; ++x) {
      const int v = levels[static_cast<size_t>(y * kWidth * samples + x)];
      const int bit = x * bits;
      row[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The program's own 8-bit PNG path: grey of 1 to 8 bits, with tRNS or an alpha channel, comes
// out as 8-bit grey+alpha, its grey as libpng widens it; a palette may become RGBA.
TEST(OwnPngPath, GreyStaysGrey) {
  struct Case {
    const char* name;
    int bits;
    bool withAlpha;
    int transparent;
  };
  const Case cases[] = {{"grey1", 1, false, -1},
                        {"grey2", 2, false, -1},
                        {"grey4_trns", 4, false, 5},
                        {"grey8", 8, false, -1},
                        {"grey_alpha8", 8, true, -1}};
  ScratchFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int levels = (1 << c.bits) - 1;
    const int samples = c.withAlpha ? 2 : 1;
    std::vector<uint8_t> stored(static_cast<size_t>(kWidth * kHeight * samples));
    for (size_t i = 0; i < stored.size(); ++i) {
      stored[i] = static_cast<uint8_t>((i * 37 + 13) % static_cast<size_t>(levels + 1));
    }
    const std::string in = dir.Str(std::string(c.name) + ".png");
    const std::string out = dir.Str(std::string(c.name) + "_out.png");
    WriteGreyPng(in, c.bits, stored, c.withAlpha, c.transparent);
    const testing::RunResult run =
        testing::RunSpallow({"render", in, out, "--amount", "50", "--original-alpha", "add"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = testing::ReadBytes(out);
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes[24], 8) << "bit depth";
    EXPECT_EQ(bytes[25], PNG_COLOR_TYPE_GRAY_ALPHA) << "colour type";
    testing::Rgba widened{kWidth, kHeight, {}};
    for (int p = 0; p < kWidth * kHeight; ++p) {
      const int v = stored[static_cast<size_t>(p * samples)];
      const auto grey = static_cast<uint8_t>(v * 255 / levels);
      const uint8_t alpha = c.withAlpha          ? stored[static_cast<size_t>(p * 2 + 1)]
                            : v == c.transparent ? 0
                                                 : 255;
      widened.pixels.insert(widened.pixels.end(), {grey, grey, grey, alpha});
    }
    const testing::Rgba expected =
        testing::ModuleRender({.currentAmount = 50, .originalAlpha = 1}, widened);
    EXPECT_TRUE(testing::SameBytes(testing::ReadPng(out).pixels, expected.pixels));
  }
}

}  // namespace
}  // namespace spallow
