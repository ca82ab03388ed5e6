// Images as studios store them, through the spallow program: for each format, depth and alpha
// convention a fixture is written with OpenImageIO, rendered, read back and checked pixel by
// pixel against our own reference: the module's 8-bit render of the alpha, stored back by the
// deep-alpha rules, colour kept (straight) or following the alpha (associated).
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/deep_alpha.h"
#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/dpx_fixture.h"
#include "tests/png_fixture.h"
#include "tests/webp_fixture.h"

namespace spallow {
namespace {

namespace da = deep_alpha;
using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

struct FormatCase {
  std::string name;
  std::string extension;
  TypeDesc type;
  bool associated;          // the file's convention, as the tool's auto finds it
  std::string compression;  // written into the fixture; empty: the format's default
  bool tiled = false;
  int bits = 0;  // oiio:BitsPerSample below the type's
};

const FormatCase kFormatCases[] = {
    {"png8", "png", TypeDesc::UINT8, false, ""},
    {"png16", "png", TypeDesc::UINT16, false, ""},
    {"tiff8_straight", "tif", TypeDesc::UINT8, false, "lzw"},
    {"tiff8_associated", "tif", TypeDesc::UINT8, true, "zip"},
    {"tiff16_straight", "tif", TypeDesc::UINT16, false, "none"},
    {"tiff16_associated", "tif", TypeDesc::UINT16, true, "lzw"},
    {"tiff_float_associated", "tif", TypeDesc::FLOAT, true, "zip"},
    {"tiff_float_straight", "tif", TypeDesc::FLOAT, false, "none"},
    {"exr_half", "exr", TypeDesc::HALF, true, "piz"},
    {"exr_half_uncompressed", "exr", TypeDesc::HALF, true, "none"},
    {"exr_float_tiled", "exr", TypeDesc::FLOAT, true, "zip", true},
    {"exr_half_tiled", "exr", TypeDesc::HALF, true, "none", true},
    {"tiff_uint32_straight", "tif", TypeDesc::UINT32, false, "zip"},
    {"tiff_uint32_associated", "tif", TypeDesc::UINT32, true, "none"},
    {"tiff_double_associated", "tif", TypeDesc::DOUBLE, true, "zip"},
    {"tiff_double_straight", "tif", TypeDesc::DOUBLE, false, "lzw"},
    {"exr_uint32", "exr", TypeDesc::UINT32, true, "zip"},
    {"dpx_double", "dpx", TypeDesc::DOUBLE, false, ""},
    {"dpx8", "dpx", TypeDesc::UINT8, false, ""},
    {"dpx16", "dpx", TypeDesc::UINT16, false, ""},
    {"dpx10", "dpx", TypeDesc::UINT16, false, "", false, 10},
    {"tga", "tga", TypeDesc::UINT8, false, ""},
    // The library's other writers that keep every value; JPEG 2000 is told its codec by the
    // name's extension, which the temporary's name must keep.
    {"jp2_8", "jp2", TypeDesc::UINT8, false, ""},
    {"jp2_16", "jp2", TypeDesc::UINT16, false, ""},
    {"j2k_8", "j2k", TypeDesc::UINT8, false, ""},
    {"sgi16", "sgi", TypeDesc::UINT16, false, ""},
    {"iff16", "iff", TypeDesc::UINT16, false, ""},
    {"rla16", "rla", TypeDesc::UINT16, false, ""},
    {"bmp", "bmp", TypeDesc::UINT8, false, ""},
    {"ico", "ico", TypeDesc::UINT8, false, ""},
    {"webp_lossless", "webp", TypeDesc::UINT8, false, ""},
    // Read as decoded, written lossless.
    {"webp_lossy_input", "webp", TypeDesc::UINT8, false, "lossy"},
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr int kWidth = 48;   // DPX packs 10-bit samples three to a word: a multiple of 3 and 16
constexpr int kHeight = 32;  // JPEG 2000's writer needs 32 rows for its levels of detail

// Values in [0, 1] of every kind: 0, 1, the middle, near the 8-bit steps and between them; in
// double, for the types that hold more than float.
double SampleInDouble(int p, int c) {
  const uint32_t h = (static_cast<uint32_t>(p) * 2654435761u) ^ (static_cast<uint32_t>(c) * 40503u);
  if (c == 3) {
    if (p % 7 == 0) return 1.0;
    if (p % 11 == 3) return 0.0;
  }
  return static_cast<double>((h >> 8) % 100003) / 100002.0;
}

float Sample(int p, int c) {
  return static_cast<float>(SampleInDouble(p, c));
}

// Writes the fixture.
void WriteFixture(const std::string& path, const FormatCase& c) {
  if (c.extension == "webp") {
    testing::WebpImage image{kWidth, kHeight, std::vector<uint8_t>(4 * kWidth * kHeight)};
    for (int p = 0; p < kWidth * kHeight; ++p) {
      for (int ch = 0; ch < 4; ++ch) {
        image.rgba[4 * p + ch] = static_cast<uint8_t>(std::lround(Sample(p, ch) * 255.0f));
      }
    }
    testing::WriteBytes(path, testing::EncodeWebp(image, c.compression == "lossy"));
    return;
  }
  OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
  spec.alpha_channel = 3;
  if (!c.compression.empty()) spec.attribute("compression", c.compression);
  if (c.tiled) {
    spec.tile_width = 16;
    spec.tile_height = 16;
  }
  if (c.bits != 0) spec.attribute("oiio:BitsPerSample", c.bits);
  if (!c.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
  std::vector<double> pixels(4 * kWidth * kHeight);
  for (int p = 0; p < kWidth * kHeight; ++p) {
    for (int ch = 0; ch < 4; ++ch) pixels[4 * p + ch] = SampleInDouble(p, ch);
    if (c.associated) {
      for (int ch = 0; ch < 3; ++ch) pixels[4 * p + ch] *= pixels[4 * p + 3];
    }
  }
  auto out = OIIO::ImageOutput::create(path);
  EXPECT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  EXPECT_TRUE(out->write_image(TypeDesc::DOUBLE, pixels.data())) << out->geterror();
  out->close();
}

// The file's pixels in its own type, as stored, with its spec.
std::vector<std::byte> ReadStored(const std::string& path, OIIO::ImageSpec* spec) {
  if (path.ends_with(".webp")) {
    const testing::WebpImage image = testing::ReadWebp(path);
    EXPECT_GT(image.width, 0) << path << " is not a WebP libwebp reads";
    *spec = OIIO::ImageSpec(image.width, image.height, 4, TypeDesc::UINT8);
    spec->alpha_channel = 3;
    const auto* bytes = reinterpret_cast<const std::byte*>(image.rgba.data());
    return std::vector<std::byte>(bytes, bytes + image.rgba.size());
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  *spec = in->spec();
  std::vector<std::byte> data(spec->image_bytes());
  EXPECT_TRUE(in->read_image(0, 0, 0, spec->nchannels, spec->format, data.data()));
  return data;
}

// The stored alpha's 8-bit value and the value stored back, by the file's type.
struct Stored {
  std::vector<std::byte>& data;
  TypeDesc type;
  int bits;

  template <class T>
  T& At(size_t i) {
    return reinterpret_cast<T*>(data.data())[i];
  }
  uint8_t EightBit(size_t i) {
    if (type == TypeDesc::UINT8) return At<uint8_t>(i);
    if (type == TypeDesc::UINT16) {
      const int b = bits != 0 ? bits : 16;
      return da::EightBit(At<uint16_t>(i) >> (16 - b), (1u << b) - 1);
    }
    if (type == TypeDesc::HALF) return da::EightBitHalf(At<uint16_t>(i));
    if (type == TypeDesc::UINT32) return da::EightBit(At<uint32_t>(i), da::kMax32);
    if (type == TypeDesc::DOUBLE) return da::EightBit(At<double>(i));
    return da::EightBit(At<float>(i));
  }
};

class CliFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CliFormatTest, RulesHoldPixelByPixel) {
  const FormatCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.extension);
  const std::string out = dir.Str("out." + c.extension);
  WriteFixture(in, c);
  OIIO::ImageSpec inSpec, outSpec;
  std::vector<std::byte> before = ReadStored(in, &inSpec);
  const testing::RunResult run =
      RunSpallow({"render", in, out, "--amount", "40", "--original-alpha", "add", "--seed", "7"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::byte> after = ReadStored(out, &outSpec);
  ASSERT_EQ(outSpec.format, inSpec.format);
  ASSERT_EQ(outSpec.nchannels, 4);
  ASSERT_EQ(outSpec.get_int_attribute("oiio:BitsPerSample", 0),
            inSpec.get_int_attribute("oiio:BitsPerSample", 0));
  if (!c.compression.empty() && c.extension != "webp") {
    EXPECT_EQ(outSpec.get_string_attribute("compression"),
              inSpec.get_string_attribute("compression"));
  }
  EXPECT_EQ(outSpec.tile_width, inSpec.tile_width);

  // The module's render of the 8-bit alpha values.
  Stored was{before, inSpec.format, c.bits};
  Stored is{after, outSpec.format, c.bits};
  const size_t pixels = kWidth * kHeight;
  testing::Rgba eight{kWidth, kHeight, std::vector<uint8_t>(4 * pixels)};
  for (size_t p = 0; p < pixels; ++p) eight.pixels[4 * p + 3] = was.EightBit(4 * p + 3);
  const testing::Rgba rendered = testing::ModuleRender(
      {.noise = 1, .currentAmount = 40, .originalAlpha = 1, .seedPhase = 7 * 65536}, eight);
  size_t changed = 0;
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t a = rendered.pixels[4 * p + 3];
    const size_t i = 4 * p + 3;
    ASSERT_EQ(is.EightBit(i), a) << "pixel " << p;
    const bool same = was.EightBit(i) == a;
    changed += same ? 0 : 1;
    const size_t size = inSpec.format.size();
    if (same || !c.associated) {
      // Unchanged 8-bit alpha keeps the stored alpha; straight colour is kept whatever happens.
      const size_t bytes = same ? 4 * size : 3 * size;
      ASSERT_EQ(std::memcmp(&after[4 * p * size], &before[4 * p * size], bytes), 0)
          << "pixel " << p;
    }
    if (same) continue;
    // A changed alpha stores the nearest value of the type to a'/255.
    if (outSpec.format == TypeDesc::UINT16 && c.bits == 0) {
      ASSERT_EQ(is.At<uint16_t>(i), a * 257) << p;
    } else if (outSpec.format == TypeDesc::HALF) {
      ASSERT_EQ(is.At<uint16_t>(i), da::HalfFromEightBit(a)) << p;
    } else if (outSpec.format == TypeDesc::FLOAT) {
      ASSERT_EQ(is.At<float>(i), da::FromEightBit(a)) << p;
    } else if (outSpec.format == TypeDesc::UINT32) {
      ASSERT_EQ(is.At<uint32_t>(i), a * 16843009u) << p;
    } else if (outSpec.format == TypeDesc::DOUBLE) {
      ASSERT_EQ(is.At<double>(i), a / 255.0) << p;
    }
    if (!c.associated) continue;
    for (size_t ch = 0; ch < 3; ++ch) {
      const size_t k = 4 * p + ch;
      if (outSpec.format == TypeDesc::DOUBLE) {
        ASSERT_EQ(is.At<double>(k),
                  da::AssociatedColour(was.At<double>(k), was.At<double>(i), is.At<double>(i)));
      } else if (outSpec.format == TypeDesc::UINT32) {
        ASSERT_EQ(is.At<uint32_t>(k), da::AssociatedColour(was.At<uint32_t>(k), was.At<uint32_t>(i),
                                                           is.At<uint32_t>(i), da::kMax32));
      } else if (outSpec.format == TypeDesc::FLOAT) {
        ASSERT_EQ(is.At<float>(k),
                  da::AssociatedColour(was.At<float>(k), was.At<float>(i), is.At<float>(i)));
      } else if (outSpec.format == TypeDesc::HALF) {
        ASSERT_EQ(
            is.At<uint16_t>(k),
            da::AssociatedColourHalf(was.At<uint16_t>(k), was.At<uint16_t>(i), is.At<uint16_t>(i)));
      } else if (outSpec.format == TypeDesc::UINT16) {
        ASSERT_EQ(is.At<uint16_t>(k), da::AssociatedColour(was.At<uint16_t>(k), was.At<uint16_t>(i),
                                                           is.At<uint16_t>(i), 65535));
      } else {
        ASSERT_EQ(is.At<uint8_t>(k), da::AssociatedColour(was.At<uint8_t>(k), was.At<uint8_t>(i),
                                                          is.At<uint8_t>(i), 255));
      }
    }
  }
  EXPECT_GT(changed, pixels / 4) << "the effect hardly ran";
}

INSTANTIATE_TEST_SUITE_P(Formats, CliFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& test) { return test.param.name; });

// 32-bit integers as the library scales them to [0, 1] and back.
double Unit(uint32_t v) {
  return static_cast<double>(v) * (1.0 / 4294967295.0);
}
uint32_t FromUnit(double v) {
  return static_cast<uint32_t>(std::clamp(v * 4294967295.0 + 0.5, 0.0, 4294967295.0));
}

// Each channel's stored values of a file, whatever their types, as doubles (32-bit integers
// scaled as above, so every value is exact).
std::vector<double> StoredValues(const std::string& path, OIIO::ImageSpec* spec) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  *spec = in->spec();
  std::vector<std::byte> data(spec->image_bytes(true));
  EXPECT_TRUE(in->read_image(0, 0, 0, spec->nchannels, OIIO::TypeUnknown, data.data()));
  std::vector<double> values;
  for (size_t at = 0; at < data.size();) {
    for (int c = 0; c < spec->nchannels; ++c) {
      const TypeDesc type = spec->channelformat(c);
      const auto load = [&](auto v) {
        std::memcpy(&v, &data[at], sizeof v);
        at += sizeof v;
        return v;
      };
      values.push_back(type == TypeDesc::UINT32   ? Unit(load(uint32_t{}))
                       : type == TypeDesc::DOUBLE ? load(double{})
                       : type == TypeDesc::FLOAT  ? load(float{})
                                                  : da::HalfToFloat(load(uint16_t{})));
    }
  }
  return values;
}

const std::vector<std::string> kEffect = {"-q",  "--amount", "40", "--original-alpha",
                                          "add", "--seed",   "7"};

// A type OUT's format lacks becomes the nearest that holds every value, and a change of
// convention is made in double: OUT holds the render of the same-format output (the table above
// checks that by the rules), its alpha exactly, its colour multiplied or divided by it.
TEST(CliChannelTypes, WidenedOutputsHoldTheSameRender) {
  const struct {
    std::string name;
    FormatCase in;
    std::string out;
    TypeDesc written;
    int premult;  // 1 multiplied, -1 divided, 0 kept
  } cases[] = {
      {"uint32_to_dpx", kFormatCases[12], "dpx", TypeDesc::DOUBLE, 0},
      {"uint32_straight_to_exr", kFormatCases[12], "exr", TypeDesc::UINT32, 1},
      {"double_associated_to_dpx", kFormatCases[14], "dpx", TypeDesc::DOUBLE, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string in = dir.Str("in." + c.in.extension);
    WriteFixture(in, c.in);
    const std::string same = dir.Str("same." + c.in.extension), out = dir.Str("out." + c.out);
    for (const std::string& to : {same, out}) {
      const testing::RunResult run = RunSpallow(testing::Concat({"render", in, to}, kEffect));
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    OIIO::ImageSpec sameSpec, outSpec;
    const std::vector<double> want = StoredValues(same, &sameSpec);
    const std::vector<double> got = StoredValues(out, &outSpec);
    ASSERT_EQ(outSpec.format, c.written);
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < want.size() / 4; ++p) {
      const double alpha = want[4 * p + 3];
      ASSERT_EQ(got[4 * p + 3], alpha) << "pixel " << p;
      for (size_t ch = 0; ch < 3; ++ch) {
        double colour = want[4 * p + ch];
        if (c.premult > 0) colour *= alpha;
        if (c.premult < 0 && alpha > 0) colour /= alpha;
        if (c.written == TypeDesc::UINT32) colour = Unit(FromUnit(colour));
        ASSERT_EQ(got[4 * p + ch], colour) << "pixel " << p << " channel " << ch;
      }
    }
  }
}

// Writes channels of their own types to an OpenEXR: "id" 32-bit integers near the top of their
// range, the others samples as above.
void WriteMixedExr(const std::string& path, const std::vector<std::string>& names,
                   const std::vector<TypeDesc>& types) {
  OIIO::ImageSpec spec(kWidth, kHeight, static_cast<int>(names.size()), TypeDesc::HALF);
  spec.channelnames = names;
  spec.channelformats = types;
  const auto alpha = std::find(names.begin(), names.end(), "A");
  spec.alpha_channel = alpha == names.end() ? -1 : static_cast<int>(alpha - names.begin());
  std::vector<std::byte> data;
  for (int p = 0; p < kWidth * kHeight; ++p) {
    for (int c = 0; c < spec.nchannels; ++c) {
      const auto store = [&](auto v) {
        const auto* bytes = reinterpret_cast<const std::byte*>(&v);
        data.insert(data.end(), bytes, bytes + sizeof v);
      };
      const auto i = static_cast<size_t>(c);
      const double value = names[i] == "id" ? Unit(4000000001u + 977u * static_cast<uint32_t>(p))
                                            : SampleInDouble(p, c);
      if (types[i] == TypeDesc::UINT32) {
        store(FromUnit(value));
      } else {
        store(da::FloatToHalf(static_cast<float>(value)));
      }
    }
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeUnknown, data.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// 32-bit integers beside half channels (a renderer's object ids; an alpha of another type): the
// library reads such an image as float, which rounds them. Each channel renders as it does among
// channels of its own type, and the ids are kept bit for bit, also where the colour is
// premultiplied on the way (straight colour into OpenEXR).
TEST(CliChannelTypes, IntegersBesideHalfKeepEveryValue) {
  ScratchFolder dir;
  const TypeDesc half = TypeDesc::HALF, uint = TypeDesc::UINT32;
  const struct {
    std::string name;
    std::vector<std::string> names;
    std::vector<TypeDesc> types, alone;  // alone: the same values, of one type with the alpha's
    std::vector<std::string> alpha;      // --alpha
  } cases[] = {
      {"ids", {"R", "G", "B", "A", "id"}, {half, half, half, half, uint}, {4, half}},
      {"alpha", {"R", "G", "B", "A"}, {half, half, half, uint}, {4, uint}},
      {"straight",
       {"R", "G", "B", "A", "id"},
       {half, half, half, half, uint},
       {},
       {"--alpha", "straight"}},
  };
  const auto render = [&](const std::string& name, const std::vector<std::string>& alpha) {
    const testing::RunResult run = RunSpallow(testing::Concat(
        testing::Concat({"render", dir.Str(name + ".exr"), dir.Str(name + "_out.exr")}, kEffect),
        alpha));
    EXPECT_EQ(run.exitCode, 0) << run.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMixedExr(dir.Str(c.name + ".exr"), c.names, c.types);
    render(c.name, c.alpha);
    OIIO::ImageSpec mixed, stored;
    const std::vector<double> got = StoredValues(dir.Str(c.name + "_out.exr"), &mixed);
    const std::vector<double> before = StoredValues(dir.Str(c.name + ".exr"), &stored);
    const auto n = static_cast<size_t>(mixed.nchannels), m = static_cast<size_t>(stored.nchannels);
    if (stored.channelindex("id") >= 0) {
      ASSERT_GE(mixed.channelindex("id"), 0);
      const auto idOut = static_cast<size_t>(mixed.channelindex("id"));
      const auto idIn = static_cast<size_t>(stored.channelindex("id"));
      for (size_t p = 0; p < before.size() / m; ++p) {
        ASSERT_EQ(got[n * p + idOut], before[m * p + idIn]) << "the id of pixel " << p;
      }
    }
    if (c.alone.empty()) continue;
    ASSERT_EQ(mixed.channelformats, c.types);
    WriteMixedExr(dir.Str(c.name + "_alone.exr"), {"R", "G", "B", "A"}, c.alone);
    render(c.name + "_alone", c.alpha);
    OIIO::ImageSpec alone;
    const std::vector<double> want = StoredValues(dir.Str(c.name + "_alone_out.exr"), &alone);
    for (size_t p = 0; p < want.size() / 4; ++p) {
      // The alpha always; colour where both are of one type.
      for (size_t ch = c.name == "ids" ? 0 : 3; ch < 4; ++ch) {
        ASSERT_EQ(got[n * p + ch], want[4 * p + ch]) << "pixel " << p << " channel " << ch;
      }
    }
  }
}

// At zero Amount the file's pixels are unchanged, whatever their depth; under Scale every
// channel is 0, as for 8 bits.
TEST(CliFormatZeroAmount, CopyAndFill) {
  for (const FormatCase& c : {kFormatCases[1], kFormatCases[8]}) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string in = dir.Str("in." + c.extension);
    WriteFixture(in, c);
    OIIO::ImageSpec spec;
    const std::vector<std::byte> before = ReadStored(in, &spec);
    ASSERT_EQ(RunSpallow({"render", in, dir.Str("copy." + c.extension), "-q"}).exitCode, 0);
    EXPECT_EQ(ReadStored(dir.Str("copy." + c.extension), &spec), before);
    ASSERT_EQ(RunSpallow(
                  {"render", in, dir.Str("fill." + c.extension), "-q", "--original-alpha", "scale"})
                  .exitCode,
              0);
    EXPECT_EQ(ReadStored(dir.Str("fill." + c.extension), &spec),
              std::vector<std::byte>(before.size(), std::byte{0}));
  }
}

// 10-bit DPX at widths whose rows end in a word only partly filled (61 and 64 RGBA pixels) or
// fill it (48): every sample read, and written back, is what the file stores. The library's
// reader gets the last sample of such rows wrong, so the output is read back by our decoder and,
// where it is installed, by ffmpeg.
TEST(CliDpxTenBit, EverySampleAsStoredAtWidthsThatEndMidWord) {
  const bool ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  constexpr int kRows = 5;
  for (const int width : {61, 64, 48}) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    ScratchFolder dir;
    const std::string in = dir.Str("in.dpx"), out = dir.Str("out.dpx");
    const std::vector<uint16_t> values = testing::WriteTenBitDpx(in, width, kRows);
    ASSERT_EQ(testing::DecodedDpx(in), values) << "the fixture is not stored as written";
    const testing::RunResult run = RunSpallow({"render", in, out, "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(testing::DecodedDpx(out), values);
    if (!ffmpeg) continue;
    const std::string raw = dir.Str("out.raw");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + out +
                           "' -f rawvideo -pix_fmt rgba64le '" + raw + "'")
                              .c_str()),
              0);
    const std::string bytes = testing::ReadBytes(raw);
    ASSERT_EQ(bytes.size(), 2 * values.size());
    std::vector<uint16_t> decoded(values.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      decoded[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    EXPECT_EQ(decoded, values) << "ffmpeg reads the output otherwise";
  }
}

// A 10-bit layout those rows are not decoded for, where the library would misread them, is
// refused: here ABGR, which the reader reorders.
TEST(CliDpxTenBit, UndecodedLayoutRefused) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.dpx"), out = dir.Str("out.dpx");
  testing::WriteTenBitDpx(in, 61, 3);
  std::string bytes = testing::ReadBytes(in);
  bytes[800] = 52;  // the first element's descriptor
  testing::WriteBytes(in, bytes);
  const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "40"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("its 10-bit rows end in a partly filled word"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("descriptor 52; accepted there: filled 10-bit RGB, RGBA"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The library's reader copies whatever user data a DPX header claims: 1.9 GB from a 4 KB file.
TEST(CliDpxHeader, UserDataLongerThanTheFileIsRefused) {
  ScratchFolder dir;
  const std::string in = dir.Str("in.dpx"), out = dir.Str("out.tif");
  testing::WriteTenBitDpx(in, 61, 3);
  std::string bytes = testing::ReadBytes(in);
  const bool big = bytes.compare(0, 4, "SDPX") == 0;
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(32 + i)] = big ? "\x74\0\0\x01"[i] : "\x01\0\0\x74"[i];
  testing::WriteBytes(in, bytes);
  const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "40"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("claims 1946157057 bytes of user data, more than the " +
                         std::to_string(bytes.size()) + " bytes of the file"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The library's PSD reader allocates each section a header claims before reading it (4 GB of
// colour data from a 1.7 KB file, found by the image-reader fuzz target): claims beyond the file
// are refused; the same file with honest lengths renders.
TEST(CliPsdHeader, SectionsLongerThanTheFileAreRefused) {
  ScratchFolder dir;
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // 8 x 8 RGB, 8 bits: header, then the three sections' lengths, then raw planes.
  const std::string head = std::string("8BPS\0\1", 6) + std::string(6, '\0') +
                           std::string("\0\3", 2) + be32(8) + be32(8) +
                           std::string("\0\x08\0\3", 4);
  const std::string planes = std::string(2, '\0') + std::string(3 * 64, '\x55');
  const char* const sections[] = {"colour data", "image resources", "layers and masks"};
  for (int claim = -1; claim < 3; ++claim) {
    SCOPED_TRACE(claim < 0 ? "honest" : sections[claim]);
    std::string bytes = head;
    for (int i = 0; i < 3; ++i) bytes += be32(i == claim ? 0xFFFFFF65u : 0u);
    bytes += planes;
    const std::string in = dir.Str("in.psd"), out = dir.Str("out" + std::to_string(claim) + ".tif");
    testing::WriteBytes(in, bytes);
    const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "40"});
    if (claim < 0) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("claims 4294967141 bytes of " + std::string(sections[claim])),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A resource block (XMP's, 1060) whose own length runs past its section.
  const std::string block = std::string("8BIM\x04\x24\0\0", 8) + be32(0xFFFFFF65u);
  const std::string in = dir.Str("resource.psd"), out = dir.Str("resource.tif");
  testing::WriteBytes(in, head + be32(0) + be32(12) + block + be32(0) + planes);
  const testing::RunResult run = RunSpallow({"render", in, out, "--amount", "40"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("image resource 1060 claims 4294967141 bytes"), std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// --- associated alpha against OpenImageIO's own tool ---------------------------------------

struct OiiotoolCase {
  std::string name, extension;
  TypeDesc type;
  double relative;  // the rounding both ways may leave between them, of the colour's size
};

// Float: ours rounds c·a'/a once, oiiotool's c/a and then ·a' twice. Half: ours rounds to half,
// theirs ends in float with a float alpha.
const OiiotoolCase kOiiotoolCases[] = {
    {"tiff_float", "tif", TypeDesc::FLOAT, 0x1p-22},
    {"exr_float", "exr", TypeDesc::FLOAT, 0x1p-22},
    {"exr_half", "exr", TypeDesc::HALF, 0x1p-9},
};

void PrintTo(const OiiotoolCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<float> ReadFloats(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  std::vector<float> pixels(static_cast<size_t>(in->spec().image_pixels()) * 4);
  EXPECT_EQ(in->spec().nchannels, 4);
  EXPECT_TRUE(in->read_image(0, 0, 0, 4, TypeDesc::FLOAT, pixels.data())) << in->geterror();
  return pixels;
}

std::string Oiiotool(const std::string& args, const ScratchFolder& dir) {
  const std::string command = "oiiotool " + args + " 2>'" + dir.Str("oiiotool.txt") + "'";
  return std::system(command.c_str()) == 0
             ? ""
             : command + ": " + testing::ReadBytes(dir / "oiiotool.txt");
}

class CliAssociatedOiiotoolTest : public ::testing::TestWithParam<OiiotoolCase> {};

// --alpha associated gives what --unpremult, the straight render and --premult give, within
// float rounding; exactly where it can: the alpha, and the colour where the old alpha is 0 (kept
// there, where oiiotool would scale it) or the alpha did not change (kept, where c/a·a may not
// give c back).
TEST_P(CliAssociatedOiiotoolTest, SameAsUnpremultRenderPremult) {
  const OiiotoolCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.extension);
  OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
  spec.alpha_channel = 3;
  std::vector<float> pixels(4 * kWidth * kHeight);
  for (int p = 0; p < kWidth * kHeight; ++p) {
    for (int ch = 0; ch < 4; ++ch) pixels[4 * p + ch] = Sample(p, ch);
    // Associated, but where alpha is 0 some light without coverage, as renders have.
    if (pixels[4 * p + 3] > 0.0f || p % 2 == 0) {
      for (int ch = 0; ch < 3; ++ch) pixels[4 * p + ch] *= pixels[4 * p + 3];
    }
  }
  {
    auto out = OIIO::ImageOutput::create(in);
    ASSERT_TRUE(out && out->open(in, spec)) << OIIO::geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  }
  const std::vector<std::string> effect = {
      "--amount", "40", "--original-alpha", "add", "--seed", "11", "--overflow", "wrap-back", "-q"};
  const std::string ours = dir.Str("ours." + c.extension);
  testing::RunResult run =
      RunSpallow(testing::Concat({"render", in, ours, "--alpha", "associated"}, effect));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string type = c.type == TypeDesc::HALF ? "half" : "float";
  // The straight image between them in a TIFF marked unassociated, which oiiotool must read as
  // stored (--no-autopremult): the tool writes OpenEXR associated from other formats.
  ASSERT_EQ(Oiiotool("'" + in + "' --unpremult --attrib oiio:UnassociatedAlpha 1 -d " + type +
                         " -o '" + dir.Str("straight.tif") + "'",
                     dir),
            "");
  run = RunSpallow(testing::Concat(
      {"render", dir.Str("straight.tif"), dir.Str("rendered.tif"), "--alpha", "straight"}, effect));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(Oiiotool("--no-autopremult '" + dir.Str("rendered.tif") + "' --premult -d float -o '" +
                         dir.Str("theirs.exr") + "'",
                     dir),
            "");

  const std::vector<float> was = ReadFloats(in), got = ReadFloats(ours),
                           theirs = ReadFloats(dir.Str("theirs.exr"));
  ASSERT_EQ(got.size(), was.size());
  ASSERT_EQ(theirs.size(), was.size());
  size_t uncovered = 0, unchanged = 0, scaled = 0;
  for (size_t p = 0; p < was.size() / 4; ++p) {
    const float before = was[4 * p + 3], after = got[4 * p + 3];
    // The library's TIFF writer has no half, so their straight image is float, and a changed
    // alpha float's a'/255 where ours is the nearest half to it.
    if (c.type == TypeDesc::HALF) {
      ASSERT_EQ(da::FloatToHalf(after), da::FloatToHalf(theirs[4 * p + 3])) << "alpha of " << p;
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(after), std::bit_cast<uint32_t>(theirs[4 * p + 3]))
          << "alpha of pixel " << p;
    }
    const bool kept = before == 0.0f || before == after;
    (before == 0.0f ? uncovered : kept ? unchanged : scaled) += 1;
    for (size_t ch = 0; ch < 3; ++ch) {
      const size_t k = 4 * p + ch;
      if (kept) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(was[k])) << p;
      }
      if (before == 0.0f) continue;
      ASSERT_NEAR(got[k], theirs[k], c.relative * std::abs(theirs[k]) + 0x1p-24)
          << "pixel " << p << " channel " << ch;
    }
  }
  EXPECT_GT(uncovered, 0u);
  EXPECT_GT(unchanged, 0u);
  EXPECT_GT(scaled, was.size() / 16);
}

INSTANTIATE_TEST_SUITE_P(Formats, CliAssociatedOiiotoolTest, ::testing::ValuesIn(kOiiotoolCases),
                         [](const auto& test) { return test.param.name; });

// --- --alpha on both files of one format -------------------------------------------------

// What becomes of the colour: kept as it was (straight), scaled by the new alpha over the old
// (the associated rule, in the file's convention), or converted into the writer's own.
enum class Colour { Kept, AssociatedRule, Premultiplied, Unpremultiplied };

struct ConventionCase {
  std::string name, in, out;  // extensions
  TypeDesc type;
  std::string alpha;
  Colour colour;
};

const ConventionCase kConventionCases[] = {
    {"exr_straight_stays_straight", "exr", "exr", TypeDesc::HALF, "straight", Colour::Kept},
    {"exr_associated_stays_associated", "exr", "exr", TypeDesc::HALF, "associated",
     Colour::AssociatedRule},
    {"png_associated_stays_associated", "png", "png", TypeDesc::UINT16, "associated",
     Colour::AssociatedRule},
    // Between formats each writer's own convention, as before.
    {"straight_tiff_to_exr_premultiplied", "tif", "exr", TypeDesc::FLOAT, "straight",
     Colour::Premultiplied},
    {"associated_exr_to_png_made_straight", "exr", "png", TypeDesc::HALF, "associated",
     Colour::Unpremultiplied},
};

void PrintTo(const ConventionCase& c, std::ostream* os) {
  *os << c.name;
}

class CliAlphaConventionTest : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(CliAlphaConventionTest, ColourByTheRule) {
  const ConventionCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.in), out = dir.Str("out." + c.out);
  OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
  spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);  // stored as given, whatever it means
  std::vector<float> pixels(4 * kWidth * kHeight);
  for (int p = 0; p < kWidth * kHeight; ++p) {
    pixels[4 * p + 3] = Sample(p, 3);
    // Colour no brighter than alpha, so that either convention holds it.
    for (int ch = 0; ch < 3; ++ch) pixels[4 * p + ch] = Sample(p, ch) * pixels[4 * p + 3];
  }
  {
    auto file = OIIO::ImageOutput::create(in);
    ASSERT_TRUE(file && file->open(in, spec)) << OIIO::geterror();
    ASSERT_TRUE(file->write_image(TypeDesc::FLOAT, pixels.data())) << file->geterror();
  }
  const testing::RunResult run = RunSpallow({"render", in, out, "--alpha", c.alpha, "--amount",
                                             "40", "--original-alpha", "add", "--seed", "3", "-q"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<float> was = ReadFloats(in), got = ReadFloats(out);
  ASSERT_EQ(got.size(), was.size());
  size_t changed = 0;
  for (size_t p = 0; p < was.size() / 4; ++p) {
    const float a = was[4 * p + 3], after = got[4 * p + 3];
    changed += a != after ? 1 : 0;
    for (size_t ch = 0; ch < 3; ++ch) {
      const size_t k = 4 * p + ch;
      const float colour = was[k];
      switch (c.colour) {
        case Colour::Kept:
          ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(colour)) << p;
          break;
        case Colour::AssociatedRule:
          if (a == after || a == 0.0f) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(colour)) << p;
          } else {
            ASSERT_NEAR(got[k], colour * after / a, 0x1p-10) << p;
          }
          break;
        case Colour::Premultiplied:
          ASSERT_NEAR(got[k], colour * after, 0x1p-20) << p;
          break;
        case Colour::Unpremultiplied:
          // The 8-bit output's rounding, magnified where the alpha is small.
          if (a > 0.0f && after >= 0.25f) {
            ASSERT_NEAR(got[k], colour / a, 2.0f / 255) << p;
          }
          break;
      }
    }
  }
  EXPECT_GT(changed, was.size() / 16) << "the effect hardly ran";
}

INSTANTIATE_TEST_SUITE_P(Formats, CliAlphaConventionTest, ::testing::ValuesIn(kConventionCases),
                         [](const auto& test) { return test.param.name; });

// The chunks of a PNG file in order, type and data, as stored.
std::vector<std::pair<std::string, std::string>> Chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png[i])); };
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
    at += 12 + length;
  }
  return chunks;
}

