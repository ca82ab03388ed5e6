// How frei0r's parameter values (doubles meant to lie in [0, 1], bools, strings) become the
// effect's settings. The adapter is its own host: Amount is taken in the Current variant's units.
#ifndef SPALLOW_ADAPTERS_FREI0R_MAPPING_H
#define SPALLOW_ADAPTERS_FREI0R_MAPPING_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controls/controls.h"
#include "host/host_records.h"
#include "render/render_pass.h"

namespace spallow::frei0r {

// The parameters in frei0r's order.
enum FilterParam : int {
  kNoise = 0,
  kAmount,
  kOriginalAlpha,
  kOverflow,
  kPhase,
  kCycle,
  kRevolutions,
  kFilterParamCount
};

// The control each parameter stands for; what frei0r calls it (and so MLT, and the editors'
// descriptions of the filter) is the declaration table's frei0r name.
struct FilterParamName {
  std::string_view name;
  int32_t control;
};
constexpr FilterParamName FilterParamOf(int32_t control) {
  return {controls::Control(control).frei0r, control};
}
inline constexpr std::array<FilterParamName, kFilterParamCount> kFilterParamNames = {{
    FilterParamOf(kParamNoise),
    FilterParamOf(kParamAmount),
    FilterParamOf(kParamOriginalAlpha),
    FilterParamOf(kParamOverflow),
    FilterParamOf(kParamSeedPhase),
    FilterParamOf(kParamCycleNoise),
    FilterParamOf(kParamCycleRevolutions),
}};

// The values as the host last set them.
struct FilterValues {
  int32_t noise = 1;
  double amount = 0.0;
  int32_t originalAlpha = 2;
  int32_t overflow = 2;
  double phase = 0.0;
  double cycle = 0.0;
  double revolutions = 0.0;
};

// 1 is the slider's full travel, 100 the valid maximum; outside [0, 100] it is clamped.
double AmountValue(double x);
// R = 1 + round(87 x), clamped to 1..88, so a host that clamps doubles to [0, 1] reaches every R.
int32_t Revolutions(double x);
bool IsOn(double x);  // [0.5, 1] is true
// One unit is one cycle (R revolutions with cycling, one without): keying 0 to 1 over a clip
// loops exactly. Rounded half away from zero and wrapped to 32 bits; not finite gives 0.
int32_t PhaseRaw(double x, bool cycle, int32_t revolutions);

// A choice by the tool's name or the popup's label, in any case; nothing for an unknown name.
std::optional<int32_t> NoiseByName(std::string_view name);
std::optional<int32_t> OriginalAlphaByName(std::string_view name);
std::optional<int32_t> OverflowByName(std::string_view name);

// The line for the host's log when a text parameter (kNoise, kOriginalAlpha, kOverflow) is set to
// a name of no choice: the parameter, the name, the choice it keeps and the names accepted.
std::string UnknownChoiceWarning(int index, std::string_view text, int32_t kept);

NoiseSettings SettingsFrom(const FilterValues& values);

}  // namespace spallow::frei0r

#endif  // SPALLOW_ADAPTERS_FREI0R_MAPPING_H
