// How the tool reads numbers, frame lists and frame-number patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "pipeline/frames.h"

namespace spallow::pipeline {
namespace {

// Too small for a double is the nearest double, as a compiler reads it; too large is no number.
TEST(Numbers, UnderflowIsTheNearestDoubleOverflowIsNone) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},  // the smallest subnormal
      {"2e-324", 0.0},
      {"-1e-400", -0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {" 1e-400", std::nullopt},
      {"1e-400x", std::nullopt},
      {"40", 40.0},
  };
  for (const auto& [text, value] : cases) {
    const std::optional<double> parsed = ParseDouble(text);
    ASSERT_EQ(parsed.has_value(), value.has_value()) << text;
    if (value) {
      EXPECT_EQ(*parsed, *value) << text;
      EXPECT_EQ(std::signbit(*parsed), std::signbit(*value)) << text;
    }
  }
}

TEST(FrameList, RangesStepsAndListsInTheirOrder) {
  const std::pair<std::string, std::vector<int64_t>> cases[] = {
      {"7", {7}},
      {"0", {0}},
      {"3-5", {3, 4, 5}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-9x4", {1, 5, 9}},
      {"1-2x5", {1}},
      {"10-12,1,5", {10, 11, 12, 1, 5}},
      {"+2", {2}},
      // A step past the largest frame number ends the range; it must not wrap around.
      {"9223372036854775806-9223372036854775807x9223372036854775807", {9223372036854775806}},
      {"9223372036854775805-9223372036854775807x2", {9223372036854775805, 9223372036854775807}},
  };
  for (const auto& [text, frames] : cases) EXPECT_EQ(ParseFrameList(text), frames) << text;
}

// The text farm hands each task reads back to the same frames.
TEST(FrameList, TextReadsBackToTheSameFrames) {
  const std::pair<std::vector<int64_t>, std::string> cases[] = {
      {{7}, "7"},
      {{3, 4, 5}, "3-5"},
      {{5, 6}, "5-6"},
      {{1, 9}, "1,9"},
      {{1, 4, 7, 10}, "1-10x3"},
      {{10, 11, 12, 1, 5}, "10-12,1,5"},
      {{1, 3, 5, 6, 7}, "1-5x2,6-7"},
      {{9223372036854775806, 9223372036854775807}, "9223372036854775806-9223372036854775807"},
  };
  for (const auto& [frames, text] : cases) {
    EXPECT_EQ(FrameListText(frames), text);
    EXPECT_EQ(ParseFrameList(text), frames) << text;
  }
}

struct PatternCase {
  std::string path;
  bool present;
  std::string frame12;  // Path(12), or the path kept as it is
};

TEST(FramePattern, FormsAndLiterals) {
  const PatternCase cases[] = {
      {"a_%04d.png", true, "a_0012.png"},
      {"a_%d.png", true, "a_12.png"},
      {"a_%1d.png", true, "a_12.png"},
      {"dir/a.####.png", true, "dir/a.0012.png"},
      {"b@@@", true, "b012"},
      {"#.png", true, "12.png"},
      {"100%%_%03d.png", true, "100%_012.png"},
      {"plain.png", false, "plain.png"},
      {"50%.png", false, "50%.png"},
      {"x%5.png", false, "x%5.png"},
  };
  for (const PatternCase& c : cases) {
    const FramePattern pattern = FindPattern(c.path, "IN");
    EXPECT_EQ(pattern.present, c.present) << c.path;
    EXPECT_EQ(pattern.present ? pattern.Path(12) : pattern.head, c.frame12) << c.path;
  }
}

// Every digit of a wide pattern is kept: frames never share a name, whatever the width.
TEST(FramePattern, WideWidthsKeepEveryDigit) {
  for (const int width : {19, 31, 32, 40, kMaxDigits}) {
    for (const std::string& form : {"%0" + std::to_string(width) + "d", std::string(width, '#')}) {
      SCOPED_TRACE(form);
      const FramePattern pattern = FindPattern("f_" + form + ".exr", "OUT");
      for (const int64_t frame : {int64_t{12}, int64_t{9223372036854775807}}) {
        const std::string number = std::to_string(frame);
        const std::string padding(static_cast<size_t>(width) - number.size(), '0');
        EXPECT_EQ(pattern.Path(frame), "f_" + padding + number + ".exr");
      }
    }
  }
}

TEST(FramePattern, WiderThanAnyNameIsAUsageError) {
  for (const std::string& path :
       {std::string("f_%0256d.exr"), std::string("f_%099999999999999999999d.exr"),
        "f_" + std::string(kMaxDigits + 1, '@') + ".exr"}) {
    EXPECT_THROW(FindPattern(path, "OUT"), UsageError) << path;
  }
}

}  // namespace
}  // namespace spallow::pipeline
