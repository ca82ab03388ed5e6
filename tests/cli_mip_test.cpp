// MIP-mapped files (textures) through the spallow program: the top level rendered as the same
// image of one level would be, and every level below it what the library's texture maker makes
// from the rendered top with the settings the input was made with.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

struct MipCase {
  std::string name;
  std::string in, out;  // extensions
  TypeDesc type;
  bool straight;  // TIFF's extra-samples tag says unassociated
  int tileWidth, tileHeight;
  std::string wrap;
  std::string filter;
  // That made it, as the library's tools record it (the filter is recorded there alone).
  std::string commandLine;
  TypeDesc outType;  // OUT's, by the rule for types OUT's format lacks
};

const MipCase kMipCases[] = {
    {"tx8_straight", "tx", "tx", TypeDesc::UINT8, true, 16, 32, "periodic,clamp", "lanczos3",
     "maketx top.tif -o in.tx --filter lanczos3 --tile 16 32", TypeDesc::UINT8},
    {"tif16_associated", "tif", "tif", TypeDesc::UINT16, false, 32, 16, "mirror,black", "",
     "maketx top.tif -o in.tif", TypeDesc::UINT16},
    {"exr_half", "exr", "exr", TypeDesc::HALF, false, 8, 24, "clamp,periodic", "catmull-rom",
     "oiiotool top.exr -otex:filter=catmull-rom:wrap=clamp,periodic in.exr", TypeDesc::HALF},
    {"exr_float", "exr", "exr", TypeDesc::FLOAT, false, 16, 16, "black,black", "", "",
     TypeDesc::FLOAT},
    {"tx8_to_exr", "tx", "exr", TypeDesc::UINT8, true, 16, 16, "periodic,periodic", "gaussian",
     "maketx top.tif --filter gaussian -o in.tx", TypeDesc::HALF},
};

void PrintTo(const MipCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr int kWidth = 37, kHeight = 22;  // odd sizes: levels of 18 x 11, 9 x 5, ...

// The top level, in [0, 1], alpha at 0 and 1 too.
OIIO::ImageBuf Top(const MipCase& c) {
  OIIO::ImageSpec spec(kWidth, kHeight, 4, c.type);
  spec.alpha_channel = 3;
  if (c.straight) spec.attribute("oiio:UnassociatedAlpha", 1);
  std::vector<float> pixels(4 * kWidth * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    pixels[i] = i % 4 == 3 && i % 7 < 2 ? static_cast<float>(i % 7) : float((h >> 9) % 1001) / 1000;
  }
  OIIO::ImageBuf top(spec);
  top.set_pixels(OIIO::ROI::All(), TypeDesc::FLOAT, pixels.data());
  return top;
}

// What the texture maker is told for the case; format is the file's type.
OIIO::ImageSpec TextureConfig(const MipCase& c, TypeDesc format) {
  OIIO::ImageSpec config;
  config.format = format;
  config.tile_width = c.tileWidth;
  config.tile_height = c.tileHeight;
  config.tile_depth = 1;
  config.attribute("wrapmodes", c.wrap);
  config.attribute("DateTime", "2001:02:03 04:05:06");
  if (!c.filter.empty()) config.attribute("maketx:filtername", c.filter);
  if (!c.commandLine.empty()) config.attribute("Software", "OpenImageIO 2.4.7 : " + c.commandLine);
  return config;
}

// The first levels as stored, every one by default, and the top's spec.
std::vector<std::vector<std::byte>> Levels(const std::string& path, OIIO::ImageSpec* top,
                                           int most = 100) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  std::vector<std::vector<std::byte>> levels;
  if (!in) return levels;
  *top = in->spec();
  for (int m = 0; m < most && in->seek_subimage(0, m); ++m) {
    const OIIO::ImageSpec& spec = in->spec();
    levels.emplace_back(spec.image_bytes());
    EXPECT_TRUE(in->read_image(0, m, 0, spec.nchannels, spec.format, levels.back().data()))
        << in->geterror();
  }
  return levels;
}

const std::vector<std::string> kEffect = {"--amount", "40",     "--original-alpha",
                                          "add",      "--seed", "7"};

std::vector<std::string> Render(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"render", in, out};
  args.insert(args.end(), kEffect.begin(), kEffect.end());
  return args;
}

class CliMipTest : public ::testing::TestWithParam<MipCase> {};

