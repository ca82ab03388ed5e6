// DDS pixel formats the library's reader never finishes reading (a mask in use without bits)
// are refused from the header, before any work, from a file and from standard input alike;
// those it reads, uncompressed and compressed, still render. Through the image-file module in
// this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imageio/image_job.h"
#include "tests/cli_runner.h"
#include "tests/dds_fixture.h"
#include "tests/image_module.h"

namespace spallow {
namespace {

using testing::DdsFormat;

constexpr uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCC = 0x4, kRgb = 0x40,
                   kLuminance = 0x20000;

struct DdsCase {
  std::string name;
  DdsFormat format;
  std::string refusal;  // what the message says; empty: it renders
};

void PrintTo(const DdsCase& c, std::ostream* os) {
  *os << c.name;
}

const DdsCase kDdsCases[] = {
    // Two colour channels, as texture tools write them: blue has no bits.
    {"rg8", {kRgb, 16, {0xFF, 0xFF00, 0, 0}}, "and the blue mask is empty"},
    {"rgba_without_alpha_bits",
     {kRgb | kAlphaPixels, 32, {0xFF, 0xFF00, 0xFF0000, 0}},
     "and the alpha mask is empty"},
    {"luminance_alpha_without_alpha_bits",
     {kLuminance | kAlphaPixels, 16, {0xFF, 0, 0, 0}},
     "from the red and alpha masks"},
    {"luminance_without_bits", {kLuminance, 8, {0, 0xFF, 0, 0}}, "the red mask is empty"},
    // Alpha-only beside alpha pixels reads the green mask too; the flag outranks RGB.
    {"alpha_pixels_alpha_only",
     {kAlphaOnly | kAlphaPixels | kRgb, 16, {0xFF, 0, 0, 0xFF00}},
     "from the alpha and green masks, and the green mask is empty"},
    {"alpha_pixels_alone",
     {kAlphaPixels, 32, {0, 0xFF00, 0xFF0000, 0xFF000000}},
     "the red mask is empty"},
    {"l8", {kLuminance, 8, {0xFF, 0, 0, 0}}, ""},
    {"l8a8", {kLuminance | kAlphaPixels, 16, {0xFF, 0, 0, 0xFF00}}, ""},
    {"a8", {kAlphaOnly, 8, {0, 0, 0, 0xFF}}, ""},
    {"rgb565", {kRgb, 16, {0xF800, 0x7E0, 0x1F, 0}}, ""},
    {"rgb8", {kRgb, 24, {0xFF0000, 0xFF00, 0xFF, 0}}, ""},
    {"rgba8", {kRgb | kAlphaPixels, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}}, ""},
    // Compressed: the masks are not read, whatever they hold.
    {"dxt1", {kFourCC, 0, {}, "DXT1"}, ""},
    {"dxt5_rgb_flagged", {kFourCC | kRgb | kAlphaPixels, 0, {}, "DXT5"}, ""},
    {"bc5", {kFourCC, 0, {}, "ATI2"}, ""},
};

class DdsHeaderTest : public ::testing::TestWithParam<DdsCase> {};

TEST_P(DdsHeaderTest, RefusedFromTheHeaderOrRendered) {
  const DdsCase& c = GetParam();
  testing::ScratchFolder dir;
  constexpr uint32_t kSide = 4;
  // Sixteen bytes a block of 4 x 4 covers every format here; extra bytes are not read.
  std::string pixels;
  for (uint32_t i = 0; i < kSide * kSide * 4; ++i) pixels += static_cast<char>(i * 37 + 11);
  const std::string bytes = testing::DdsFile(kSide, kSide, c.format, pixels);
  testing::WriteBytes(dir / "in.dds", bytes);
  imageio::ImageJob job;
  job.in = dir.Str("in.dds");
  job.out = dir.Str("out.tif");
  job.format = "tiff";
  job.maxPixels = 1 << 20;
  job.settings.amount = 0.4f;
  if (c.refusal.empty()) {
    const imageio::ImageOutcome outcome = testing::ImageModule().render(job);
    ASSERT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Done) << outcome.message;
    EXPECT_TRUE(std::filesystem::exists(job.out));
    return;
  }
  // The header alone is read here, so a missing refusal fails rather than hangs the render.
  imageio::FrameMemory memory;
  ASSERT_EQ(testing::ImageModule().frameMemory(job, &memory).kind,
            imageio::ImageOutcome::Kind::Failure);
  const std::vector<uint8_t> stdinBytes(bytes.begin(), bytes.end());
  for (const std::vector<uint8_t>* from :
       {static_cast<const std::vector<uint8_t>*>(nullptr), &stdinBytes}) {
    job.bytes = from;
    const imageio::ImageOutcome outcome = testing::ImageModule().render(job);
    EXPECT_EQ(outcome.kind, imageio::ImageOutcome::Kind::Failure);
    EXPECT_NE(outcome.message.find("which the image library's reader never finishes reading"),
              std::string::npos)
        << outcome.message;
    EXPECT_NE(outcome.message.find(c.refusal), std::string::npos) << outcome.message;
    EXPECT_FALSE(std::filesystem::exists(job.out));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DdsHeaderTest, ::testing::ValuesIn(kDdsCases),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace spallow
