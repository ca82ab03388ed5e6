#include "tools/params_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "controls/controls.h"
#include "tools/effect_options.h"

namespace spallow::cli {
namespace {

using controls::ControlDecl;
using Json = nlohmann::ordered_json;

double Fixed(int32_t raw) {
  return raw / double{controls::kFixedOne};
}

Json Describe(const ControlDecl& c) {
  Json j;
  j["index"] = c.index;
  j["name"] = std::string(c.name.text);
  j["type"] = {{"current", std::string(controls::TypeName(c.type[kEntryVariantCurrent]))},
               {"legacy", std::string(controls::TypeName(c.type[kEntryVariantLegacy]))}};
  j["hostType"] = {{"current", c.type[kEntryVariantCurrent]},
                   {"legacy", c.type[kEntryVariantLegacy]}};
  j["options"] = OptionsSetting(c);
  if (!c.help.empty()) j["help"] = std::string(c.help);
  switch (c.type[kEntryVariantCurrent]) {
    case kParamTypePopup: {
      const auto& item = c.popup.items[static_cast<size_t>(c.popup.defaultChoice - 1)];
      j["default"] = std::string(item.name);
      j["defaultValue"] = c.popup.defaultChoice;
      Json choices = Json::array();
      for (int i = 0; i < c.popup.choiceCount; ++i) {
        const auto& choice = c.popup.items[static_cast<size_t>(i)];
        Json entry = {{"value", i + 1}, {"label", std::string(choice.label)}};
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
      j["valid"] = {-32768.0, 32768.0 - 1.0 / controls::kFixedOne};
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

std::string Range(const Json& pair) {
  return pair[0].dump() + " to " + pair[1].dump();
}

void PrintText() {
  std::printf("The effect's controls, as options of spallow render and spallow stream:\n");
  for (const ControlDecl& c : controls::kControls) {
    const Json j = Describe(c);
    std::string title = j["name"].get<std::string>();
    if (j.contains("labels")) {
      title = j["labels"]["static"].get<std::string>() + " / " +
              j["labels"]["animated"].get<std::string>();
    } else if (j.contains("label")) {
      title = j["label"].get<std::string>();
    } else if (c.name.index == controls::kNoString) {
      title = "(end of the group)";
    }
    std::string options;
    for (const auto& o : j["options"])
      options += (options.empty() ? "" : ", ") + o.get<std::string>();
    std::printf("\n%d  %s  [%s]%s%s\n", c.index, title.c_str(),
                j["type"]["current"].get<std::string>().c_str(), options.empty() ? "" : "  ",
                options.c_str());
    if (j.contains("help")) std::printf("   %s\n", j["help"].get<std::string>().c_str());
    if (j.contains("choices")) {
      std::string list;
      for (const auto& choice : j["choices"]) {
        if (choice.contains("separator")) continue;
        list += (list.empty() ? "" : ", ") + choice["name"].get<std::string>() + " (" +
                choice["label"].get<std::string>() + ")";
      }
      std::printf("   choices: %s; default %s\n", list.c_str(),
                  j["default"].get<std::string>().c_str());
    } else if (j.contains("current")) {
      std::printf("   Current variant (float slider): valid %s, slider %s, default %s\n",
                  Range(j["current"]["valid"]).c_str(), Range(j["current"]["slider"]).c_str(),
                  j["current"]["default"].dump().c_str());
      std::printf("   Legacy variant (fixed slider): valid %s, slider %s, default %s\n",
                  Range(j["legacy"]["valid"]).c_str(), Range(j["legacy"]["slider"]).c_str(),
                  j["legacy"]["default"].dump().c_str());
    } else if (j.contains("unit")) {
      std::printf("   degrees from -32768 to below 32768, default %s\n",
                  j["default"].dump().c_str());
    } else if (j.contains("slider")) {
      std::printf("   valid %s, slider %s, default %s\n", Range(j["valid"]).c_str(),
                  Range(j["slider"]).c_str(), j["default"].dump().c_str());
    } else if (j.contains("label")) {
      std::printf("   off by default; %s turns it on\n",
                  OptionName(controls::Control(kParamCycleRevolutions)).c_str());
    }
  }
}

}  // namespace

CLI::App* AddParamsCommand(CLI::App& app, ParamsArgs& args) {
  CLI::App* command =
      app.add_subcommand("params", "List every control with its type, range, default and choices");
  command->add_flag("--json", args.json, "print them as JSON");
  command->footer("Examples:\n  spallow params\n  spallow params --json | jq '.controls[0]'");
  return command;
}

int RunParams(const ParamsArgs& args) {
  if (!args.json) {
    PrintText();
    return 0;
  }
  std::printf("%s\n", ParamsJson().c_str());
  return 0;
}

std::string ParamsJson() {
  Json controls = Json::array();
  for (const ControlDecl& c : controls::kControls) controls.push_back(Describe(c));
  const Json document = {{"controls", controls}};
  return document.dump(2);
}

}  // namespace spallow::cli
