// The controls' code that every front end reads: values keyed over frames, choices by name, the
// angle in 16.16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controls/keys.h"
#include "controls/names.h"
#include "controls/settings.h"

namespace spallow::controls {
namespace {

TEST(Keys, LinearBetweenHeldOutsideExactAtKeys) {
  const std::vector<Key> keys = ParseKeys("360@101,0@1,0.1@201", "--phase");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].frame, 1);  // sorted by frame
  const std::pair<int64_t, double> cases[] = {
      {0, 0.0},     {1, 0.0},      {2, 3.6},   {51, 180.0},
      {101, 360.0}, {151, 180.05}, {201, 0.1}, {900, 0.1},
  };
  for (const auto& [frame, value] : cases) {
    EXPECT_DOUBLE_EQ(Interpolate(keys, frame), value) << frame;
  }
  EXPECT_EQ(Interpolate(keys, 201), 0.1) << "a key's value exactly";
}

// The tool and the Python module take a choice by its name in any case and refuse its label; the
// frei0r filter takes either. The separator line, and no text, is no choice for any of them.
TEST(Choices, ByNameInAnyCaseAndByLabelOnlyWhereAsked) {
  struct Case {
    int32_t control;
    std::string_view text;
    std::optional<int32_t> byName, byNameOrLabel;
  };
  const Case cases[] = {
      {kParamNoise, "uniform", 1, 1},
      {kParamNoise, "Squared-Animation", 5, 5},
      {kParamNoise, "Uniform Animation", std::nullopt, 4},
      {kParamNoise, "(-", std::nullopt, std::nullopt},
      {kParamNoise, "", std::nullopt, std::nullopt},
      {kParamNoise, "uniform ", std::nullopt, std::nullopt},
      {kParamOriginalAlpha, "EDGES", 4, 4},
      {kParamOverflow, "wrap back", std::nullopt, 2},
      {kParamOverflow, "WRAP-BACK", 2, 2},
      {kParamOverflow, "Wrap", 3, 3},
      {kParamOverflow, "clamp", std::nullopt, std::nullopt},  // another popup's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ChoiceByName(Control(c.control), c.text), c.byName);
    EXPECT_EQ(ChoiceByName(Control(c.control), c.text, Spellings::NamesAndLabels), c.byNameOrLabel);
  }
  // The Python module quotes the names in its messages as repr would: plain lowercase words.
  for (const ControlDecl& control : kControls) {
    for (const ChoiceItem& item : control.popup.items) {
      EXPECT_EQ(item.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos)
          << item.name;
    }
  }
}

// The angle as the tool and the GEGL operation convert degrees: rounded half away from zero, and
// nothing for a value past either end, where the rounding leaves 32 bits, or not a number.
TEST(Angle, DegreesToFixedPointAtTheEdges) {
  const double unit = 1.0 / 65536;
  const std::pair<double, std::optional<int32_t>> cases[] = {
      {0.0, 0},
      {360.0, 23592960},
      {0.5 * unit, 1},
      {-0.5 * unit, -1},
      {0.49 * unit, 0},
      {-32768.0, std::numeric_limits<int32_t>::min()},
      {32768.0 - unit, std::numeric_limits<int32_t>::max()},
      {32768.0 - 0.4 * unit, std::nullopt},  // rounds to 2^31
      {32768.0, std::nullopt},
      {-32768.0 - unit, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [degrees, raw] : cases) {
    EXPECT_EQ(AngleFromDegrees(degrees), raw) << degrees;
  }
}

}  // namespace
}  // namespace spallow::controls