TEST_P(CliMipTest, TopByTheRuleLevelsMadeAgainFromIt) {
  const MipCase& c = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str("in." + c.in), out = dir.Str("out." + c.out);
  const OIIO::ImageBuf top = Top(c);
  ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, top, in,
                                               TextureConfig(c, c.type)))
      << OIIO::geterror();
  // The same top level as a file of one level.
  const std::string flat = dir.Str("flat." + c.in), flatOut = dir.Str("flat-out." + c.out);
  ASSERT_TRUE(top.write(flat)) << top.geterror();
  OIIO::ImageSpec inSpec, outSpec, flatSpec;
  const size_t inLevels = Levels(in, &inSpec).size();
  ASSERT_GT(inLevels, 4u);

  const testing::RunResult run = RunSpallow(Render(in, out));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(RunSpallow(Render(flat, flatOut)).exitCode, 0);
  const std::vector<std::vector<std::byte>> levels = Levels(out, &outSpec);
  ASSERT_EQ(levels.size(), inLevels);
  EXPECT_EQ(outSpec.format, c.outType);
  EXPECT_EQ(outSpec.tile_width, c.tileWidth);
  EXPECT_EQ(outSpec.tile_height, c.tileHeight);
  EXPECT_EQ(outSpec.get_string_attribute("wrapmodes"), inSpec.get_string_attribute("wrapmodes"));
  EXPECT_EQ(outSpec.get_string_attribute("DateTime"), "2001:02:03 04:05:06");
  // Between formats, OUT's own convention.
  EXPECT_EQ(outSpec.get_int_attribute("oiio:UnassociatedAlpha"),
            c.in == c.out ? inSpec.get_int_attribute("oiio:UnassociatedAlpha") : 0);
  const std::vector<std::vector<std::byte>> flatLevels = Levels(flatOut, &flatSpec);
  ASSERT_EQ(flatLevels.size(), 1u);
  EXPECT_TRUE(levels[0] == flatLevels[0]) << "the top is not rendered as the same image would be";

  // The texture maker on the rendered top, as the output stores it.
  OIIO::ImageSpec renderedSpec = outSpec;
  renderedSpec.channelformats.clear();
  OIIO::ImageBuf rendered(renderedSpec, const_cast<std::byte*>(levels[0].data()));
  OIIO::ImageSpec config = TextureConfig(c, c.outType);
  if (const std::string compression = outSpec.get_string_attribute("compression");
      !compression.empty()) {
    config.attribute("compression", compression);
  }
  const std::string expected = dir.Str("expected." + c.out);
  ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, rendered,
                                               expected, config))
      << OIIO::geterror();
  OIIO::ImageSpec expectedSpec;
  const std::vector<std::vector<std::byte>> made = Levels(expected, &expectedSpec);
  ASSERT_EQ(made.size(), levels.size());
  for (size_t m = 1; m < levels.size(); ++m) {
    EXPECT_TRUE(levels[m] == made[m]) << "level " << m << " is not the texture maker's";
  }
  const std::string average = outSpec.get_string_attribute("oiio:AverageColor");
  EXPECT_EQ(average, expectedSpec.get_string_attribute("oiio:AverageColor"));
  EXPECT_NE(average, inSpec.get_string_attribute("oiio:AverageColor")) << "the input's, kept";
}

INSTANTIATE_TEST_SUITE_P(Textures, CliMipTest, ::testing::ValuesIn(kMipCases),
                         [](const auto& test) { return test.param.name; });

