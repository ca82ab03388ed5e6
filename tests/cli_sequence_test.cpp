// The spallow program on frame sequences and raw streams, the commands that render frames in
// parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using testing::Concat;
using testing::DeepBytes;
using testing::DeepReference;
using testing::HostValues;
using testing::ModuleRender;
using testing::ReadBytes;
using testing::Rgba;
using testing::RunResult;
using testing::RunSpallow;
using testing::ScratchFolder;

// --- frame sequences ----------------------------------------------------------------------

struct PatternCase {
  std::string name, in, out;
  std::vector<std::string> files;  // the outputs for frames 7, 9, 10 and 123
};

const PatternCase kPatternCases[] = {
    {"ffmpeg_padded",
     "in_%04d.png",
     "out_%04d.png",
     {"out_0007.png", "out_0009.png", "out_0010.png", "out_0123.png"}},
    {"ffmpeg_plain",
     "in_%d.png",
     "out_%d.png",
     {"out_7.png", "out_9.png", "out_10.png", "out_123.png"}},
    {"hashes",
     "in.####.png",
     "out.####.png",
     {"out.0007.png", "out.0009.png", "out.0010.png", "out.0123.png"}},
    {"at_signs_wider_frames_than_digits",
     "in@@.png",
     "o%%_@@.png",
     {"o%_07.png", "o%_09.png", "o%_10.png", "o%_123.png"}},
    {"mixed_forms",
     "in_####.png",
     "out_%03d.png",
     {"out_007.png", "out_009.png", "out_010.png", "out_123.png"}},
    // Wider than a 64-bit number's digits, and than the 31 characters numbers were once cut to.
    {"forty_digits",
     "in_%04d.png",
     "out_%040d.png",
     {"out_" + std::string(39, '0') + "7.png", "out_" + std::string(39, '0') + "9.png",
      "out_" + std::string(38, '0') + "10.png", "out_" + std::string(37, '0') + "123.png"}},
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << c.name;
}

class CliPatternTest : public ::testing::TestWithParam<PatternCase> {};

// Each frame reads its own input: frame f's input has alpha salt f, so a mix-up shows.
TEST_P(CliPatternTest, EachFrameFromItsInputToItsOutput) {
  const PatternCase& c = GetParam();
  ScratchFolder dir;
  const int64_t frames[] = {7, 9, 10, 123};
  const auto inputName = [&](int64_t f, const char* form) {
    char name[64];
    std::snprintf(name, sizeof name, form, static_cast<int>(f));
    return std::string(name);
  };
  const std::map<std::string, const char*> inputForms = {{"in_%04d.png", "in_%04d.png"},
                                                         {"in_%d.png", "in_%d.png"},
                                                         {"in.####.png", "in.%04d.png"},
                                                         {"in@@.png", "in%02d.png"},
                                                         {"in_####.png", "in_%04d.png"}};
  for (const int64_t f : frames) {
    ASSERT_TRUE(testing::WritePng(dir / inputName(f, inputForms.at(c.in)),
                                  testing::Pattern(6, 4, static_cast<uint32_t>(f))));
  }
  const std::vector<std::string> effect = {"--amount", "60", "--noise", "squared"};
  const RunResult run =
      RunSpallow(Concat({"render", c.in, c.out, "--frames", "7,9-10,123", "--quiet"}, effect),
                 {.folder = dir.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(c.files[i]);
    const Rgba expected = ModuleRender({.noise = 2, .currentAmount = 60},
                                       testing::Pattern(6, 4, static_cast<uint32_t>(frames[i])));
    EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / c.files[i]).pixels, expected.pixels));
  }
  EXPECT_EQ(testing::Snapshot(dir.path()).size(), 8u) << "four inputs and four outputs only";
}

INSTANTIATE_TEST_SUITE_P(Forms, CliPatternTest, ::testing::ValuesIn(kPatternCases),
                         [](const auto& test) { return test.param.name; });

class CliSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int f = 1; f <= 101; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "in_%04d.png", f);
      ASSERT_TRUE(testing::WritePng(dir_ / name, input_));
    }
  }
  RunResult Render(const std::string& out, const std::vector<std::string>& more) {
    return RunSpallow(Concat({"render", dir_.Str("in_%04d.png"), dir_.Str(out), "--quiet"}, more));
  }
  static std::string Name(const std::string& pattern, int f) {
    char name[64];
    std::snprintf(name, sizeof name, pattern.c_str(), f);
    return name;
  }
  std::string Frame(const std::string& pattern, int f) {
    return ReadBytes(dir_ / Name(pattern, f));
  }
  ScratchFolder dir_;
  const Rgba input_ = testing::Pattern(8, 6);
  const std::vector<std::string> animated_ = {"--noise", "uniform-animation", "--amount", "50",
                                              "--phase", "0@1,360@101",       "--cycle",  "1"};
};

// One revolution keyed over frames 1 to 101 with a cycle of one: frame 101 is frame 1 again,
// frame 100 is not, and the frames between follow the interpolated angle, rounded.
TEST_F(CliSequenceTest, KeyedPhaseLoops) {
  const RunResult run = Render("loop_%04d.png", Concat({"--frames", "1-101"}, animated_));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(Frame("loop_%04d.png", 101), Frame("loop_%04d.png", 1)));
  EXPECT_FALSE(testing::SameBytes(Frame("loop_%04d.png", 100), Frame("loop_%04d.png", 1)));
  const HostValues base{.noise = 4, .currentAmount = 50, .cycle = true};
  // Frame 2 is at 3.6 degrees: raw 235929.6, rounded to 235930. Frame 51 is at 180 degrees.
  for (const auto& [frame, raw] : {std::pair{2, 235930}, std::pair{51, 11796480}}) {
    HostValues host = base;
    host.seedPhase = raw;
    char name[32];
    std::snprintf(name, sizeof name, "loop_%04d.png", frame);
    EXPECT_TRUE(
        testing::SameBytes(testing::ReadPng(dir_ / name).pixels, ModuleRender(host, input_).pixels))
        << "frame " << frame;
  }
}