// 8-bit PNG to PNG copies every ancillary chunk as stored; the library carries a file's
// attributes from one OpenEXR or TIFF to the next.
TEST(CliFormatMetadata, PngChunksKeptAsStored) {
  ScratchFolder dir;
  const testing::Rgba image = testing::Pattern(16, 8);
  // Through libpng's full interface: text, gamma, density, time and a private chunk.
  FILE* file = std::fopen(dir.Str("in.png").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, pngInfo, 16, 8, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_gAMA_fixed(png, pngInfo, 65790);  // 1/1.52: a gamma the library's name would round
  png_set_pHYs(png, pngInfo, 2835, 2835, PNG_RESOLUTION_METER);
  png_text text[2] = {};
  text[0].compression = PNG_TEXT_COMPRESSION_NONE;
  text[0].key = const_cast<char*>("Comment");
  text[0].text = const_cast<char*>("made for a test \xa9");  // Latin-1, as tEXt is
  text[1].compression = PNG_TEXT_COMPRESSION_zTXt;
  text[1].key = const_cast<char*>("Description");
  text[1].text = const_cast<char*>("a longer text, compressed");
  png_set_text(png, pngInfo, text, 2);
  png_time time{2026, 12, 24, 10, 30, 0};
  png_set_tIME(png, pngInfo, &time);
  png_unknown_chunk own{};
  std::memcpy(own.name, "prVt", 5);  // private, safe to copy
  own.data = reinterpret_cast<png_bytep>(const_cast<char*>("ours"));
  own.size = 4;
  own.location = PNG_HAVE_IHDR;
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_unknown_chunks(png, pngInfo, &own, 1);
  png_write_info(png, pngInfo);
  for (int y = 0; y < 8; ++y) {
    png_write_row(png, image.pixels.data() + 4 * 16 * y);
  }
  png_write_end(png, pngInfo);
  png_destroy_write_struct(&png, &pngInfo);
  std::fclose(file);

  const testing::RunResult run =
      RunSpallow({"render", dir.Str("in.png"), dir.Str("out.png"), "--amount", "30"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto ancillary = [](const std::string& path) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& chunk : Chunks(testing::ReadBytes(path))) {
      if (std::islower(static_cast<unsigned char>(chunk.first[0]))) kept.push_back(chunk);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  const auto before = ancillary(dir.Str("in.png"));
  EXPECT_EQ(before.size(), 6u);
  EXPECT_EQ(ancillary(dir.Str("out.png")), before);
}

// The DPX header names its file: OUT as given, never the temporary it was written under.
TEST(CliFormatMetadata, DpxHeaderNamesTheOutput) {
  ScratchFolder dir;
  WriteFixture(dir.Str("in.dpx"), {"dpx16", "dpx", TypeDesc::UINT16, false, ""});
  const std::string out = dir.Str("out.dpx");
  const testing::RunResult run = RunSpallow({"render", dir.Str("in.dpx"), out, "--amount", "40"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string field = testing::ReadBytes(out).substr(36, 100);
  EXPECT_EQ(field.substr(0, field.find('\0')), out.substr(0, 99));
}

TEST(CliFormatMetadata, AttributesCarriedByTheLibrary) {
  for (const FormatCase& c : {kFormatCases[8], kFormatCases[4]}) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string in = dir.Str("in." + c.extension);
    OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
    spec.alpha_channel = 3;
    spec.attribute("compression", c.compression);
    spec.attribute("ImageDescription", "plate 12, take 3");
    spec.attribute("Artist", "compositing");
    spec.attribute("XResolution", 300.0f);
    spec.attribute("YResolution", 300.0f);
    spec.attribute("ResolutionUnit", "in");
    if (c.extension == "exr") {
      spec.attribute("smpte:TimeCode", TypeDesc::TypeTimeCode,
                     std::array<uint32_t, 2>{0x01020304u, 0}.data());
      spec.attribute("studio:shot", "sq010_sh020");
    }
    std::vector<float> pixels(4 * kWidth * kHeight, 0.5f);
    auto out = OIIO::ImageOutput::create(in);
    ASSERT_TRUE(out && out->open(in, spec)) << OIIO::geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data()));
    out->close();
    const std::string result = dir.Str("out." + c.extension);
    const testing::RunResult run = RunSpallow({"render", in, result, "--amount", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    OIIO::ImageSpec was, is;
    ReadStored(in, &was);
    ReadStored(result, &is);
    size_t compared = 0;
    for (const OIIO::ParamValue& attribute : was.extra_attribs) {
      const OIIO::ParamValue* kept = is.find_attribute(attribute.name());
      ASSERT_NE(kept, nullptr) << attribute.name();
      EXPECT_EQ(kept->get_string(), attribute.get_string()) << attribute.name();
      ++compared;
    }
    EXPECT_GE(compared, 6u);
  }
}

// One subimage as stored, each channel in its own type; an empty spec when there is none.
std::vector<std::byte> ReadPart(const std::string& path, int subimage, OIIO::ImageSpec* spec) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  *spec = OIIO::ImageSpec();
  if (!in || !in->seek_subimage(subimage, 0)) return {};
  *spec = in->spec();
  std::vector<std::byte> data(spec->image_bytes(true));
  EXPECT_TRUE(in->read_image(subimage, 0, 0, spec->nchannels, OIIO::TypeUnknown, data.data()));
  return data;
}

int Oiiotool(const std::string& arguments) {
  return std::system(("oiiotool " + arguments).c_str());
}

// The effect on the first part as on that image alone; every other part, of other channels and
// types, copied bit for bit with its own spec.
TEST(CliFormatParts, FirstRenderedOthersCopied) {
  ScratchFolder dir;
  WriteFixture(dir.Str("a.exr"), kFormatCases[8]);
  OIIO::ImageSpec spec(kWidth, kHeight, 2, TypeDesc::FLOAT);
  spec.channelnames = {"Z", "mask"};
  spec.channelformats = {TypeDesc::FLOAT, TypeDesc::HALF};
  spec.alpha_channel = -1;
  spec.attribute("name", "depth");
  spec.attribute("comment", "the second part");
  std::vector<float> depth(2 * kWidth * kHeight);
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = Sample(static_cast<int>(i), 1) * 100.0f;
  auto out = OIIO::ImageOutput::create("exr");
  ASSERT_TRUE(out && out->open(dir.Str("b.exr"), spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, depth.data())) << out->geterror();
  out->close();
  ASSERT_EQ(
      Oiiotool(dir.Str("a.exr") + " " + dir.Str("b.exr") + " --siappend -o " + dir.Str("two.exr")),
      0);

  const std::vector<std::string> settings = {"-q", "--amount", "60", "--noise", "squared"};
  std::vector<std::string> args = {"render", dir.Str("two.exr"), dir.Str("out.exr")};
  args.insert(args.end(), settings.begin(), settings.end());
  ASSERT_EQ(RunSpallow(args).exitCode, 0);
  args = {"render", dir.Str("a.exr"), dir.Str("alone.exr")};
  args.insert(args.end(), settings.begin(), settings.end());
  ASSERT_EQ(RunSpallow(args).exitCode, 0);

  OIIO::ImageSpec first, alone, input;
  const std::vector<std::byte> rendered = ReadPart(dir.Str("out.exr"), 0, &first);
  EXPECT_EQ(rendered, ReadPart(dir.Str("alone.exr"), 0, &alone));
  EXPECT_NE(rendered, ReadPart(dir.Str("two.exr"), 0, &input));
  EXPECT_EQ(first.channelnames, input.channelnames);

  OIIO::ImageSpec copied, original;
  const std::vector<std::byte> copy = ReadPart(dir.Str("out.exr"), 1, &copied);
  EXPECT_EQ(copy, ReadPart(dir.Str("two.exr"), 1, &original));
  EXPECT_EQ(copied.channelnames, original.channelnames);
  EXPECT_EQ(copied.channelformats, original.channelformats);
  EXPECT_EQ(copied.get_string_attribute("comment"), "the second part");
  EXPECT_EQ(copied.get_string_attribute("name"), original.get_string_attribute("name"));
  ReadPart(dir.Str("out.exr"), 2, &copied);
  EXPECT_EQ(copied.nchannels, 0) << "a part that was not in the input";
}

// One subimage of a fixture: each channel in its own type, values Sample × scale + offset.
struct PartFixture {
  int width, height;
  std::vector<std::string> channels;
  std::vector<TypeDesc> types;
  float scale = 1.0f, offset = 0.0f;
};

// The parts as one file through the library's own writer (OpenEXR parts share the first's
// display window, as that format requires).
void WriteParts(const std::string& path, const std::vector<PartFixture>& parts) {
  std::vector<OIIO::ImageSpec> specs;
  for (const PartFixture& part : parts) {
    OIIO::ImageSpec spec(part.width, part.height, static_cast<int>(part.channels.size()),
                         part.types[0]);
    spec.channelnames = part.channels;
    if (std::count(part.types.begin(), part.types.end(), part.types[0]) !=
        static_cast<long>(part.types.size())) {
      spec.channelformats = part.types;
    }
    const auto alpha = std::find(part.channels.begin(), part.channels.end(), "A");
    spec.alpha_channel =
        alpha == part.channels.end() ? -1 : static_cast<int>(alpha - part.channels.begin());
    if (path.ends_with(".exr")) {
      spec.full_width = parts[0].width;
      spec.full_height = parts[0].height;
    }
    specs.push_back(spec);
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, static_cast<int>(specs.size()), specs.data()))
      << OIIO::geterror();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(out->open(path, specs[i], OIIO::ImageOutput::AppendSubimage));
    }
    std::vector<float> values(specs[i].image_pixels() * parts[i].channels.size());
    for (size_t v = 0; v < values.size(); ++v) {
      values[v] =
          Sample(static_cast<int>(v), static_cast<int>(i)) * parts[i].scale + parts[i].offset;
    }
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close()) << out->geterror();
}

