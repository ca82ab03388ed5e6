// Frames in flight under a memory limit: at the default --jobs no more frames at once than fit,
// each counted from its input's header as the tool really holds it (a float frame takes far more
// than 4 bytes a pixel), and a frame that cannot fit at all is refused before any work. The limit
// is a cgroup v2 one, shown to the program alone.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int kSide = 512;

// An OpenEXR file of `parts` parts, or a file in the format the extension names.
void WriteImage(const std::string& path, int channels, TypeDesc type, int parts = 1) {
  std::vector<OIIO::ImageSpec> specs(static_cast<size_t>(parts),
                                     OIIO::ImageSpec(kSide, kSide, channels, type));
  const std::vector<float> pixels(static_cast<size_t>(kSide * kSide * channels), 0.5f);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, parts, specs.data())) << OIIO::geterror();
  for (int part = 0; part < parts; ++part) {
    ASSERT_TRUE(part == 0 || out->open(path, specs[static_cast<size_t>(part)],
                                       OIIO::ImageOutput::AppendSubimage));
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
}

struct LimitCase {
  std::string name;
  // "png", "webp", "float" (RGBA OpenEXR), "half_rgb", "two_parts" (float RGBA, twice)
  std::string input;
  std::vector<std::string> args;  // IN and OUT are in_%04d.<ext> and out_%04d.<ext> for "%"
  uint64_t limit;
  int exitCode;
  std::vector<std::string> said;  // each in standard error
  bool notice;                    // a note that fewer frames run at once
  int written;                    // output files
};