// Keyed Amount: each frame equals a single render at the amount interpolated for it, in the
// variant's own units, and held outside the keys.
TEST_F(CliSequenceTest, KeyedAmountIsEachFramesOwnAmount) {
  struct Case {
    std::string name, keys, variant;
    std::vector<std::pair<int, std::string>> frames;  // frame, the plain amount it equals
  };
  const Case cases[] = {
      {"current", "0@2,50@6", "current", {{1, "0"}, {2, "0"}, {3, "12.5"}, {5, "37.5"}, {7, "50"}}},
      {"current_falling", "80@1,20@4,20@7", "current", {{2, "60"}, {3, "40"}, {6, "20"}}},
      {"legacy", "0@1,0.5@5", "legacy", {{2, "0.125"}, {4, "0.375"}, {6, "0.5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> effect = {"--noise", "squared", "--variant", c.variant};
    const RunResult run =
        Render(c.name + "_%04d.png", Concat({"--frames", "1-7", "--amount", c.keys}, effect));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const auto& [frame, amount] : c.frames) {
      const std::string single = c.name + "_single_" + std::to_string(frame) + ".png";
      ASSERT_EQ(RunSpallow(Concat({"render", dir_.Str("in_0001.png"), dir_.Str(single), "--quiet",
                                   "--amount", amount},
                                  effect))
                    .exitCode,
                0);
      EXPECT_TRUE(testing::SameBytes(Frame(c.name + "_%04d.png", frame), ReadBytes(dir_ / single)))
          << "frame " << frame << " at amount " << amount;
    }
  }
}

// A still as IN with --frames is every frame's input, read from a file or standard input once:
// frame f is the still under the phase keyed for f, as the module renders it.
TEST_F(CliSequenceTest, StillRenderedAsEveryFrame) {
  const std::string still = testing::ReadBytes(dir_ / "in_0001.png");
  for (const bool fromStandardInput : {false, true}) {
    SCOPED_TRACE(fromStandardInput ? "standard input" : "file");
    const std::string out = fromStandardInput ? "piped_%04d.png" : "still_%04d.png";
    const RunResult run =
        RunSpallow(Concat({"render", fromStandardInput ? "-" : dir_.Str("in_0001.png"),
                           dir_.Str(out), "--quiet", "--frames", "1-101x25", "--jobs", "3"},
                          animated_),
                   {.input = fromStandardInput ? still : std::string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 3.6 degrees a frame from frame 1; frame 101 is a whole turn, frame 1 again.
    for (const auto& [frame, raw] : {std::pair{1, 0}, std::pair{26, 5898240},
                                     std::pair{51, 11796480}, std::pair{101, 23592960}}) {
      const HostValues host{.noise = 4, .currentAmount = 50, .seedPhase = raw, .cycle = true};
      EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir_ / Name(out, frame)).pixels,
                                     ModuleRender(host, input_).pixels))
          << "frame " << frame;
    }
  }
}

// Frames at once (--jobs) and bands of a frame at once (--threads).
TEST_F(CliSequenceTest, JobsAndThreadsDoNotChangeABit) {
  const std::vector<std::string> frames = Concat({"--frames", "1-40"}, animated_);
  ASSERT_EQ(Render("one_%04d.png", Concat(frames, {"--jobs", "1"})).exitCode, 0);
  ASSERT_EQ(Render("eight_%04d.png", Concat(frames, {"--jobs", "8"})).exitCode, 0);
  ASSERT_EQ(Render("bands_%04d.png", Concat(frames, {"--jobs", "2", "--threads", "5"})).exitCode,
            0);
  for (int f = 1; f <= 40; ++f) {
    EXPECT_TRUE(testing::SameBytes(Frame("one_%04d.png", f), Frame("eight_%04d.png", f)))
        << "frame " << f;
    EXPECT_TRUE(testing::SameBytes(Frame("one_%04d.png", f), Frame("bands_%04d.png", f)))
        << "frame " << f;
  }
}

// Frames large enough for the PNG writer to cut their image data into many pieces: a sequence's
// files are the same bytes at any --jobs, and a single image, written on every core, holds the
// same pixels as the same frame of a sequence.
TEST(CliLargeFrames, SameFilesAtAnyJobsAndThePixelsOfASingleRender) {
  ScratchFolder dir;
  const Rgba input = testing::Pattern(700, 400);  // about 1 MiB of rows: several segments
  for (int f = 1; f <= 6; ++f) {
    ASSERT_TRUE(testing::WritePng(dir / ("in_000" + std::to_string(f) + ".png"), input));
  }
  const std::vector<std::string> effect = {"--amount",         "40",  "--noise", "squared",
                                           "--original-alpha", "add", "--quiet"};
  for (const char* jobs : {"1", "6"}) {
    const RunResult run = RunSpallow(
        Concat({"render", dir.Str("in_%04d.png"), dir.Str(std::string("j") + jobs + "_%04d.png"),
                "--frames", "1-6", "--jobs", jobs},
               effect));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  const RunResult single =
      RunSpallow(Concat({"render", dir.Str("in_0001.png"), dir.Str("single.png")}, effect));
  ASSERT_EQ(single.exitCode, 0) << single.err;
  for (int f = 1; f <= 6; ++f) {
    const std::string frame = "_000" + std::to_string(f) + ".png";
    const std::string one = ReadBytes(dir / ("j1" + frame));
    ASSERT_FALSE(one.empty()) << frame;
    EXPECT_TRUE(testing::SameBytes(one, ReadBytes(dir / ("j6" + frame)))) << frame;
  }
  EXPECT_EQ(testing::ReadPng(dir / "single.png"), testing::ReadPng(dir / "j1_0001.png"));
}

// Shards split the positions of the frame list: together they render every frame once.
TEST_F(CliSequenceTest, ShardsTogetherMakeTheWholeSequence) {
  const std::vector<std::string> frames =
      Concat({"--frames", "3-30x3,50,60-63"}, animated_);  // 15 frames
  std::filesystem::create_directory(dir_ / "whole");
  ASSERT_EQ(Render("whole/%04d.png", frames).exitCode, 0);
  std::set<std::string> seen;
  for (int shard = 0; shard < 4; ++shard) {
    const std::string folder = "shard" + std::to_string(shard);
    std::filesystem::create_directory(dir_ / folder);
    const RunResult run =
        Render(folder + "/%04d.png", Concat(frames, {"--shard", std::to_string(shard) + "/4"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(seen.insert(name).second) << name << " rendered by two shards";
      EXPECT_TRUE(testing::SameBytes(ReadBytes(entry.path()), ReadBytes(dir_ / "whole" / name)))
          << name;
    }
  }
  EXPECT_EQ(seen.size(), 15u);
  EXPECT_EQ(testing::Snapshot(dir_ / "whole").size(), 15u);
}

// A frame whose output exists is left alone; the others are rendered.
TEST_F(CliSequenceTest, SkipExistingLeavesWhatIsThere) {
  std::filesystem::create_directory(dir_ / "out");
  testing::WriteBytes(dir_ / "out" / "0002.png", "kept");
  const RunResult run =
      Render("out/%04d.png", Concat({"--frames", "1-3", "--skip-existing"}, animated_));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadBytes(dir_ / "out" / "0002.png"), "kept");
  EXPECT_EQ(testing::Snapshot(dir_ / "out").size(), 3u);
}

// --- raw streams --------------------------------------------------------------------------

std::string RawFrames(int count, int32_t width, int32_t height) {
  std::string bytes;
  for (int f = 0; f < count; ++f) {
    const Rgba frame = testing::Pattern(width, height, static_cast<uint32_t>(f + 1));
    bytes.append(frame.pixels.begin(), frame.pixels.end());
  }
  return bytes;
}

// Frames go through pipes both ways; each gets the phase of its frame number, and argb (alpha
// first, the host's order) comes out byte for byte as the module renders it.
TEST(CliStream, RoundTripThroughPipes) {
  constexpr int32_t kWidth = 19, kHeight = 7;
  constexpr int kFrames = 5;
  const std::string in = RawFrames(kFrames, kWidth, kHeight);
  for (const std::string format : {"rgba", "argb"}) {
    SCOPED_TRACE(format);
    // argb also in bands: each frame's 7 rows on 3 threads.
    const RunResult run = RunSpallow(
        {"stream", "--size", "19x7", "--pix-fmt", format, "--amount", "50", "--noise",
         "squared-animation", "--original-alpha", "add", "--phase", "0@10,90@14", "--start-number",
         "10", "--jobs", "3", "--threads", format == "argb" ? "3" : "1"},
        {.input = in});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.out.size(), in.size());
    for (int f = 0; f < kFrames; ++f) {
      const size_t bytes = 4 * kWidth * kHeight;
      Rgba frame{kWidth, kHeight, {in.begin() + f * bytes, in.begin() + (f + 1) * bytes}};
      if (format == "argb") {  // the same bytes, read with alpha first
        for (size_t p = 0; p < bytes; p += 4)
          std::rotate(&frame.pixels[p], &frame.pixels[p + 1], &frame.pixels[p + 4]);
      }
      // 22.5 degrees a frame from frame 10.
      const HostValues host{
          .noise = 5, .currentAmount = 50, .originalAlpha = 1, .seedPhase = f * 1474560};
      std::vector<uint8_t> expected = ModuleRender(host, frame).pixels;
      if (format == "argb") {
        for (size_t p = 0; p < bytes; p += 4)
          std::rotate(&expected[p], &expected[p + 3], &expected[p + 4]);
      }
      EXPECT_TRUE(testing::SameBytes(run.out.substr(f * bytes, bytes), expected))
          << "frame " << f + 10;
    }
  }
}

// --- 16-bit raw streams -------------------------------------------------------------------

// 16-bit RGBA frames whose samples use all 16 bits: colour and alpha each an 8-bit pattern value
// times 257, moved by up to 127 either way, so many alphas are not exact multiples of 257.
std::vector<uint16_t> DeepFrame(int32_t width, int32_t height, uint32_t salt) {
  const Rgba frame = testing::Pattern(width, height, salt);
  std::vector<uint16_t> samples(frame.pixels.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const int64_t moved =
        int64_t{frame.pixels[i]} * 257 + static_cast<int64_t>((i * 89 + salt) % 255) - 127;
    samples[i] = static_cast<uint16_t>(std::clamp<int64_t>(moved, 0, 65535));
  }
  return samples;
}

struct DeepStreamCase {
  std::string name, pixFmt;
  bool bigEndian = false;
  std::string threads = "1";
};

class CliDeepStreamTest : public ::testing::TestWithParam<DeepStreamCase> {};

TEST_P(CliDeepStreamTest, AlphaThroughTheEightBitEffectColourKept) {
  const DeepStreamCase& c = GetParam();
  constexpr int32_t kWidth = 23, kHeight = 9;
  constexpr int kFrames = 3;
  std::vector<std::vector<uint16_t>> frames;
  std::string in;
  for (int f = 0; f < kFrames; ++f) {
    frames.push_back(DeepFrame(kWidth, kHeight, static_cast<uint32_t>(f + 3)));
    in += DeepBytes(frames.back(), c.bigEndian);
  }
  const RunResult run =
      RunSpallow({"stream", "--size", "23x9", "--pix-fmt", c.pixFmt, "--amount", "40", "--noise",
                  "uniform-animation", "--original-alpha", "clamp", "--phase", "0@1,60@3", "--jobs",
                  "2", "--threads", c.threads},
                 {.input = in});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.out.size(), in.size());
  size_t kept = 0, changed = 0;
  for (int f = 0; f < kFrames; ++f) {
    const HostValues host{
        .noise = 4, .currentAmount = 40, .originalAlpha = 2, .seedPhase = f * 30 * 65536};
    const std::vector<uint16_t> expected = DeepReference(host, frames[f], kWidth, kHeight);
    for (size_t i = 3; i < expected.size(); i += 4)
      (expected[i] == frames[f][i] ? kept : changed) += 1;
    const size_t bytes = 8 * kWidth * kHeight;
    EXPECT_TRUE(
        testing::SameBytes(run.out.substr(f * bytes, bytes), DeepBytes(expected, c.bigEndian)))
        << "frame " << f + 1;
  }
  // Both branches of the rule are exercised.
  EXPECT_GT(kept, 0u);
  EXPECT_GT(changed, 0u);
}

const DeepStreamCase kDeepStreamCases[] = {
    {.name = "little_endian", .pixFmt = "rgba64le"},
    {.name = "big_endian", .pixFmt = "rgba64be", .bigEndian = true},
    {.name = "little_endian_in_bands", .pixFmt = "rgba64le", .threads = "3"},
    {.name = "big_endian_in_bands", .pixFmt = "RGBA64BE", .bigEndian = true, .threads = "3"},
};

INSTANTIATE_TEST_SUITE_P(ByteOrders, CliDeepStreamTest, ::testing::ValuesIn(kDeepStreamCases),
                         [](const auto& test) { return test.param.name; });

// At zero Amount a frame is unchanged to the bit, under Scale every byte is 0, as for 8 bits;
// a stream cut at 4 bytes a pixel is refused as a partial 8-byte-a-pixel frame.
TEST(CliDeepStream, ZeroAmountAndPartialFrames) {
  const std::string in = DeepBytes(DeepFrame(5, 4, 1), false);
  RunResult run = RunSpallow({"stream", "--size", "5x4", "--pix-fmt", "rgba64le"}, {.input = in});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, in);
  run =
      RunSpallow({"stream", "--size", "5x4", "--pix-fmt", "rgba64le", "--original-alpha", "scale"},
                 {.input = in});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::string(in.size(), '\0'));
  run = RunSpallow({"stream", "--size", "5x4", "--pix-fmt", "rgba64be", "--amount", "10"},
                   {.input = in.substr(0, 80)});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("80 of the 160 bytes"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("8 bytes a pixel"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace spallow