// One channel of a subimage, read through the library in type.
std::vector<std::byte> ReadChannel(const std::string& path, int subimage, int channel,
                                   TypeDesc type) {
  auto in = OIIO::ImageInput::open(path);
  if (!in || !in->seek_subimage(subimage, 0)) return {};
  std::vector<std::byte> data(in->spec().image_pixels() * type.size());
  EXPECT_TRUE(in->read_image(subimage, 0, channel, channel + 1, type, data.data()))
      << in->geterror();
  return data;
}

const PartFixture kRgbaHalf{kWidth, kHeight, {"R", "G", "B", "A"}, {4, TypeDesc::HALF}};
const PartFixture kRgbaByte{kWidth, kHeight, {"R", "G", "B", "A"}, {4, TypeDesc::UINT8}};
// Depth and a mask beside it, of another size, as a renderer's second part has them.
const PartFixture kDepthMask{20, 9, {"Z", "mask"}, {TypeDesc::FLOAT, TypeDesc::HALF}, 5.0f, -2.0f};
const PartFixture kRgb16{20, 9, {"R", "G", "B"}, {3, TypeDesc::UINT16}};
const PartFixture kGreyFloat{7, 30, {"Y"}, {TypeDesc::FLOAT}, 3.0f, -1.0f};

struct PartsCase {
  std::string name, in, out;
  std::vector<PartFixture> parts;
  std::vector<std::vector<TypeDesc>> written;  // each other part's channel types in OUT
  bool named = true;  // OUT keeps the channel names (TIFF names only colour and alpha)
};