// Frames of 512 x 512: an 8-bit PNG holds its file, rows and image, about 3 MiB; a WebP its
// encoder's 32 bytes a pixel, about 9 MiB; a float OpenEXR 4 MiB of pixels, its 8-bit alpha,
// the library's buffers and the written file read back, about 37 MiB. Counted at 4 bytes a pixel,
// each would be 1 MiB.
const LimitCase kLimitCases[] = {
    {"png_sequence_one_at_a_time",
     "png",
     {"%", "--frames", "1-3"},
     5 * kMiB,
     0,
     {"note: one frame at a time, not ", "a frame of \"", "512 x 512, 4 bytes a pixel",
      "and 5.0 MiB of memory is available; --jobs sets the number"},
     true,
     3},
    {"float_sequence_one_at_a_time",
     "float",
     {"%", "--frames", "1-3"},
     50 * kMiB,
     0,
     {"note: one frame at a time, not ",
      "(512 x 512, 4 channels of float and an 8-bit copy of the alpha)"},
     true,
     3},
    {"half_rgb_gets_its_alpha_counted",
     "half_rgb",
     {"%", "--frames", "1-3"},
     40 * kMiB,
     0,
     {"note: one frame at a time, not ", "4 channels of half with an opaque alpha added"},
     true,
     3},
    {"other_subimages_count",
     "two_parts",
     {"%", "--frames", "1-3"},
     48 * kMiB,
     0,
     {"note: one frame at a time, not ", "and 1 other subimage)"},
     true,
     3},
    {"webp_sequence_counts_its_encoder",
     "webp",
     {"%", "--frames", "1-3"},
     12 * kMiB,
     0,
     {"note: one frame at a time, not ",
      "(512 x 512, 4 bytes a pixel, the file and libwebp's encoder)"},
     true,
     3},
    {"float_sequence_all_at_once_with_room",
     "float",
     {"%", "--frames", "1-3"},
     uint64_t{24} << 30,
     0,
     {},
     false,
     3},
    {"explicit_jobs_left_as_given",
     "float",
     {"%", "--frames", "1-3", "--jobs", "3"},
     50 * kMiB,
     0,
     {},
     false,
     3},
    {"still_as_every_frame",
     "float",
     {"in_0001.exr", "out_%04d.exr", "--frames", "1-3"},
     50 * kMiB,
     0,
     {"note: one frame at a time, not ", "a frame of \"in_0001.exr\""},
     true,
     3},
    {"float_frame_past_the_memory",
     "float",
     {"in_0001.exr", "out.exr"},
     16 * kMiB,
     1,
     {"cannot render \"in_0001.exr\": a frame takes ",
      "4 channels of float and an 8-bit copy of the alpha), more than the 16.0 MiB of memory "
      "available; accepted: "},
     false,
     0},
    {"png_frame_past_the_memory",
     "png",
     {"in_0001.png", "out.png"},
     2 * kMiB,
     1,
     {"cannot render \"in_0001.png\": a frame takes ", "more than the 2.0 MiB of memory available"},
     false,
     0},
    {"sequence_frame_past_the_memory_even_with_jobs",
     "float",
     {"%", "--frames", "1-3", "--jobs", "1"},
     16 * kMiB,
     1,
     {"in_0001.exr\": a frame takes ", "more than the 16.0 MiB of memory available"},
     false,
     0},
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class CliMemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CliMemoryLimitTest, FramesInFlightFitTheLimit) {
  const LimitCase& c = GetParam();
  if (c.notice && std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "one frame at a time anyway";
  }
  ScratchFolder dir;
  const std::string why = testing::FakeMemoryLimit(dir / "cgroup", c.limit);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string extension = c.input == "png" || c.input == "webp" ? c.input : "exr";
  for (int f = 1; f <= 3; ++f) {
    const std::string name = dir.Str("in_000" + std::to_string(f) + "." + extension);
    if (c.input == "png") {
      ASSERT_TRUE(testing::WritePng(name, testing::Pattern(kSide, kSide)));
    } else if (c.input == "webp") {
      WriteImage(name, 4, TypeDesc::UINT8);
    } else {
      WriteImage(name, c.input == "half_rgb" ? 3 : 4,
                 c.input == "half_rgb" ? TypeDesc::HALF : TypeDesc::FLOAT,
                 c.input == "two_parts" ? 2 : 1);
    }
  }
  std::filesystem::create_directory(dir / "out");
  std::vector<std::string> args = {"render"};
  for (const std::string& arg : c.args) {
    if (arg == "%") {
      args.push_back(dir.Str("in_%04d." + extension));
      args.push_back(dir.Str("out/out_%04d." + extension));
    } else if (arg.starts_with("in_") || arg.starts_with("out")) {
      args.push_back(arg.starts_with("in_") ? arg : "out/" + arg);
    } else {
      args.push_back(arg);
    }
  }
  args.insert(args.end(), {"--amount", "20"});
  const testing::RunResult run = RunSpallow(
      args, {.folder = dir.path(), .timeoutSeconds = 120, .controlGroups = dir / "cgroup"});
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  for (const std::string& part : c.said) {
    EXPECT_NE(run.err.find(part), std::string::npos) << "wanted: " << part << "\ngot: " << run.err;
  }
  EXPECT_EQ(run.err.find("note: ") != std::string::npos, c.notice) << run.err;
  EXPECT_EQ(run.err.find("out of memory"), std::string::npos) << run.err;
  EXPECT_EQ(testing::Snapshot(dir / "out").size(), static_cast<size_t>(c.written));
}

INSTANTIATE_TEST_SUITE_P(Table, CliMemoryLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& test) { return test.param.name; });

// Standard input has no end it must reach: more than fits is refused, not read until the system
// runs out.
TEST(CliMemoryLimit, StandardInputBeyondMemoryIsRefused) {
  ScratchFolder dir;
  const std::string why = testing::FakeMemoryLimit(dir / "cgroup", uint64_t{8} << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const testing::RunResult run = RunSpallow({"render", "-", "out.png", "--amount", "20"},
                                            {.input = std::string(size_t{6} << 20, '\0'),
                                             .folder = dir.path(),
                                             .timeoutSeconds = 120,
                                             .controlGroups = dir / "cgroup"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("cannot read standard input: it holds more than half the 8.0 MiB"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
}  // namespace spallow
