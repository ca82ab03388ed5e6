#include "tools/effect_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"
#include "controls/controls.h"
#include "render/amount.h"

namespace spallow::cli {
namespace {

using controls::Control;
using controls::ControlDecl;

// The angle's names as one: "--seed/--phase", or the raw ones.
std::string AngleOptions(bool raw) {
  const ControlDecl& angle = Control(kParamSeedPhase);
  const std::string name = OptionName(angle), alias = AliasName(angle);
  return raw ? RawName(name) + "/" + RawName(alias) : name + "/" + alias;
}

std::string ChoiceNames(const ControlDecl& control, std::string_view separator) {
  std::string names;
  for (int i = 0; i < control.popup.choiceCount; ++i) {
    const std::string_view name = control.popup.items[static_cast<size_t>(i)].name;
    if (name.empty()) continue;
    if (!names.empty()) names += separator;
    names += name;
  }
  return names;
}

std::string DefaultChoiceName(const ControlDecl& control) {
  return std::string(
      control.popup.items[static_cast<size_t>(control.popup.defaultChoice - 1)].name);
}

void AddChoiceOption(CLI::App& command, const ControlDecl& control, std::string& target) {
  command
      .add_option(OptionName(control), target,
                  std::string(control.name.text) + ": " + std::string(control.help) + " (default " +
                      DefaultChoiceName(control) + ")")
      ->type_name(ChoiceNames(control, "|"))
      ->group("Effect");
}

int32_t MatchChoice(const ControlDecl& control, const std::string& text) {
  if (text.empty()) return control.popup.defaultChoice;
  const std::string wanted = Lowercase(text);
  for (int i = 0; i < control.popup.choiceCount; ++i) {
    const std::string_view name = control.popup.items[static_cast<size_t>(i)].name;
    if (!name.empty() && wanted == name) return i + 1;
  }
  throw UsageError(OptionName(control) + ": \"" + text + "\" is not a choice of " +
                   std::string(control.name.text) + "; accepted: " + ChoiceNames(control, ", "));
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

struct AmountRange {
  double low, high;
  std::string accepted;
};

AmountRange AmountLimits(Variant variant) {
  const ControlDecl& amount = Control(kParamAmount);
  const bool legacy = variant == Variant::Legacy;
  // The Legacy slider's raw 16.16 range, in the units a user types.
  const double low = legacy ? amount.slider.validMin / double{controls::kFixedOne}
                            : double{amount.floatSlider.validMin};
  const double high = legacy ? amount.slider.validMax / double{controls::kFixedOne}
                             : double{amount.floatSlider.validMax};
  return {low, high,
          std::string("; accepted: a number from ") + Number(low) + " to " + Number(high) + " (" +
              (legacy ? "Legacy" : "Current") + " variant, where the slider's full travel is " +
              (legacy ? "1.0)" : "100)") + ", or keys such as 0@1,50@48"};
}

// A value already known to lie within the variant's range.
float AmountValue(double value, Variant variant) {
  if (variant == Variant::Current) return AmountFromCurrent(value);
  return AmountFromLegacy(ToFixed(value).value_or(0));
}

void CheckAmount(double value, const std::string& text, Variant variant) {
  const AmountRange range = AmountLimits(variant);
  const ControlDecl& amount = Control(kParamAmount);
  bool inside = value >= range.low && value <= range.high;
  if (inside && variant == Variant::Legacy) {
    const auto raw = ToFixed(value);
    inside = raw && *raw >= amount.slider.validMin && *raw <= amount.slider.validMax;
  }
  if (!inside) {
    throw UsageError(OptionName(amount) + ": " + text + " is outside the range" + range.accepted);
  }
}

AmountTrack ResolveAmount(const std::string& text, Variant variant) {
  const ControlDecl& amount = Control(kParamAmount);
  if (text.empty()) {
    return AmountTrack(variant == Variant::Legacy
                           ? AmountFromLegacy(amount.slider.defaultValue)
                           : AmountFromCurrent(amount.floatSlider.defaultValue));
  }
  if (IsKeyed(text)) {
    std::vector<Key> keys = ParseKeys(text, OptionName(amount));
    for (const Key& key : keys) {
      CheckAmount(key.value, Number(key.value) + "@" + std::to_string(key.frame), variant);
    }
    return AmountTrack(std::move(keys), variant);
  }
  const auto value = ParseDouble(text);
  if (!value || !std::isfinite(*value)) {
    throw UsageError(OptionName(amount) + ": \"" + text + "\" is not a finite number" +
                     AmountLimits(variant).accepted);
  }
  CheckAmount(*value, text, variant);
  return AmountTrack(AmountValue(*value, variant));
}

// Degrees in 16.16: one unit is 1/65536 of a degree.
int32_t AngleDegrees(double degrees, const std::string& text) {
  const auto raw = ToFixed(degrees);
  if (!(degrees >= -32768.0 && degrees < 32768.0) || !raw) {
    throw UsageError(AngleOptions(false) + ": " + text +
                     " is outside the angle's range; accepted: degrees from -32768 to below "
                     "32768, or keys such as 0@1,360@101");
  }
  return *raw;
}

int32_t AngleRaw(double raw, const std::string& text) {
  if (!(raw >= -2147483648.0 && raw <= 2147483647.0) || raw != std::floor(raw)) {
    throw UsageError(AngleOptions(true) + ": " + text +
                     " is not a raw angle; accepted: a whole number from -2147483648 to "
                     "2147483647 (65536 is one degree), or keys such as 0@1,23592960@101");
  }
  return static_cast<int32_t>(raw);
}

AngleTrack ResolveAngle(const EffectArgs& args) {
  const bool raw = !args.angleRaw.empty();
  if (raw && !args.angle.empty()) {
    throw UsageError(AngleOptions(false) + " and " + AngleOptions(true) +
                     " set the same angle; accepted: one of them");
  }
  const std::string& text = raw ? args.angleRaw : args.angle;
  if (text.empty()) return AngleTrack(Control(kParamSeedPhase).angle.defaultValue);
  if (IsKeyed(text)) {
    std::vector<Key> keys = ParseKeys(text, AngleOptions(raw));
    for (const Key& key : keys) {
      const std::string value = Number(key.value) + "@" + std::to_string(key.frame);
      raw ? AngleRaw(key.value, value) : AngleDegrees(key.value, value);
    }
    return AngleTrack(std::move(keys), raw ? 1.0 : 65536.0);
  }
  const auto value = ParseDouble(text);
  if (!value || !std::isfinite(*value)) {
    throw UsageError(AngleOptions(raw) + ": \"" + text + "\" is not a number; accepted: " +
                     (raw ? "a whole number (65536 is one degree)" : "degrees") +
                     ", or keys such as 0@1,360@101");
  }
  return AngleTrack(raw ? AngleRaw(*value, text) : AngleDegrees(*value, text));
}

}  // namespace

std::string OptionName(const ControlDecl& control) {
  return control.option.empty() ? std::string() : "--" + std::string(control.option);
}

std::string AliasName(const ControlDecl& control) {
  return control.alias.empty() ? std::string() : "--" + std::string(control.alias);
}

std::string RawName(const std::string& name) {
  return name + "-raw";
}

std::vector<std::string> OptionsSetting(const ControlDecl& control) {
  if (control.index == kParamCycleNoise) return {OptionName(Control(kParamCycleRevolutions))};
  std::vector<std::string> names;
  for (const std::string& name : {OptionName(control), AliasName(control)}) {
    if (!name.empty()) names.push_back(name);
  }
  if (control.index == kParamSeedPhase) {
    const size_t plain = names.size();
    for (size_t i = 0; i < plain; ++i) names.push_back(RawName(names[i]));
  }
  return names;
}

void AddEffectOptions(CLI::App& command, EffectArgs& args) {
  AddChoiceOption(command, Control(kParamNoise), args.noise);
  const ControlDecl& amount = Control(kParamAmount);
  command
      .add_option(OptionName(amount), args.amount,
                  std::string(amount.name.text) + ": " + std::string(amount.help) +
                      "; valid to 10000 (Current) or 100 (Legacy); keyed over frames as 0@1,50@48, "
                      "linear between keys and held outside them (default 0: the output equals "
                      "the input)")
      ->type_name("X")
      ->group("Effect");
  AddChoiceOption(command, Control(kParamOriginalAlpha), args.originalAlpha);
  AddChoiceOption(command, Control(kParamOverflow), args.overflow);
  const ControlDecl& angle = Control(kParamSeedPhase);
  const std::string angleName = OptionName(angle), angleAlias = AliasName(angle);
  command
      .add_option(angleName + "," + angleAlias, args.angle,
                  std::string(angle.angle.staticLabel.text) + " / " +
                      std::string(angle.angle.animatedLabel.text) + ": " + std::string(angle.help) +
                      ", from -32768 to below 32768; keyed over frames as 0@1,360@101 "
                      "(default 0)")
      ->type_name("DEG")
      ->group("Effect");
  command
      .add_option(RawName(angleName) + "," + RawName(angleAlias), args.angleRaw,
                  "the same angle as its raw 16.16 value (65536 is one degree); keys as above")
      ->type_name("N")
      ->group("Effect");
  const ControlDecl& cycle = Control(kParamCycleRevolutions);
  command
      .add_option(OptionName(cycle), args.cycle,
                  std::string(Control(kParamCycleNoise).checkbox.label.text) + ": " +
                      std::string(cycle.help) + ", from " + std::to_string(cycle.slider.validMin) +
                      " to " + std::to_string(cycle.slider.validMax) + " (default: no cycling)")
      ->type_name("R")
      ->group("Effect");
  command
      .add_option("--variant", args.variant,
                  "whose Amount units --amount takes: current (a float slider, full travel 100) "
                  "or legacy (a fixed-point slider, full travel 1.0) (default current)")
      ->type_name("current|legacy")
      ->group("Effect");
}

int32_t AngleUnits::operator()(double value) const {
  // The keys were checked, and every value between two of them rounds within their range.
  return RoundToInt32(value * scale).value_or(0);
}

float AmountUnits::operator()(double value) const {
  // Every value between two checked keys lies within their range.
  return AmountValue(value, variant);
}

std::string KeyedOptions(const EffectSetup& setup) {
  const std::string amount = OptionName(Control(kParamAmount)), angle = AngleOptions(false);
  if (setup.amount.keyed() && setup.angle.keyed()) return amount + " and " + angle;
  return setup.amount.keyed() ? amount : angle;
}

EffectSetup ResolveEffect(const EffectArgs& args) {
  EffectSetup setup;
  const std::string variant = Lowercase(args.variant);
  if (variant == "legacy") {
    setup.variant = Variant::Legacy;
  } else if (!variant.empty() && variant != "current") {
    throw UsageError("--variant: \"" + args.variant +
                     "\" is not a variant; accepted: current, "
                     "legacy");
  }
  NoiseSettings& s = setup.settings;
  s.noise = MatchChoice(Control(kParamNoise), args.noise);
  setup.amount = ResolveAmount(args.amount, setup.variant);
  s.amount = setup.amount.At(0);
  setup.amountGiven = !args.amount.empty();
  s.originalAlpha = MatchChoice(Control(kParamOriginalAlpha), args.originalAlpha);
  s.overflow = MatchChoice(Control(kParamOverflow), args.overflow);
  setup.angle = ResolveAngle(args);
  s.seedPhase = setup.angle.At(0);
  const ControlDecl& cycle = Control(kParamCycleRevolutions);
  s.cycleNoise = Control(kParamCycleNoise).checkbox.defaultValue != 0;
  s.cycleRevolutions = cycle.slider.defaultValue;
  if (!args.cycle.empty()) {
    const auto revolutions = ParseInt(args.cycle);
    if (!revolutions || *revolutions < cycle.slider.validMin ||
        *revolutions > cycle.slider.validMax) {
      throw UsageError(OptionName(cycle) + ": \"" + args.cycle +
                       "\" is not a number of revolutions; accepted: a whole number from " +
                       std::to_string(cycle.slider.validMin) + " to " +
                       std::to_string(cycle.slider.validMax));
    }
    s.cycleNoise = true;
    s.cycleRevolutions = static_cast<int32_t>(*revolutions);
  }
  return setup;
}

std::string ZeroAmountNotice(const EffectSetup& setup) {
  if (setup.amountGiven) return {};
  switch (PlanFrame(setup.settings)) {
    case FramePlan::CopyInput:
      return "no --amount given: the effect's default Amount is 0, so the output equals the input";
    case FramePlan::FillOutput:
      return "no --amount given: the effect's default Amount is 0, which under Original Alpha "
             "scale makes every output byte 0";
    default:
      return {};
  }
}

}  // namespace spallow::cli
