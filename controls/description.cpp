/*
 * Turns the control table into JSON text, one object per control under a single "controls" key.
 * Describe writes the shared fields first, then branches on the control's Current type, so that
 * type decides which defaults, ranges and choices appear; for a float slider the Legacy numbers
 * stand beside the Current ones. The objects are ordered_json, so keys come out in the order they
 * are assigned here, and moving an assignment changes the output text.
 */
#include "controls/description.h"

#include <nlohmann/json.hpp>

#include "controls/names.h"

namespace spallow::controls {
namespace {

using Json = nlohmann::ordered_json;

// Dividing in double keeps every int32_t exact: raw 98304 gives 1.5.
double Fixed(int32_t raw) {
  return raw / double{kFixedOne};
}

}  // namespace

Json Describe(const ControlDecl& c) {
  Json j;
  j["index"] = c.index;
  j["name"] = std::string(c.name.text);
  j["type"] = {{"current", std::string(TypeName(c.type[kEntryVariantCurrent]))},
               {"legacy", std::string(TypeName(c.type[kEntryVariantLegacy]))}};
  j["hostType"] = {{"current", c.type[kEntryVariantCurrent]},
                   {"legacy", c.type[kEntryVariantLegacy]}};
  j["options"] = OptionsSetting(c);
  if (!c.help.empty()) j["help"] = std::string(c.help);
  switch (c.type[kEntryVariantCurrent]) {
    case kParamTypePopup: {
      // Popup values count from 1 and the items from 0, so the default must be at least 1: value 3
      // is items[2].
      const auto& item = c.popup.items[static_cast<size_t>(c.popup.defaultChoice - 1)];
      j["default"] = std::string(item.name);
      j["defaultValue"] = c.popup.defaultChoice;
      Json choices = Json::array();
      for (int i = 0; i < c.popup.choiceCount; ++i) {
        const auto& choice = c.popup.items[static_cast<size_t>(i)];
        Json entry = {{"value", i + 1}, {"label", std::string(choice.label)}};
        // A separator has no name but still takes up a value, so the choices after it keep the
        // numbers the popup uses.
        if (choice.name.empty()) {
          entry["separator"] = true;
        } else {
          entry["name"] = std::string(choice.name);
        }
        choices.push_back(entry);
      }
      j["choices"] = choices;
      break;
    }
    case kParamTypeFloatSlider:
      j["default"] = c.floatSlider.defaultValue;
      // Two numbers in braces become a JSON array, while pairs that each start with a string
      // become an object.
      j["current"] = {{"valid", {c.floatSlider.validMin, c.floatSlider.validMax}},
                      {"slider", {c.floatSlider.sliderMin, c.floatSlider.sliderMax}},
                      {"default", c.floatSlider.defaultValue},
                      {"precision", c.floatSlider.precision}};
      j["legacy"] = {{"valid", {Fixed(c.slider.validMin), Fixed(c.slider.validMax)}},
                     {"slider", {Fixed(c.slider.sliderMin), Fixed(c.slider.sliderMax)}},
                     {"default", Fixed(c.slider.defaultValue)},
                     {"precision", c.slider.precision},
                     {"raw",
                      {{"valid", {c.slider.validMin, c.slider.validMax}},
                       {"slider", {c.slider.sliderMin, c.slider.sliderMax}},
                       {"default", c.slider.defaultValue}}}};
      break;
    case kParamTypeAngle:
      j["labels"] = {{"static", std::string(c.angle.staticLabel.text)},
                     {"animated", std::string(c.angle.animatedLabel.text)}};
      j["unit"] = "degrees";
      j["default"] = Fixed(c.angle.defaultValue);
      // The top is the largest int32_t in 16.16, one raw unit below 32768.
      j["valid"] = {-32768.0, 32768.0 - 1.0 / kFixedOne};
      break;
    case kParamTypeCheckbox:
      j["label"] = std::string(c.checkbox.label.text);
      j["default"] = c.checkbox.defaultValue != 0;
      break;
    case kParamTypeSlider:
      j["default"] = c.slider.defaultValue;
      j["valid"] = {c.slider.validMin, c.slider.validMax};
      j["slider"] = {c.slider.sliderMin, c.slider.sliderMax};
      break;
    default:
      break;
  }
  return j;
}

std::string DescriptionJson() {
  Json controls = Json::array();
  for (const ControlDecl& c : kControls) controls.push_back(Describe(c));
  const Json document = {{"controls", controls}};
  return document.dump(2);
}

}  // namespace spallow::controls
