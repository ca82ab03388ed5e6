/*
 * Resolves the options a user typed to an EffectSetup, throwing UsageError at the first one it
 * cannot accept. The variant is settled before the Amount, whose units and range depend on it.
 * Amount and angle become tracks: either a constant already converted to the renderer's value, or
 * keys still in the units typed, which are interpolated and then converted for each frame. Keys
 * must pass their range check before a track is built, since the conversion at frame time has no
 * way to report a bad value.
 */
#include "controls/settings.h"

#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/text.h"
#include "controls/controls.h"
#include "controls/names.h"
#include "render/amount.h"

namespace spallow::controls {
namespace {

// The angle's names as one: "--seed/--phase", or the raw ones.
std::string AngleOptions(bool raw) {
  // Expects the angle to have both an option and an alias, as the two are joined without a test
  // for an empty one.
  const ControlDecl& angle = Control(kParamSeedPhase);
  const std::string name = OptionName(angle), alias = AliasName(angle);
  return raw ? RawName(name) + "/" + RawName(alias) : name + "/" + alias;
}

// Empty text means the option was not given and yields the default. Only names match here, not
// labels, because ChoiceByName is called with its default spellings.
int32_t MatchChoice(const ControlDecl& control, const std::string& text) {
  if (text.empty()) return control.popup.defaultChoice;
  if (const auto choice = ChoiceByName(control, text)) return *choice;
  throw UsageError(OptionName(control) + ": \"" + text + "\" is not a choice of " +
                   std::string(control.name.text) + "; accepted: " + ChoiceNames(control, ", "));
}

// Ten significant digits keep messages short, so a number shown there may be rounded: 0.1 prints
// as 0.1, without the tail of its binary value.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string AmountAccepted(Variant variant) {
  const AmountBounds range = AmountRange(variant);
  const bool legacy = variant == Variant::Legacy;
  return std::string("; accepted: a number from ") + Number(range.low) + " to " +
         Number(range.high) + " (" + (legacy ? "Legacy" : "Current") +
         " variant, where the slider's full travel is " + (legacy ? "1.0)" : "100)") +
         ", or keys such as 0@1,50@48";
}

// A value already known to lie within the variant's range.
float AmountValue(double value, Variant variant) {
  if (variant == Variant::Current) return AmountFromCurrent(value);
  // The fallback of 0 only satisfies the optional; a value that passed CheckAmount has a
  // fixed-point form.
  return AmountFromLegacy(ToFixed(value).value_or(0));
}

void CheckAmount(double value, const std::string& text, Variant variant) {
  const AmountBounds range = AmountRange(variant);
  const ControlDecl& amount = Control(kParamAmount);
  // NaN fails both comparisons and so counts as outside.
  bool inside = value >= range.low && value <= range.high;
  if (inside && variant == Variant::Legacy) {
    // Legacy Amounts end up as 16.16 integers, so the rounded integer is held to the slider's raw
    // limits as well as the typed number to the range.
    const auto raw = ToFixed(value);
    inside = raw && *raw >= amount.slider.validMin && *raw <= amount.slider.validMax;
  }
  if (!inside) {
    throw UsageError(OptionName(amount) + ": " + text + " is outside the range" +
                     AmountAccepted(variant));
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
    // Each key is checked in the units typed and stays in them. Interpolation never leaves the
    // span between two neighbouring keys, so checking the keys covers the frames between them too.
    std::vector<Key> keys = ParseKeys(text, OptionName(amount));
    for (const Key& key : keys) {
      CheckAmount(key.value, Number(key.value) + "@" + std::to_string(key.frame), variant);
    }
    return AmountTrack(std::move(keys), variant);
  }
  const auto value = ParseDouble(text);
  // Infinity and NaN are turned away here, so they get the message about a finite number instead
  // of the one about the range.
  if (!value || !std::isfinite(*value)) {
    throw UsageError(OptionName(amount) + ": \"" + text + "\" is not a finite number" +
                     AmountAccepted(variant));
  }
  CheckAmount(*value, text, variant);
  return AmountTrack(AmountValue(*value, variant));
}

int32_t AngleDegrees(double degrees, const std::string& text) {
  if (const auto raw = AngleFromDegrees(degrees)) return *raw;
  throw UsageError(AngleOptions(false) + ": " + text +
                   " is outside the angle's range; accepted: degrees from -32768 to below "
                   "32768, or keys such as 0@1,360@101");
}

int32_t AngleRaw(double raw, const std::string& text) {
  // Written as a negated range test so that NaN is refused too. The range has to hold before the
  // cast below, because converting a double that does not fit int32_t is undefined.
  if (!(raw >= -2147483648.0 && raw <= 2147483647.0) || raw != std::floor(raw)) {
    throw UsageError(AngleOptions(true) + ": " + text +
                     " is not a raw angle; accepted: a whole number from -2147483648 to "
                     "2147483647 (65536 is one degree), or keys such as 0@1,23592960@101");
  }
  return static_cast<int32_t>(raw);
}

AngleTrack ResolveAngle(const EffectArgs& args) {
  // The degree and raw options fill the same track, so giving both is an error rather than one
  // silently winning.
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
      // Called only for the exception a bad key throws; the result is dropped because the track
      // converts again after interpolating.
      raw ? AngleRaw(key.value, value) : AngleDegrees(key.value, value);
    }
    // The scale is raw units per typed unit: raw keys are used as they are, degrees are multiplied
    // by 65536.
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

// With degree keys "0@1,1@3", frame 2 interpolates to 0.5 and gives 0.5 * 65536 = 32768.
int32_t AngleUnits::operator()(double value) const {
  // The keys were checked, and every value between two of them rounds within their range.
  return RoundToInt32(value * scale).value_or(0);
}

float AmountUnits::operator()(double value) const {
  // Every value between two checked keys lies within their range.
  return AmountValue(value, variant);
}

AmountBounds AmountRange(Variant variant) {
  const ControlDecl& amount = Control(kParamAmount);
  // The Legacy slider's raw 16.16 range, in the units a user gives.
  if (variant == Variant::Legacy) {
    return {amount.slider.validMin / double{kFixedOne}, amount.slider.validMax / double{kFixedOne}};
  }
  return {double{amount.floatSlider.validMin}, double{amount.floatSlider.validMax}};
}

// The test is negated so that NaN gives nothing as well. A value just under 32768 passes it but
// can still round up past the largest int32_t, which leaves the result empty.
std::optional<int32_t> AngleFromDegrees(double degrees) {
  // One unit is 1/65536 of a degree.
  if (!(degrees >= -32768.0 && degrees < 32768.0)) return std::nullopt;
  return ToFixed(degrees);
}

// Meant for a setup with at least one keyed track; with none it returns the angle's names.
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
  // settings holds the values for frame 0, which for keys that start later is the first key's
  // value. AtFrame replaces them for other frames.
  s.amount = setup.amount.At(0);
  // Records that the option was typed, not its value, so an explicit 0 brings no notice from
  // ZeroAmountNotice.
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
    // The slider's limits are applied to the parsed integer before it is narrowed to int32_t
    // below.
    if (!revolutions || *revolutions < cycle.slider.validMin ||
        *revolutions > cycle.slider.validMax) {
      throw UsageError(OptionName(cycle) + ": \"" + args.cycle +
                       "\" is not a number of revolutions; accepted: a whole number from " +
                       std::to_string(cycle.slider.validMin) + " to " +
                       std::to_string(cycle.slider.validMax));
    }
    // Any accepted number turns cycling on, whatever the checkbox default; there is no separate
    // option for it.
    s.cycleNoise = true;
    s.cycleRevolutions = static_cast<int32_t>(*revolutions);
  }
  return setup;
}

std::string ZeroAmountNotice(const EffectSetup& setup) {
  if (setup.amountGiven) return {};
  // Without a typed Amount the track is constant, so the plan for the frame 0 settings shows what
  // the default Amount does.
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

}  // namespace spallow::controls