void PrintTo(const PartsCase& c, std::ostream* os) {
  *os << c.name;
}

// TIFF holds one type a page and no half (the library widens it), OpenEXR no 8 or 16-bit
// integers: each is widened to a type that reads back as the same values.
const PartsCase kPartsCases[] = {
    {"exr_parts_to_tiff", "exr", "tif", {kRgbaHalf, kDepthMask}, {{2, TypeDesc::FLOAT}}, false},
    {"tiff_pages_to_tiff",
     "tif",
     "tif",
     {kRgbaByte, kRgb16, kGreyFloat},
     {{3, TypeDesc::UINT16}, {TypeDesc::FLOAT}}},
    {"tiff_pages_to_exr",
     "tif",
     "exr",
     {kRgbaByte, kRgb16, kGreyFloat},
     {{3, TypeDesc::FLOAT}, {TypeDesc::FLOAT}}},
    {"exr_parts_to_exr", "exr", "exr", {kRgbaHalf, kDepthMask}, {kDepthMask.types}},
};

class CliFormatPartsTest : public ::testing::TestWithParam<PartsCase> {};

// The first subimage rendered as that image alone would be; every other one read back, channel
// by channel in its own type, exactly as stored, with its size and channel names.
TEST_P(CliFormatPartsTest, FirstRenderedOthersReadBackAsStored) {
  const PartsCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.in), out = dir.Str("out." + c.out);
  WriteParts(in, c.parts);
  WriteParts(dir.Str("first." + c.in), {c.parts[0]});
  const std::vector<std::string> effect = {"-q", "--amount", "60", "--noise", "squared"};
  testing::RunResult run = RunSpallow(testing::Concat({"render", in, out}, effect));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = RunSpallow(
      testing::Concat({"render", dir.Str("first." + c.in), dir.Str("alone." + c.out)}, effect));
  ASSERT_EQ(run.exitCode, 0) << run.err;

  OIIO::ImageSpec first, alone, original;
  const std::vector<std::byte> rendered = ReadPart(out, 0, &first);
  EXPECT_EQ(rendered, ReadPart(dir.Str("alone." + c.out), 0, &alone));
  EXPECT_NE(rendered, ReadPart(in, 0, &original));
  for (size_t i = 1; i < c.parts.size(); ++i) {
    SCOPED_TRACE("subimage " + std::to_string(i));
    const int subimage = static_cast<int>(i);
    OIIO::ImageSpec copied, stored;
    ReadPart(out, subimage, &copied);
    ReadPart(in, subimage, &stored);
    ASSERT_EQ(copied.nchannels, stored.nchannels);
    EXPECT_EQ(copied.width, stored.width);
    EXPECT_EQ(copied.height, stored.height);
    if (c.named) {
      EXPECT_EQ(copied.channelnames, stored.channelnames);
    }
    for (int ch = 0; ch < stored.nchannels; ++ch) {
      EXPECT_EQ(copied.channelformat(ch), c.written[i - 1][static_cast<size_t>(ch)])
          << stored.channelnames[static_cast<size_t>(ch)];
      const TypeDesc type = stored.channelformat(ch);
      const std::vector<std::byte> values = ReadChannel(in, subimage, ch, type);
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(ReadChannel(out, subimage, ch, type), values)
          << stored.channelnames[static_cast<size_t>(ch)] << " does not read back as stored";
    }
  }
  ReadPart(out, static_cast<int>(c.parts.size()), &first);
  EXPECT_EQ(first.nchannels, 0) << "a subimage that was not in the input";
}

