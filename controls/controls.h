// The effect's controls, written once: what parameter setup declares to the host, and what every
// other front end (the command-line tool, the open-host adapters) shows to its users, so the two
// can never drift apart. Plain constexpr data.
#ifndef SPALLOW_CONTROLS_CONTROLS_H
#define SPALLOW_CONTROLS_CONTROLS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/host_records.h"
#include "host/param_type_names.h"
#include "strings/string_index.h"

namespace spallow::controls {

inline constexpr int32_t kNoString = -1;

// A text of the localised string table: its index and its default text.
struct TextRef {
  int32_t index = kNoString;
  std::string_view text;
  bool operator==(const TextRef&) const = default;
};

inline constexpr size_t kMaxChoices = 5;

struct ChoiceItem {
  std::string_view label;  // as it stands in the list; "(-" is a separator line
  std::string_view name;   // the tool's name for it, matched case-insensitively; empty: none
};

// A popup's value is the 1-based position of its item, the separator counted like any other.
struct PopupFields {
  int32_t value = 0;
  int16_t choiceCount = 0;
  int16_t defaultChoice = 0;
  TextRef choices;                              // the items joined by "|"
  std::array<ChoiceItem, kMaxChoices> items{};  // the first choiceCount are used
};

struct FloatSliderFields {
  double value = 0.0;
  float validMin = 0.0f;
  float validMax = 0.0f;
  float sliderMin = 0.0f;
  float sliderMax = 0.0f;
  float defaultValue = 0.0f;
  int16_t precision = 0;
  int16_t displayFlags = 0;
  bool operator==(const FloatSliderFields&) const = default;
};

// The integer slider and the fixed-point slider share the host's layout; the fixed-point one
// holds raw 16.16 numbers and has a precision and display flags. Value text and description are
// empty for both.
struct SliderFields {
  int32_t value = 0;
  int32_t validMin = 0;
  int32_t validMax = 0;
  int32_t sliderMin = 0;
  int32_t sliderMax = 0;
  int32_t defaultValue = 0;
  int16_t precision = 0;
  int16_t displayFlags = 0;
  bool operator==(const SliderFields&) const = default;
};

// Raw 16.16 degrees. The interface refresh relabels the angle by the noise type.
struct AngleFields {
  int32_t value = 0;
  int32_t defaultValue = 0;
  TextRef staticLabel;    // while a static noise type is chosen
  TextRef animatedLabel;  // while an animated one is
  bool operator==(const AngleFields&) const = default;
};

struct CheckboxFields {
  int32_t value = 0;
  uint8_t defaultValue = 0;
  TextRef label;  // shown beside the box
  bool operator==(const CheckboxFields&) const = default;
};

// One declared parameter. Parameter setup reuses a single record: it clears it only where
// clearsRecord is set, and a field marked carried is not set by this parameter but reaches the
// host with the value an earlier one left there (given here as it arrives).
struct ControlDecl {
  int32_t index = 0;              // position in the parameter array, also its id
  std::array<int32_t, 2> type{};  // host type code, by EntryVariant (Current, Legacy)
  bool clearsRecord = false;
  TextRef name;  // index kNoString: no name is set, the last one stays
  int32_t flags = 0;
  bool flagsCarried = false;
  PopupFields popup;
  FloatSliderFields floatSlider;  // Amount in the Current variant
  SliderFields slider;            // Amount in the Legacy variant; Cycle (in Revolutions)
  AngleFields angle;
  CheckboxFields checkbox;
  // For the front ends that are not the host; an empty name: none of its own.
  std::string_view option;  // the tool's option and the bindings' keyword or property
  std::string_view alias;   // a second name for the same option
  std::string_view frei0r;  // the frei0r parameter (and so MLT's and the editors')
  std::string_view help;    // one line
};

inline constexpr int32_t kFlagsRefreshReads = 64;  // the interface refresh reads this value
inline constexpr int32_t kFlagsGroupStart = 32;

inline constexpr int32_t kFixedOne = 65536;  // 1.0 in 16.16

// Each entry names only the fields it sets, the way the declarations read: every other field is
// zero. GCC would ask for every member of a designated initializer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline constexpr std::array<ControlDecl, kParamCount - 1> kControls = {{
    {
        .index = kParamNoise,
        .type = {kParamTypePopup, kParamTypePopup},
        .clearsRecord = true,
        .name = {kStringNoiseName, "Noise"},
        .flags = kFlagsRefreshReads,
        .popup =
            {.value = 1,
             .choiceCount = 5,
             .defaultChoice = 1,
             .choices = {kStringNoiseChoices,
                         "Uniform Random|Squared Random|(-|Uniform Animation|Squared Animation"},
             .items = {{{"Uniform Random", "uniform"},
                        {"Squared Random", "squared"},
                        {"(-", ""},
                        {"Uniform Animation", "uniform-animation"},
                        {"Squared Animation", "squared-animation"}}}},
        .option = "noise",
        .frei0r = "noise",
        .help = "static noise fixed by the seed, or animated noise that follows the phase",
    },
    {
        .index = kParamAmount,
        .type = {kParamTypeFloatSlider, kParamTypeFixedSlider},
        .clearsRecord = true,
        .name = {kStringAmountName, "Amount"},
        .floatSlider = {.value = 0.0,
                        .validMin = 0.0f,
                        .validMax = 10000.0f,
                        .sliderMin = 0.0f,
                        .sliderMax = 100.0f,
                        .defaultValue = 0.0f,
                        .precision = 1,
                        .displayFlags = 1},
        .slider = {.value = 0,
                   .validMin = 0,
                   .validMax = 100 * kFixedOne,
                   .sliderMin = 0,
                   .sliderMax = kFixedOne,
                   .defaultValue = 0,
                   .precision = 1,
                   .displayFlags = 1},
        .option = "amount",
        .frei0r = "amount",
        .help = "strength of the noise; the slider's full travel is 100 (Current) or 1.0 (Legacy)",
    },
    {
        .index = kParamOriginalAlpha,
        .type = {kParamTypePopup, kParamTypePopup},
        .name = {kStringOriginalAlphaName, "Original Alpha"},
        .flags = 0,
        .flagsCarried = true,
        .popup = {.value = 2,
                  .choiceCount = 4,
                  .defaultChoice = 2,
                  .choices = {kStringOriginalAlphaChoices, "Add|Clamp|Scale|Edges"},
                  .items = {{{"Add", "add"},
                             {"Clamp", "clamp"},
                             {"Scale", "scale"},
                             {"Edges", "edges"}}}},
        .option = "original-alpha",
        .frei0r = "original-alpha",
        .help = "how the noise meets each pixel's alpha",
    },
    {
        .index = kParamOverflow,
        .type = {kParamTypePopup, kParamTypePopup},
        .name = {kStringOverflowName, "Overflow"},
        .flags = 0,
        .flagsCarried = true,
        .popup = {.value = 2,
                  .choiceCount = 3,
                  .defaultChoice = 2,
                  .choices = {kStringOverflowChoices, "Clip|Wrap Back|Wrap"},
                  .items = {{{"Clip", "clip"}, {"Wrap Back", "wrap-back"}, {"Wrap", "wrap"}}}},
        .option = "overflow",
        .frei0r = "overflow",
        .help = "how an alpha that leaves 0 to 255 is brought back",
    },
    {
        .index = kParamSeedPhase,
        .type = {kParamTypeAngle, kParamTypeAngle},
        .name = {kStringSeedPhaseName, "Contextual Control"},
        .flags = 0,
        .flagsCarried = true,
        .angle = {.value = 0,
                  .defaultValue = 0,
                  .staticLabel = {kStringRandomSeed, "Random Seed"},
                  .animatedLabel = {kStringNoisePhase, "Noise Phase"}},
        .option = "seed",
        .alias = "phase",
        .frei0r = "phase",
        .help = "angle in degrees: the seed of static noise, the phase of animated noise",
    },
    {
        .index = kParamAnimationGroupStart,
        .type = {kParamTypeGroupStart, kParamTypeGroupStart},
        .name = {kStringAnimationGroupName, "Noise Options (Animation)"},
        .flags = kFlagsGroupStart,
    },
    {
        .index = kParamCycleNoise,
        .type = {kParamTypeCheckbox, kParamTypeCheckbox},
        .clearsRecord = true,
        .name = {kStringCycleNoiseName, " "},
        .flags = kFlagsRefreshReads,
        .checkbox = {.value = 0,
                     .defaultValue = 0,
                     .label = {kStringCycleNoiseLabel, "Cycle Noise"}},
        // The tool and the bindings have no name for it alone: their cycle option turns it on.
        .frei0r = "cycle",
        .help = "make animated noise repeat after a whole number of revolutions",
    },
    {
        .index = kParamCycleRevolutions,
        .type = {kParamTypeSlider, kParamTypeSlider},
        .name = {kStringCycleRevolutionsName, "Cycle (in Revolutions)"},
        .flags = kFlagsRefreshReads,
        .flagsCarried = true,
        .slider = {.value = 1,
                   .validMin = 1,
                   .validMax = 88,
                   .sliderMin = 1,
                   .sliderMax = 30,
                   .defaultValue = 1},
        .option = "cycle",
        .frei0r = "revolutions",
        .help = "revolutions of the phase after which animated noise repeats",
    },
    {
        // Ends the group. Name, flags and value area are the ones the slider before it left.
        .index = kParamAnimationGroupEnd,
        .type = {kParamTypeGroupEnd, kParamTypeGroupEnd},
        .name = {kNoString, ""},
        .flags = kFlagsRefreshReads,
        .flagsCarried = true,
    },
}};
#pragma GCC diagnostic pop

// The host type codes as the front ends name them.
constexpr std::string_view TypeName(int32_t type) {
  const std::string_view name = ParamTypeName(type);
  return name.empty() ? "unknown type" : name;
}

constexpr const ControlDecl& Control(int32_t index) {
  return kControls[static_cast<size_t>(index - 1)];
}

}  // namespace spallow::controls

#endif  // SPALLOW_CONTROLS_CONTROLS_H