// A tiled OpenEXR RIP map (levels halved across and down apart), byte by byte, since the library
// writes none: 4 x 2 RGBA half, uncompressed, one tile a level; alphas of 0, 0.5 and 1.
std::string RipMap() {
  std::string b = "\x76\x2f\x31\x01";
  const auto i32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  const auto attribute = [&](const char* name, const char* type, uint32_t size) {
    b += name + std::string(1, '\0') + type + std::string(1, '\0');
    i32(size);
  };
  i32(0x202);  // version 2, tiled
  attribute("channels", "chlist", 4 * 18 + 1);
  for (const char* channel : {"A", "B", "G", "R"}) {
    b += channel + std::string(1, '\0');
    i32(1);  // half
    i32(0);  // linear, reserved
    i32(1);
    i32(1);
  }
  b += '\0';
  attribute("compression", "compression", 1);
  b += '\0';
  for (const char* window : {"dataWindow", "displayWindow"}) {
    attribute(window, "box2i", 16);
    for (const uint32_t v : {0u, 0u, 3u, 1u}) i32(v);
  }
  attribute("lineOrder", "lineOrder", 1);
  b += '\0';
  attribute("pixelAspectRatio", "float", 4);
  i32(0x3f800000);
  attribute("screenWindowCenter", "v2f", 8);
  i32(0);
  i32(0);
  attribute("screenWindowWidth", "float", 4);
  i32(0x3f800000);
  attribute("tiles", "tiledesc", 9);
  i32(4);
  i32(4);
  b += '\2';  // RIP map, sizes rounded down
  b += '\0';
  // Levels by rows of levels: widths 4, 2, 1 at heights 2, then 1.
  struct Level {
    uint32_t lx, ly, width, height;
  };
  const Level levels[] = {{0, 0, 4, 2}, {1, 0, 2, 2}, {2, 0, 1, 2},
                          {0, 1, 4, 1}, {1, 1, 2, 1}, {2, 1, 1, 1}};
  uint64_t at = b.size() + 8 * std::size(levels);
  for (const Level& l : levels) {
    for (int k = 0; k < 8; ++k) b += static_cast<char>((at >> (8 * k)) & 0xFF);
    at += 20 + 8 * l.width * l.height;
  }
  const uint16_t alphas[] = {0x0000, 0x3800, 0x3c00, 0x3400};
  for (const Level& l : levels) {
    for (const uint32_t v : {0u, 0u, l.lx, l.ly, 8 * l.width * l.height}) i32(v);
    for (uint32_t y = 0; y < l.height; ++y) {
      for (int channel = 0; channel < 4; ++channel) {
        for (uint32_t x = 0; x < l.width; ++x) {
          const uint16_t v = channel == 0 ? alphas[(x + 2 * y) % 4]
                                          : static_cast<uint16_t>(0x3000 + 0x100 * channel + x);
          b += static_cast<char>(v & 0xFF);
          b += static_cast<char>(v >> 8);
        }
      }
    }
  }
  return b;
}

// Levels the library cannot make again are refused before any work, naming why, with nothing
// written; OUT of one level gets the top alone, rendered as a file of that level alone would be.
TEST(CliMipLevels, RipMapRefusedWhereLevelsAreKeptTopAloneElsewhere) {
  ScratchFolder dir;
  const std::string rip = dir.Str("rip.exr");
  testing::WriteBytes(rip, RipMap());
  OIIO::ImageSpec spec;
  // The library's reader lists a RIP map's levels as a MIP map's, and reads the top alone right.
  ASSERT_EQ(Levels(rip, &spec, 1).size(), 1u);

  ASSERT_EQ(spec.width, 4);

  const testing::RunResult refused = RunSpallow(Render(rip, dir.Str("out.exr")));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("it is an OpenEXR RIP map"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("accepted: an OUT of one level"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Str("out.exr")));

  OIIO::ImageBuf top(rip);
  ASSERT_TRUE(top.write(dir.Str("flat.exr"))) << top.geterror();
  ASSERT_EQ(RunSpallow(Render(rip, dir.Str("top.png"))).exitCode, 0);
  ASSERT_EQ(RunSpallow(Render(dir.Str("flat.exr"), dir.Str("flat.png"))).exitCode, 0);
  OIIO::ImageSpec topSpec, flatSpec;
  EXPECT_TRUE(Levels(dir.Str("top.png"), &topSpec) == Levels(dir.Str("flat.png"), &flatSpec));
  EXPECT_EQ(topSpec.width, 4);
}

// The texture maker holds every level at once: where they are made again, all of them count
// against --max-pixels; an OUT of one level weighs the top alone.
TEST(CliMipLevels, EveryLevelMadeAgainCountsAgainstTheLimit) {
  ScratchFolder dir;
  const MipCase& c = kMipCases[0];
  const std::string in = dir.Str("in.tx");
  ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, Top(c), in,
                                               TextureConfig(c, c.type)))
      << OIIO::geterror();
  const std::string limit = std::to_string(kWidth * kHeight + 100);  // levels below: 254 pixels
  const testing::RunResult refused =
      RunSpallow({"render", in, dir.Str("out.tx"), "--max-pixels", limit, "-q"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("its 6 MIP levels together are 1068 pixels, more than the limit of " +
                             limit + " pixels"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Str("out.tx")));
  EXPECT_EQ(RunSpallow({"render", in, dir.Str("out.png"), "--max-pixels", limit, "-q"}).exitCode,
            0);
}

}  // namespace
}  // namespace spallow
