/*
 * Turns the raw values a host sets into the settings a render takes, and choice names into popup
 * positions. SettingsFrom works from the values alone and keeps no state between frames. Inside it
 * the cycling switch and the revolutions come before the phase, which is scaled by both. Limits
 * are applied here and not where the values are stored, so a host reads back what it set.
 */
#include "adapters/frei0r/mapping.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "controls/controls.h"
#include "controls/names.h"
#include "host/host_records.h"
#include "render/amount.h"

namespace spallow::frei0r {
namespace {

// By the popup's labels too, as the editors show them.
std::optional<int32_t> ChoiceByName(int32_t param, std::string_view name) {
  return controls::ChoiceByName(controls::Control(param), name,
                                controls::Spellings::NamesAndLabels);
}

}  // namespace

double AmountValue(double x) {
  // 0.5 gives 50, 1 gives 100, and 250 is clamped to 100 and gives 10000. NaN is passed on to
  // AmountFromCurrent.
  return std::isnan(x) ? x : std::clamp(x, 0.0, 100.0) * 100.0;
}

int32_t Revolutions(double x) {
  // Converting NaN to an integer is undefined, so it is caught first. For 0.5, 43.5 rounds to 44
  // and the result is 45.
  if (std::isnan(x)) return 1;
  const double r = 1.0 + std::round(std::clamp(x, 0.0, 1.0) * 87.0);
  return static_cast<int32_t>(r);
}

bool IsOn(double x) {
  return x >= 0.5;
}

int32_t PhaseRaw(double x, bool cycle, int32_t revolutions) {
  const double turns = cycle ? static_cast<double>(revolutions) : 1.0;
  const double raw = std::round(x * turns * 23592960.0);  // std::round: halves away from zero
  if (!std::isfinite(raw)) return 0;
  // A double outside the integer's range cannot be cast, so it is first brought into 0 to 2^32.
  // With cycling off, -0.25 gives -5898240, wraps to 4289069056, and reads as -5898240 again once
  // signed.
  double wrapped = std::fmod(raw, 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(wrapped));
}

std::optional<int32_t> NoiseByName(std::string_view name) {
  return ChoiceByName(kParamNoise, name);
}
std::optional<int32_t> OriginalAlphaByName(std::string_view name) {
  return ChoiceByName(kParamOriginalAlpha, name);
}
std::optional<int32_t> OverflowByName(std::string_view name) {
  return ChoiceByName(kParamOverflow, name);
}

std::string UnknownChoiceWarning(int index, std::string_view text, int32_t kept) {
  const FilterParamName& param = kFilterParamNames[static_cast<size_t>(index)];
  const controls::ControlDecl& control = controls::Control(param.control);
  const controls::PopupFields& popup = control.popup;
  const std::string_view keeps =
      kept >= 1 && kept <= popup.choiceCount ? popup.items[static_cast<size_t>(kept - 1)].name : "";
  return "spallow: " + std::string(param.name) + " \"" + std::string(text) +
         "\" is not a choice, so it stays " + std::string(keeps) +
         "; accepted: " + controls::ChoiceNames(control, ", ") + " (or their labels, in any case)";
}

NoiseSettings SettingsFrom(const FilterValues& values) {
  NoiseSettings s;
  s.noise = values.noise;
  s.amount = AmountFromCurrent(AmountValue(values.amount));
  s.originalAlpha = values.originalAlpha;
  s.overflow = values.overflow;
  s.cycleNoise = IsOn(values.cycle);
  s.cycleRevolutions = Revolutions(values.revolutions);
  s.seedPhase = PhaseRaw(values.phase, s.cycleNoise, s.cycleRevolutions);
  return s;
}

}  // namespace spallow::frei0r
