// The declaration table holds exactly the declarations the host is to receive, field by field,
// and is consistent in itself where the front ends read it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "controls/controls.h"

namespace spallow::controls {
namespace {

struct Declared {
  int32_t index, currentType, legacyType;
  bool clears;
  int32_t nameIndex;
  std::string_view name;
  int32_t flags;
  bool flagsCarried;
};

// Ids, types, names and flags as they reach addParam, in order.
constexpr Declared kDeclared[] = {
    {1, 7, 7, true, 1, "Noise", 64, false},
    {2, 10, 2, true, 3, "Amount", 0, false},
    {3, 7, 7, false, 4, "Original Alpha", 0, true},
    {4, 7, 7, false, 6, "Overflow", 0, true},
    {5, 3, 3, false, 8, "Contextual Control", 0, true},
    {6, 13, 13, false, 9, "Noise Options (Animation)", 32, false},
    {7, 4, 4, true, 10, " ", 64, false},
    {8, 1, 1, false, 12, "Cycle (in Revolutions)", 64, true},
    {9, 14, 14, false, kNoString, "", 64, true},
};

TEST(Controls, EveryDeclarationInOrder) {
  ASSERT_EQ(kControls.size(), std::size(kDeclared));
  for (size_t i = 0; i < kControls.size(); ++i) {
    const ControlDecl& c = kControls[i];
    const Declared& d = kDeclared[i];
    SCOPED_TRACE(d.index);
    EXPECT_EQ(c.index, d.index);
    EXPECT_EQ(&Control(d.index), &c);
    EXPECT_EQ(c.type[kEntryVariantCurrent], d.currentType);
    EXPECT_EQ(c.type[kEntryVariantLegacy], d.legacyType);
    EXPECT_EQ(c.clearsRecord, d.clears);
    EXPECT_EQ(c.name.index, d.nameIndex);
    EXPECT_EQ(c.name.text, d.name);
    EXPECT_EQ(c.flags, d.flags);
    EXPECT_EQ(c.flagsCarried, d.flagsCarried);
    EXPECT_LE(c.name.text.size(), 31u) << "the name field holds 31 characters";
  }
}

struct DeclaredPopup {
  int32_t index, value, count, defaultChoice, listIndex;
  std::string_view list;
};

constexpr DeclaredPopup kPopups[] = {
    {1, 1, 5, 1, 2, "Uniform Random|Squared Random|(-|Uniform Animation|Squared Animation"},
    {3, 2, 4, 2, 5, "Add|Clamp|Scale|Edges"},
    {4, 2, 3, 2, 7, "Clip|Wrap Back|Wrap"},
};

TEST(Controls, PopupsAndTheirItems) {
  for (const DeclaredPopup& d : kPopups) {
    const PopupFields& p = Control(d.index).popup;
    SCOPED_TRACE(d.list);
    EXPECT_EQ(p.value, d.value);
    EXPECT_EQ(p.choiceCount, d.count);
    EXPECT_EQ(p.defaultChoice, d.defaultChoice);
    EXPECT_EQ(p.choices.index, d.listIndex);
    EXPECT_EQ(p.choices.text, d.list);
    // The items spell out the list, and only the separator lacks a name of its own.
    std::string joined;
    std::set<std::string_view> names;
    for (int i = 0; i < p.choiceCount; ++i) {
      const ChoiceItem& item = p.items[static_cast<size_t>(i)];
      if (i > 0) joined += '|';
      joined += item.label;
      EXPECT_EQ(item.name.empty(), item.label == "(-") << item.label;
      if (!item.name.empty()) {
        EXPECT_TRUE(names.insert(item.name).second) << item.name;
      }
    }
    EXPECT_EQ(joined, d.list);
    for (size_t i = static_cast<size_t>(p.choiceCount); i < kMaxChoices; ++i)
      EXPECT_TRUE(p.items[i].label.empty());
  }
  // The tool's names, and the values they stand for.
  const auto& noise = Control(kParamNoise).popup.items;
  EXPECT_EQ(noise[0].name, "uniform");
  EXPECT_EQ(noise[1].name, "squared");
  EXPECT_EQ(noise[3].name, "uniform-animation");
  EXPECT_EQ(noise[4].name, "squared-animation");
  EXPECT_EQ(Control(kParamOverflow).popup.items[1].name, "wrap-back");
}

TEST(Controls, SlidersAngleAndCheckbox) {
  // value; valid and slider ranges; default; precision and display flags.
  EXPECT_EQ(Control(kParamAmount).floatSlider,
            (FloatSliderFields{0.0, 0.0f, 10000.0f, 0.0f, 100.0f, 0.0f, 1, 1}));
  // The Legacy Amount in raw 16.16: valid 0 to 100.0, slider 0 to 1.0.
  EXPECT_EQ(Control(kParamAmount).slider, (SliderFields{0, 0, 6553600, 0, 65536, 0, 1, 1}));
  EXPECT_EQ(Control(kParamCycleRevolutions).slider, (SliderFields{1, 1, 88, 1, 30, 1, 0, 0}));
  EXPECT_EQ(Control(kParamSeedPhase).angle,
            (AngleFields{0, 0, {14, "Random Seed"}, {15, "Noise Phase"}}));
  EXPECT_EQ(Control(kParamCycleNoise).checkbox, (CheckboxFields{0, 0, {11, "Cycle Noise"}}));
}

// Every front end names every control a user sets, each name once within it; the tool has no
// name for Cycle Noise alone, which its cycle option turns on.
TEST(Controls, FrontEndNamesAreUnique) {
  std::set<std::string_view> toolNames, frei0rNames;
  for (const ControlDecl& c : kControls) {
    const bool group = c.type[0] == kParamTypeGroupStart || c.type[0] == kParamTypeGroupEnd;
    EXPECT_EQ(c.help.empty(), group) << c.index;
    EXPECT_EQ(c.frei0r.empty(), group) << c.index;
    EXPECT_EQ(c.option.empty(), group || c.index == kParamCycleNoise) << c.index;
    for (const std::string_view name : {c.option, c.alias}) {
      if (!name.empty()) {
        EXPECT_TRUE(toolNames.insert(name).second) << name;
      }
    }
    if (!group) {
      EXPECT_TRUE(frei0rNames.insert(c.frei0r).second) << c.frei0r;
    }
  }
}

}  // namespace
}  // namespace spallow::controls
