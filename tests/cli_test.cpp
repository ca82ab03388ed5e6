// The spallow program as a user runs it: its files, its streams, its messages and exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "effect/controls.h"
#include "tests/cli_runner.h"
#include "tests/host_frame.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using testing::ReadBytes;
using testing::Rgba;
using testing::RunOptions;
using testing::RunResult;
using testing::RunSpallow;
using testing::ScratchFolder;

// The parameter values the host would hold for the same settings.
struct HostValues {
  int32_t noise = 1;
  bool legacy = false;
  double currentAmount = 0.0;
  int32_t legacyAmount = 0;  // 16.16
  int32_t originalAlpha = 2;
  int32_t overflow = 2;
  int32_t seedPhase = 0;  // 16.16 degrees
  bool cycle = false;
  int32_t revolutions = 1;
};

// The host's services as a real host gives them: a copy of the input, a fill with zeros.
int32_t CopyWorld(EffectRef, const PixelWorld* from, PixelWorld* to, const void*, const void*) {
  for (int32_t y = 0; y < to->height; ++y) {
    std::memcpy(to->data + to->rowBytes * y, from->data + from->rowBytes * y,
                4 * static_cast<size_t>(to->width));
  }
  return 0;
}
int32_t FillWorld(EffectRef, const void*, const void*, PixelWorld* world) {
  for (int32_t y = 0; y < world->height; ++y) {
    std::memset(world->data + world->rowBytes * y, 0, 4 * static_cast<size_t>(world->width));
  }
  return 0;
}

