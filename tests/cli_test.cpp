// The spallow program as a user runs it: single images, their bits, params and help.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controls/controls.h"
#include "tests/cli_reference.h"
#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using testing::Concat;
using testing::HostValues;
using testing::ModuleRender;
using testing::ReadBytes;
using testing::Rgba;
using testing::RunResult;
using testing::RunSpallow;
using testing::ScratchFolder;

// --- render: the module's bits ------------------------------------------------------------

struct RenderCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // Words put after the input and output paths on the render command line.
  std::vector<std::string> args;
  // The same settings in the raw form the module takes, worked out by hand: `--seed 12.5` stands
  // beside 819200 (12.5 * 65536), a Legacy amount of 0.75 beside 49152. Change args and host
  // together, or the two renders no longer describe the same effect.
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

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RenderCase;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

class CliRenderTest : public ::testing::TestWithParam<RenderCase> {};

// Renders one pattern twice, through the program with PNG files on both sides and directly through
// ModuleRender with the case's host values, and wants equal bytes.
TEST_P(CliRenderTest, OutputIsTheModulesBits) {
  const RenderCase& c = GetParam();
  ScratchFolder dir;
  const Rgba in = testing::Pattern(37, 23);
  ASSERT_TRUE(testing::WritePng(dir / "in.png", in));
  const RunResult run =
      RunSpallow(Concat({"render", dir.Str("in.png"), dir.Str("out.png")}, c.args));
  // An assertion, not an expectation: after a failed run there may be no out.png to read.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Rgba out = testing::ReadPng(dir / "out.png");
  const Rgba expected = ModuleRender(c.host, in);
  EXPECT_EQ(out.width, in.width);
  EXPECT_TRUE(testing::SameBytes(out.pixels, expected.pixels));
  // Guards the comparison above, which would also hold if both renders had merely passed the input
  // through.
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
  // No --amount here, so the default of 0 applies and the notice is due on standard error.
  RunResult run = RunSpallow({"render", dir.Str("in.png"), dir.Str("copy.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(testing::ReadPng(dir / "copy.png"), in);
  EXPECT_NE(run.err.find("output equals the input"), std::string::npos) << run.err;

  // The same zero amount, but given explicitly: Scale turns the copy into the fill, and the notice
  // must stay away.
  run = RunSpallow({"render", dir.Str("in.png"), dir.Str("fill.png"), "--original-alpha", "scale",
                    "--amount", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Alpha is cleared along with the colours: 9 x 5 pixels of 4 bytes make 180 zero bytes.
  EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "fill.png").pixels,
                                 std::vector<uint8_t>(in.pixels.size(), 0)));
  EXPECT_EQ(run.err, "") << "a given --amount gets no notice";

  // The amount is left to its default again, as in the first run, so it is --quiet alone that
  // keeps the notice back.
  run = RunSpallow({"render", dir.Str("in.png"), dir.Str("quiet.png"), "--quiet"});
  EXPECT_EQ(run.err, "");
}

// Grey, grey + alpha, RGB and palette images are widened to RGBA, opaque where they have no
// alpha, and then get the same noise as that RGBA image.
TEST(CliRender, WidensEveryEightBitKind) {
  constexpr int32_t kWidth = 11, kHeight = 6;
  const Rgba rgba = testing::Pattern(kWidth, kHeight);
  std::vector<uint8_t> grey, greyAlpha, rgb;
  // Three RGBA entries: one fully transparent, one opaque and one in between, so an alpha lost
  // from the palette would show.
  std::vector<uint8_t> palette = {10, 20, 30, 0, 200, 100, 50, 255, 90, 90, 90, 128};
  std::vector<uint8_t> indices;
  // Derives every source from the one RGBA pattern: grey takes its red byte, grey + alpha its red
  // and alpha bytes, RGB drops the alpha. The palette image has colours of its own and only cycles
  // through its entries, so pixel 4 has index 1 and is 200, 100, 50, 255.
  for (size_t p = 0; p < rgba.pixels.size() / 4; ++p) {
    const uint8_t* px = &rgba.pixels[4 * p];
    grey.push_back(px[0]);
    greyAlpha.insert(greyAlpha.end(), {px[0], px[3]});
    rgb.insert(rgb.end(), {px[0], px[1], px[2]});
    indices.push_back(static_cast<uint8_t>(p % 3));
  }
  // One PNG to write. The pointers borrow from the vectors above, which must outlive the loop and
  // not grow after this point; colormap is null and entries 0 for the kinds without a palette.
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
    // The RGBA image the program should arrive at, built here byte by byte so that the expected
    // result does not depend on the program's own widening.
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
        // The palette kind: the whole entry is copied, its alpha included.
        default:
          widened.pixels.insert(widened.pixels.end(), entry, entry + 4);
      }
    }
    const RunResult run = RunSpallow({"render", dir.Str("in.png"), dir.Str("out.png"), "--amount",
                                      "80", "--original-alpha", "add"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Noise, overflow and seed are given neither here nor on the command line, so the bytes match
    // only while the command's defaults agree with those of HostValues.
    const HostValues host{.currentAmount = 80, .originalAlpha = 1};
    EXPECT_TRUE(testing::SameBytes(testing::ReadPng(dir / "out.png").pixels,
                                   ModuleRender(host, widened).pixels));
  }
}

// --- render --json -------------------------------------------------------------------------

struct JsonCase {
  std::string name;
  std::vector<std::string> args;  // in a folder with in_0001, in_0002 and in_0004 and out/0002
  // 1 as soon as one frame fails, even when others were written; a skipped frame alone leaves it
  // 0.
  int exitCode;
  std::vector<int64_t> written, skipped, failed;  // frames; -1: the single image, without one
  // Looked for as a substring both in the summary's reason and on standard error; it matters only
  // to cases that list failed frames.
  std::string failedReason;
};

// In the first case frames 1 and 4 have an input and no output yet, so they are written; frame 2
// has an input too but out/0002.png exists, so it is skipped; frame 3 has no input and fails,
// which makes the exit code 1. With an input name that has no frame number, the same still is
// rendered for each frame of the range.
const JsonCase kJsonCases[] = {
    {"sequence_each_outcome",
     {"in_%04d.png", "out/%04d.png", "--frames", "1-4", "--skip-existing"},
     1,
     {1, 4},
     {2},
     {3},
     "cannot read \"in_0003.png\""},
    {"still_as_every_frame", {"in_0001.png", "still_%d.png", "--frames", "5-6"}, 0, {5, 6}, {}, {}},
    {"single_image", {"in_0001.png", "one.png"}, 0, {-1}, {}, {}},
    {"single_image_skipped", {"in_0001.png", "out/0002.png", "--skip-existing"}, 0, {}, {-1}, {}},
    {"single_image_failed", {"in_0003.png", "one.png"}, 1, {}, {}, {-1}, "cannot read"},
};

void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << c.name;
}