INSTANTIATE_TEST_SUITE_P(Parts, CliFormatPartsTest, ::testing::ValuesIn(kPartsCases),
                         [](const auto& test) { return test.param.name; });

// Refused, naming the rule, with nothing written: parts and channel types a format cannot hold.
TEST(CliFormatParts, WhatCannotBeKeptIsRefused) {
  ScratchFolder dir;
  WriteFixture(dir.Str("a.exr"), kFormatCases[8]);
  ASSERT_EQ(
      Oiiotool(dir.Str("a.exr") + " " + dir.Str("a.exr") + " --siappend -o " + dir.Str("two.exr")),
      0);
  WriteParts(dir.Str("pages.tif"), {kRgbaByte, kRgb16, kGreyFloat});
  // Integer ids beside float depth: no one type of a TIFF page reads back as both.
  WriteParts(dir.Str("ids.exr"),
             {kRgbaHalf, {20, 9, {"Z", "id"}, {TypeDesc::FLOAT, TypeDesc::UINT32}}});
  WriteFixture(dir.Str("uint32.tif"), kFormatCases[12]);
  WriteFixture(dir.Str("double.tif"), kFormatCases[14]);
  WriteMixedExr(dir.Str("first_ids.exr"), {"R", "G", "B", "A", "id"},
                {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::UINT32});
  struct Case {
    std::string in, out, says;
  };
  for (const Case& c :
       {Case{"two.exr", "out.png", "2 subimages and png holds only one"},
        Case{"pages.tif", "out.dpx", "3 subimages and dpx holds only one"},
        Case{"ids.exr", "out.tif", "subimage 1 has channels of float and uint"},
        Case{"uint32.tif", "out.png", "are 32-bit unsigned integers, and png has no"},
        Case{"double.tif", "out.exr", "are double, and openexr has no type"},
        Case{"first_ids.exr", "out.tif", "are half and uint, and tiff holds one"}}) {
    SCOPED_TRACE(c.in + " to " + c.out);
    const auto run = RunSpallow({"render", dir.Str(c.in), dir.Str(c.out), "--amount", "50"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Str(c.out)));
  }
}