// The module's exported Render on the same pixels, in the host's order with alpha first.
Rgba ModuleRender(const HostValues& v, const Rgba& in) {
  testing::PixelBuffer input(in.width, in.height), output(in.width, in.height);
  input.Fill([&](int32_t x, int32_t y) {
    const uint8_t* p = &in.pixels[4 * static_cast<size_t>(y * in.width + x)];
    return std::array<uint8_t, 4>{p[3], p[0], p[1], p[2]};
  });
  testing::ParamSet params;
  params.Input(input.World()).Noise(v.noise).OriginalAlpha(v.originalAlpha).Overflow(v.overflow);
  params.SeedPhase(v.seedPhase).Cycle(v.cycle, v.revolutions);
  if (v.legacy) {
    params.LegacyAmount(v.legacyAmount);
  } else {
    params.CurrentAmount(v.currentAmount);
  }
  HostUtils utils{};
  utils.copyWorld = &CopyWorld;
  utils.fillWorld = &FillWorld;
  HostInput host{};
  host.utils = &utils;
  HostOutput result{};
  PixelWorld world = output.World();
  const auto render = testing::ModuleSymbol<RenderFn>("Render");
  EXPECT_NE(render, nullptr);
  if (render == nullptr) return {};
  EXPECT_EQ(render(&host, &result, params.Array(), v.legacy ? 1 : 0, &world), 0);
  Rgba out{in.width, in.height, {}};
  for (int32_t y = 0; y < in.height; ++y)
    for (int32_t x = 0; x < in.width; ++x) {
      const uint8_t* p = output.Pixel(x, y);
      out.pixels.insert(out.pixels.end(), {p[1], p[2], p[3], p[0]});
    }
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- render: the module's bits ------------------------------------------------------------

struct RenderCase {
  std::string name;
  std::vector<std::string> args;
  HostValues host;
};

// Degrees and Legacy amounts become 16.16 by rounding halves away from zero: 2.5 / 65536 of a
// degree is raw 3 (not 2), 0.5 / 65536 of a Legacy amount is raw 1 (not 0).
const RenderCase kRenderCases[] = {
    {"uniform_add_wrapback",
     {"--noise", "uniform", "--amount", "50", "--original-alpha", "add", "--overflow", "wrap-back",
      "--seed", "12.5"},
     {.noise = 1, .currentAmount = 50, .originalAlpha = 1, .overflow = 2, .seedPhase = 819200}},
    {"squared_scale_wrap_names_in_any_case",
     {"--noise", "Squared", "--amount", "250", "--original-alpha", "SCALE", "--overflow", "Wrap",
      "--seed", "-3.25"},
     {.noise = 2, .currentAmount = 250, .originalAlpha = 3, .overflow = 3, .seedPhase = -212992}},
    {"legacy_uniform_edges_clip",
     {"--variant", "legacy", "--amount", "0.75", "--original-alpha", "edges", "--overflow", "clip"},
     {.noise = 1, .legacy = true, .legacyAmount = 49152, .originalAlpha = 4, .overflow = 1}},
    {"legacy_squared_raw_seed",
     {"--variant", "legacy", "--noise", "squared", "--amount", "1.5", "--seed-raw", "123457"},
     {.noise = 2, .legacy = true, .legacyAmount = 98304, .seedPhase = 123457}},
    {"legacy_half_unit_rounds_away_from_zero",
     {"--variant", "legacy", "--amount", "0.00000762939453125", "--original-alpha", "add",
      "--overflow", "wrap", "--seed", "0.00003814697265625"},
     {.noise = 1,
      .legacy = true,
      .legacyAmount = 1,
      .originalAlpha = 1,
      .overflow = 3,
      .seedPhase = 3}},
    {"negative_half_unit_rounds_away_from_zero",
     {"--amount", "70", "--seed", "-1.00000762939453125"},
     {.noise = 1, .currentAmount = 70, .seedPhase = -65537}},
    {"uniform_animation_add_clip",
     {"--noise", "uniform-animation", "--amount", "40", "--original-alpha", "add", "--overflow",
      "clip", "--phase", "45"},
     {.noise = 4, .currentAmount = 40, .originalAlpha = 1, .overflow = 1, .seedPhase = 2949120}},
    {"squared_animation_edges_wrap_cycle",
     {"--noise", "squared-animation", "--amount", "60", "--original-alpha", "edges", "--overflow",
      "wrap", "--phase", "400", "--cycle", "2"},
     {.noise = 5,
      .currentAmount = 60,
      .originalAlpha = 4,
      .overflow = 3,
      .seedPhase = 26214400,
      .cycle = true,
      .revolutions = 2}},
    {"legacy_uniform_animation_cycle",
     {"--variant", "legacy", "--noise", "uniform-animation", "--amount", "0.3", "--phase", "100",
      "--cycle", "1"},
     {.noise = 4, .legacy = true, .legacyAmount = 19661, .seedPhase = 6553600, .cycle = true}},
    {"legacy_squared_animation_raw_phase",
     {"--variant", "legacy", "--noise", "squared-animation", "--amount", "0.9", "--original-alpha",
      "scale", "--phase-raw", "5898239"},
     {.noise = 5, .legacy = true, .legacyAmount = 58982, .originalAlpha = 3, .seedPhase = 5898239}},
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

class CliRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(CliRenderTest, OutputIsTheModulesBits) {
  const RenderCase& c = GetParam();
  ScratchFolder dir;
  const Rgba in = testing::Pattern(37, 23);
  ASSERT_TRUE(testing::WritePng(dir / "in.png", in));
  const RunResult run =
      RunSpallow(Concat({"render", dir.Str("in.png"), dir.Str("out.png")}, c.args));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Rgba out = testing::ReadPng(dir / "out.png");
  const Rgba expected = ModuleRender(c.host, in);
  EXPECT_EQ(out.width, in.width);
  EXPECT_TRUE(testing::SameBytes(out.pixels, expected.pixels));
  EXPECT_NE(out.pixels, in.pixels) << "nothing was rendered";
}

INSTANTIATE_TEST_SUITE_P(Cases, CliRenderTest, ::testing::ValuesIn(kRenderCases),
                         [](const auto& test) { return test.param.name; });

// The tool is its own host on the zero-amount path: the input unchanged, or under Scale the
// fill (all bytes 0). The default Amount is 0, which a notice points out.
TEST(CliRender, ZeroAmountIsTheHostsCopyOrFill) {
  ScratchFolder dir;
  const Rgba in = testing::Pattern(9, 5);
  ASSERT_TRUE(testing::WritePng(dir / "in.png", in));
  RunResult run = RunSpallow({"render", dir.Str("in.png"), dir.Str("copy.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(testing::ReadPng(dir / "copy.png"), in);
  EXPECT_NE(run.err.find("output equals the input"), std::string::npos) << run.err;

  run = RunSpallow({"render", dir.Str("in.png"), dir.Str("fill.png"), "--original-alpha", "scale",
                    "--amount", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "fill.png").pixels,
                                 std::vector<uint8_t>(in.pixels.size(), 0)));
  EXPECT_EQ(run.err, "") << "a given --amount gets no notice";

  run = RunSpallow({"render", dir.Str("in.png"), dir.Str("quiet.png"), "--quiet"});
  EXPECT_EQ(run.err, "");
}

// Grey, grey + alpha, RGB and palette images are widened to RGBA, opaque where they have no
// alpha, and then get the same noise as that RGBA image.
TEST(CliRender, WidensEveryEightBitKind) {
  constexpr int32_t kWidth = 11, kHeight = 6;
  const Rgba rgba = testing::Pattern(kWidth, kHeight);
  std::vector<uint8_t> grey, greyAlpha, rgb;
  std::vector<uint8_t> palette = {10, 20, 30, 0, 200, 100, 50, 255, 90, 90, 90, 128};
  std::vector<uint8_t> indices;
  for (size_t p = 0; p < rgba.pixels.size() / 4; ++p) {
    const uint8_t* px = &rgba.pixels[4 * p];
    grey.push_back(px[0]);
    greyAlpha.insert(greyAlpha.end(), {px[0], px[3]});
    rgb.insert(rgb.end(), {px[0], px[1], px[2]});
    indices.push_back(static_cast<uint8_t>(p % 3));
  }
  struct Kind {
    const char* name;
    uint32_t format;
    const void* pixels;
    const void* colormap;
    uint32_t entries;
  };
  const Kind kinds[] = {
      {"grey", PNG_FORMAT_GRAY, grey.data(), nullptr, 0},
      {"grey_alpha", PNG_FORMAT_GA, greyAlpha.data(), nullptr, 0},
      {"rgb", PNG_FORMAT_RGB, rgb.data(), nullptr, 0},
      {"palette_with_alpha", PNG_FORMAT_RGBA_COLORMAP, indices.data(), palette.data(), 3},
  };
  ScratchFolder dir;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(testing::WritePngAs(dir / "in.png", kWidth, kHeight, kind.format, kind.pixels,
                                    kind.colormap, kind.entries));
    Rgba widened{kWidth, kHeight, {}};
    for (size_t p = 0; p < indices.size(); ++p) {
      const uint8_t* px = &rgba.pixels[4 * p];
      const uint8_t* entry = &palette[4 * indices[p]];
      switch (kind.format) {
        case PNG_FORMAT_GRAY:
          widened.pixels.insert(widened.pixels.end(), {px[0], px[0], px[0], 255});
          break;
        case PNG_FORMAT_GA:
          widened.pixels.insert(widened.pixels.end(), {px[0], px[0], px[0], px[3]});
          break;
        case PNG_FORMAT_RGB:
          widened.pixels.insert(widened.pixels.end(), {px[0], px[1], px[2], 255});
          break;
        default:
          widened.pixels.insert(widened.pixels.end(), entry, entry + 4);
      }
    }
    const RunResult run = RunSpallow({"render", dir.Str("in.png"), dir.Str("out.png"), "--amount",
                                      "80", "--original-alpha", "add"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const HostValues host{.currentAmount = 80, .originalAlpha = 1};
    EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "out.png").pixels,
                                   ModuleRender(host, widened).pixels));
  }
}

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
  std::string Frame(const std::string& pattern, int f) {
    char name[64];
    std::snprintf(name, sizeof name, pattern.c_str(), f);
    return ReadBytes(dir_ / name);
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

TEST_F(CliSequenceTest, JobsDoNotChangeABit) {
  const std::vector<std::string> frames = Concat({"--frames", "1-40"}, animated_);
  ASSERT_EQ(Render("one_%04d.png", Concat(frames, {"--jobs", "1"})).exitCode, 0);
  ASSERT_EQ(Render("eight_%04d.png", Concat(frames, {"--jobs", "8"})).exitCode, 0);
  for (int f = 1; f <= 40; ++f) {
    EXPECT_TRUE(testing::SameBytes(Frame("one_%04d.png", f), Frame("eight_%04d.png", f)))
        << "frame " << f;
  }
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
    const RunResult run =
        RunSpallow({"stream", "--size", "19x7", "--pix-fmt", format, "--amount", "50", "--noise",
                    "squared-animation", "--original-alpha", "add", "--phase", "0@10,90@14",
                    "--start-number", "10", "--jobs", "3"},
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

// --- params -------------------------------------------------------------------------------

// What params --json says is the declaration table, and every choice name it lists is one the
// render command accepts.
TEST(CliParams, JsonParsesBackToTheTable) {
  const RunResult run = RunSpallow({"params", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  const auto& list = doc.at("controls");
  ASSERT_EQ(list.size(), controls::kControls.size());
  ScratchFolder dir;
  ASSERT_TRUE(testing::WritePng(dir / "in.png", testing::Pattern(2, 2)));
  for (size_t i = 0; i < list.size(); ++i) {
    const controls::ControlDecl& c = controls::kControls[i];
    const auto& j = list[i];
    SCOPED_TRACE(c.name.text);
    EXPECT_EQ(j.at("index"), c.index);
    EXPECT_EQ(j.at("name"), c.name.text);
    EXPECT_EQ(j.at("hostType").at("current"), c.type[0]);
    EXPECT_EQ(j.at("hostType").at("legacy"), c.type[1]);
    if (c.type[0] != kParamTypePopup) continue;
    EXPECT_EQ(j.at("defaultValue"), c.popup.defaultChoice);
    ASSERT_EQ(j.at("choices").size(), static_cast<size_t>(c.popup.choiceCount));
    for (const auto& choice : j.at("choices")) {
      const auto& item = c.popup.items.at(choice.at("value").get<size_t>() - 1);
      EXPECT_EQ(choice.at("label"), item.label);
      if (choice.contains("separator")) continue;
      EXPECT_EQ(choice.at("name"), item.name);
      const RunResult use =
          RunSpallow({"render", dir.Str("in.png"), dir.Str("out.png"), "--amount", "1",
                      j.at("options").at(0).get<std::string>(), choice.at("name")});
      EXPECT_EQ(use.exitCode, 0) << use.err;
    }
  }
  const auto& amount = list[1];
  EXPECT_EQ(amount.at("current").at("valid"), nlohmann::json({0.0, 10000.0}));
  EXPECT_EQ(amount.at("current").at("slider"), nlohmann::json({0.0, 100.0}));
  EXPECT_EQ(amount.at("legacy").at("raw").at("valid"), nlohmann::json({0, 6553600}));
  EXPECT_EQ(amount.at("legacy").at("raw").at("slider"), nlohmann::json({0, 65536}));
  EXPECT_EQ(list[7].at("valid"), nlohmann::json({1, 88}));
}

TEST(CliHelp, EveryCommandHasHelpWithExamples) {
  for (const std::string command : {"render", "stream", "params", "demo"}) {
    const RunResult run = RunSpallow({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    const size_t examples = run.out.find("Examples:\n");
    EXPECT_NE(examples, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("spallow " + command + " ", examples), std::string::npos) << run.out;
  }
  const RunResult version = RunSpallow({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "spallow " SPALLOW_VERSION "\n");
}

}  // namespace
}  // namespace spallow
