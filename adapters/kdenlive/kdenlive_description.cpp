// Writes Kdenlive's description of the frei0r filter (its effect XML) from the declaration table,
// so the labels, choices, ranges and defaults an editor shows are the ones every other front end
// shows. Run at build time: kdenlive_description OUT.xml
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "adapters/frei0r/mapping.h"
#include "controls/controls.h"
#include "controls/names.h"

namespace spallow::kdenlive {
namespace {

using controls::Control;
using controls::ControlDecl;

// Both words a user searches for are in the name, since Kdenlive's effect list filters by name.
constexpr std::string_view kEffectName = "Alpha Noise (Spallow)";
constexpr std::string_view kEffectDescription =
    "Introduce noise to the alpha channel of a layer: static noise fixed by a seed, or animated "
    "noise whose phase is keyframed.";
// The angle in degrees of a cycle: 0 to 360 is one turn, or the whole cycle with cycling on.
constexpr double kPhaseMinDegrees = 0;
constexpr double kPhaseMaxDegrees = 3600;
constexpr int kPhaseDecimals = 2;

// The filter's value for R revolutions: its inverse of R = 1 + round(87 x).
double RevolutionsValue(int32_t r) {
  const controls::SliderFields& s = Control(kParamCycleRevolutions).slider;
  return double(r - s.validMin) / double(s.validMax - s.validMin);
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The shortest text that reads back as the same double, so a value Kdenlive stores is exact.
std::string Number(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc{} ? std::string(buffer, end) : std::string("0");
}

std::string_view FilterName(int32_t control) {
  for (const frei0r::FilterParamName& p : frei0r::kFilterParamNames) {
    if (p.control == control) return p.name;
  }
  return {};
}

std::string Open(std::string_view type, int32_t control, const std::string& attributes) {
  return "  <parameter type=\"" + std::string(type) + "\" name=\"" +
         std::string(FilterName(control)) + "\"" + attributes + ">\n";
}

// The first clause of a control's help: the rest speaks of the host's variants.
std::string_view Clause(std::string_view help) {
  return help.substr(0, help.find(';'));
}

std::string Texts(std::string_view label, std::string_view comment) {
  return "    <name>" + Escaped(label) + "</name>\n    <comment>" + Escaped(comment) +
         "</comment>\n  </parameter>\n";
}

// A popup as a list of the tool's names, shown by their labels; the separator line is no choice.
std::string Choices(int32_t param) {
  const ControlDecl& c = Control(param);
  std::string values, labels;
  for (int32_t i = 0; i < c.popup.choiceCount; ++i) {
    const controls::ChoiceItem& item = c.popup.items[static_cast<size_t>(i)];
    if (item.name.empty()) continue;
    if (!values.empty()) {
      values += ';';
      labels += ',';
    }
    values += item.name;
    labels += item.label;
  }
  return Open("list", param,
              " default=\"" + controls::DefaultChoiceName(c) + "\" paramlist=\"" + Escaped(values) +
                  "\"") +
         "    <paramlistdisplay>" + Escaped(labels) + "</paramlistdisplay>\n" +
         Texts(c.name.text, Clause(c.help));
}

std::string Amount() {
  const ControlDecl& c = Control(kParamAmount);
  const controls::FloatSliderFields& s = c.floatSlider;
  // frei0r's 1 is the slider's full travel, so Kdenlive shows the host's slider units.
  const double factor = s.sliderMax;
  return Open("animated", kParamAmount,
              " default=\"" + Number(s.defaultValue / factor) + "\" min=\"" + Number(s.sliderMin) +
                  "\" max=\"" + Number(s.sliderMax) + "\" factor=\"" + Number(factor) +
                  "\" decimals=\"" + std::to_string(s.precision) + "\"") +
         Texts(c.name.text, Clause(c.help));
}

std::string Phase() {
  const ControlDecl& c = Control(kParamSeedPhase);
  const double defaultCycles = c.angle.defaultValue / double(controls::kFixedOne) / 360.0;
  return Open("animated", kParamSeedPhase,
              " default=\"" + Number(defaultCycles) + "\" min=\"" + Number(kPhaseMinDegrees) +
                  "\" max=\"" + Number(kPhaseMaxDegrees) + "\" factor=\"360\" decimals=\"" +
                  std::to_string(kPhaseDecimals) + "\" suffix=\"°\"") +
         Texts(std::string(c.angle.staticLabel.text) + " / " +
                   std::string(c.angle.animatedLabel.text),
               std::string(Clause(c.help)) + "; with " +
                   std::string(Control(kParamCycleNoise).checkbox.label.text) +
                   " on, 360 is the whole cycle");
}

std::string Cycle() {
  const ControlDecl& c = Control(kParamCycleNoise);
  return Open("bool", kParamCycleNoise,
              " default=\"" + std::to_string(int{c.checkbox.defaultValue}) + "\"") +
         Texts(c.checkbox.label.text, Clause(c.help));
}

// Kdenlive maps a number to its parameter only by a factor, and the filter takes R as
// 1 + round(87 x): a list of every R with its exact x.
std::string Revolutions() {
  const ControlDecl& c = Control(kParamCycleRevolutions);
  std::string values, labels;
  for (int32_t r = c.slider.validMin; r <= c.slider.validMax; ++r) {
    if (r > c.slider.validMin) {
      values += ';';
      labels += ',';
    }
    values += Number(RevolutionsValue(r));
    labels += std::to_string(r);
  }
  return Open("list", kParamCycleRevolutions,
              " default=\"" + Number(RevolutionsValue(c.slider.defaultValue)) + "\" paramlist=\"" +
                  values + "\"") +
         "    <paramlistdisplay>" + labels + "</paramlistdisplay>\n" +
         Texts(c.name.text, Clause(c.help));
}

std::string Description() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE kpartgui>\n"
      "<!-- Generated from the effect's declaration table; edit that, not this. -->\n"
      "<effect tag=\"frei0r.spallow\" id=\"frei0r.spallow\">\n"
      "  <name>" +
      Escaped(kEffectName) + "</name>\n  <description>" + Escaped(kEffectDescription) +
      "</description>\n  <author>the Spallow authors</author>\n";
  xml += Choices(kParamNoise);
  xml += Amount();
  xml += Choices(kParamOriginalAlpha);
  xml += Choices(kParamOverflow);
  xml += Phase();
  xml += Cycle();
  xml += Revolutions();
  xml += "</effect>\n";
  return xml;
}

}  // namespace

}  // namespace spallow::kdenlive

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kdenlive_description OUT.xml\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << spallow::kdenlive::Description();
  out.close();
  if (!out) {
    std::cerr << "kdenlive_description: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