// What the OpenEXR library would allocate for, or abort on, is refused before it opens the file,
// with a message naming the header's claim, and nothing written.
TEST(CliFormatParts, ExrHeadersClaimingTooMuchAreRefused) {
  ScratchFolder dir;
  OIIO::ImageSpec spec(4, 4, 4, TypeDesc::HALF);
  spec.alpha_channel = 3;
  spec.attribute("comment", "a note");
  spec.attribute("compression", "zip");  // read 16 rows at a time
  auto out = OIIO::ImageOutput::create("exr");
  const std::vector<float> pixels(4 * 4 * 4, 0.5f);
  ASSERT_TRUE(out && out->open(dir.Str("in.exr"), spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  out->close();
  const std::string valid = testing::ReadBytes(dir.Str("in.exr"));
  struct Case {
    std::string name;
    std::string after;  // the attribute's name and type
    size_t skip;        // bytes after them left as they are (its size, 4, and more)
    std::string bytes;  // then written over what follows
    std::string says;
  };
  const Case cases[] = {
      {"an attribute's size", std::string("comment\0string\0", 15), 0, "\xff\xff\xff\x7f",
       "attribute \"comment\" claims 2147483647 bytes"},
      // The library passes it on, and the reader aborts on a type it does not know.
      {"a channel's type", std::string("channels\0chlist\0", 16), 4 + 2,
       std::string("\x07\0\0\0", 4),
       "channel \"A\" has pixel type 7; accepted: 0 (uint), 1 (half), 2 (float)"},
      // 4 rows, but a line buffer of 16 rows of 2^23 pixels is allocated on opening.
      {"a wide data window", std::string("dataWindow\0box2i\0", 17), 4 + 8,
       std::string("\xff\xff\x7f\0", 4),
       "data window is 8388608 x 4, read 16 rows at a time by its compression: more than the "
       "limit of 100000000 pixels"},
      // Streamed past the pixel limit, but a table of 2^26 blocks is allocated on opening.
      {"a tall data window", std::string("dataWindow\0box2i\0", 17), 4 + 12,
       std::string("\xff\xff\xff\x3f", 4),
       "data window is 4 x 1073741824: 67108864 blocks of pixels, whose table and headers alone "
       "take more than the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = valid;
    const size_t at = bytes.find(c.after);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + c.after.size() + c.skip, c.bytes.size(), c.bytes);
    testing::WriteBytes(dir.Str("bad.exr"), bytes);
    const auto run =
        RunSpallow({"render", dir.Str("bad.exr"), dir.Str("out.exr"), "--amount", "50"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Str("out.exr")));
  }
}

}  // namespace
}  // namespace spallow