class CliJsonTest : public ::testing::TestWithParam<JsonCase> {};

// The summary alone on standard output, each frame once under what became of it, its output as
// it is on disk; the messages stay on standard error.
TEST_P(CliJsonTest, SummaryOfEveryFrame) {
  const JsonCase& c = GetParam();
  ScratchFolder dir;
  // in_0003.png is left out on purpose: the failing cases depend on its absence.
  for (const char* name : {"in_0001.png", "in_0002.png", "in_0004.png"}) {
    ASSERT_TRUE(testing::WritePng(dir / name, testing::Pattern(5, 3)));
  }
  std::filesystem::create_directory(dir / "out");
  // Not a PNG at all, so a run that wrote over it could not leave the same bytes by chance.
  testing::WriteBytes(dir / "out" / "0002.png", "kept");
  // Run inside the scratch folder, so the table can use relative names and the message in
  // failedReason can be matched without the folder's path.
  const RunResult run =
      RunSpallow(Concat({"render", "--json", "--amount", "30"}, c.args), {.folder = dir.path()});
  ASSERT_EQ(run.exitCode, c.exitCode) << run.err;
  // Also the check that the summary stands alone: parse throws on text before or after the JSON
  // document, which gtest reports as a failure.
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  // The total counts skipped and failed frames as well: 2 + 1 + 1 = 4 for the first case.
  EXPECT_EQ(summary.at("frames"), c.written.size() + c.skipped.size() + c.failed.size());
  // A single image's entry has no "frame" key and yields -1, the mark the table uses for it.
  const auto frames = [](const nlohmann::json& list) {
    std::vector<int64_t> found;
    for (const auto& entry : list) found.push_back(entry.value("frame", int64_t{-1}));
    return found;
  };
  // Vectors compare in order, so the summary must list frames as the table does: 1, 4 and not 4,
  // 1.
  EXPECT_EQ(frames(summary.at("written")), c.written);
  EXPECT_EQ(frames(summary.at("skipped")), c.skipped);
  EXPECT_EQ(frames(summary.at("failed")), c.failed);
  // Every input holds the same pattern, so one expected image serves for whichever frames were
  // written.
  for (const auto& entry : summary.at("written")) {
    EXPECT_TRUE(
        testing::SameBytes(testing::ReadPng(dir / entry.at("output")).pixels,
                           ModuleRender({.currentAmount = 30}, testing::Pattern(5, 3)).pixels))
        << entry;
  }
  // Holds in every case, whether the file was the skipped output or not an output of the run at
  // all.
  EXPECT_EQ(ReadBytes(dir / "out" / "0002.png"), "kept");
  for (const auto& entry : summary.at("failed")) {
    EXPECT_NE(entry.at("reason").get<std::string>().find(c.failedReason), std::string::npos)
        << entry;
    EXPECT_NE(run.err.find(c.failedReason), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CliJsonTest, ::testing::ValuesIn(kJsonCases),
                         [](const auto& test) { return test.param.name; });

// --- params -------------------------------------------------------------------------------

// What params --json says is the declaration table, and every choice name it lists is one the
// render command accepts.
TEST(CliParams, JsonParsesBackToTheTable) {
  const RunResult run = RunSpallow({"params", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  const auto& list = doc.at("controls");
  // Must stop the test on a mismatch, since the loop below walks the list and the table by one
  // shared index.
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
    // The checks that follow concern popups only; the other controls are done here.
    if (c.type[0] != kParamTypePopup) continue;
    EXPECT_EQ(j.at("defaultValue"), c.popup.defaultChoice);
    ASSERT_EQ(j.at("choices").size(), static_cast<size_t>(c.popup.choiceCount));
    for (const auto& choice : j.at("choices")) {
      // Choice values count from 1 and the table's items from 0, so value 1 is item 0.
      const auto& item = c.popup.items.at(choice.at("value").get<size_t>() - 1);
      EXPECT_EQ(choice.at("label"), item.label);
      // A separator takes up a value and has a label, but no name to pass to render, so it must be
      // passed over before the name is read.
      if (choice.contains("separator")) continue;
      EXPECT_EQ(choice.at("name"), item.name);
      // Uses the option as the JSON spells it, taking the first where there are several, so a
      // listed option or name that render does not know fails here. Only acceptance is checked,
      // not the pixels.
      const RunResult use =
          RunSpallow({"render", dir.Str("in.png"), dir.Str("out.png"), "--amount", "1",
                      j.at("options").at(0).get<std::string>(), choice.at("name")});
      EXPECT_EQ(use.exitCode, 0) << use.err;
    }
  }
  // These ranges are written out instead of being read from the table, so changing them in the
  // table fails here. Legacy raw values are 16.16: 6553600 is 100 * 65536 and 65536 is 1.0.
  const auto& amount = list[1];
  EXPECT_EQ(amount.at("current").at("valid"), nlohmann::json({0.0, 10000.0}));
  EXPECT_EQ(amount.at("current").at("slider"), nlohmann::json({0.0, 100.0}));
  EXPECT_EQ(amount.at("legacy").at("raw").at("valid"), nlohmann::json({0, 6553600}));
  EXPECT_EQ(amount.at("legacy").at("raw").at("slider"), nlohmann::json({0, 65536}));
  EXPECT_EQ(list[7].at("valid"), nlohmann::json({1, 88}));
}

// What a built module registers and declares, as our host sees it: both variants, with every
// control of the declaration table.
TEST(CliInspect, PrintsTheModuleThroughOurHost) {
  const RunResult run = RunSpallow({"inspect", SPALLOW_MODULE_PATH});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Each part may stand anywhere in the output. The closing quote after the name matters: without
  // it "TLVK Spallow" would also be found in the line for "TLVK Spallow2".
  for (const std::string part :
       {"registers 2 effects.", "\"TLVK Spallow2\", entered through main_new",
        "\"TLVK Spallow\", entered through FilterMain",
        "Introduce noise to the alpha channel of a layer.", "float slider", "fixed slider"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
  for (const controls::ControlDecl& c : controls::kControls) {
    // Controls without a name have nothing to look for in the output.
    if (c.name.index == controls::kNoString) continue;
    // Searched for with its quotes, so a name that is only part of a longer one does not count as
    // found.
    std::string quoted(1, '"');
    quoted.append(c.name.text).push_back('"');
    EXPECT_NE(run.out.find(quoted), std::string::npos) << quoted << "\n" << run.out;
  }
}

TEST(CliHelp, EveryCommandHasHelpWithExamples) {
  // The list is kept by hand: a new command is not covered until it is added here.
  for (const std::string command : {"render", "stream", "params", "inspect", "demo", "farm"}) {
    const RunResult run = RunSpallow({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    const size_t examples = run.out.find("Examples:\n");
    EXPECT_NE(examples, std::string::npos) << run.out;
    // The search starts at the heading, so a usage line above it does not count, and the trailing
    // space asks for an example with something after the command. If the heading is missing,
    // examples is npos and this check fails too.
    EXPECT_NE(run.out.find("spallow " + command + " ", examples), std::string::npos) << run.out;
  }
  const RunResult version = RunSpallow({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The whole output must match. SPALLOW_VERSION has to be a string literal, as it is joined to
  // its neighbours at compile time; the space before it keeps it from being read as a literal
  // suffix.
  EXPECT_EQ(version.out, "spallow " SPALLOW_VERSION "\n");
}

}  // namespace
}  // namespace spallow
