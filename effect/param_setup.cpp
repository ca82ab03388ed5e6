#include "effect/param_setup.h"

#include <cstring>

#include "controls/controls.h"
#include "effect/global_data.h"
#include "effect/param_name.h"

namespace spallow {
namespace {

using controls::ControlDecl;

// The one record is reused from parameter to parameter, so fields that a declaration does not
// set reach the host as the one before left them. The table says which flags arrive that way;
// these checks keep what it says and what the host receives the same.
static_assert(controls::kControls.front().clearsRecord, "the first declaration clears the record");

constexpr bool CarriedFlagsAsDeclared() {
  int32_t flags = 0;
  for (const ControlDecl& control : controls::kControls) {
    if (control.clearsRecord) flags = 0;
    if (!control.flagsCarried) flags = control.flags;
    if (flags != control.flags) return false;
  }
  return true;
}
static_assert(CarriedFlagsAsDeclared(), "a carried flags value differs from the one before it");

// Sliders of both kinds share the host's layout; only the fixed-point one has precision and
// display flags. Value text and description are emptied whole, so nothing an earlier parameter
// left there can show as text.
void SetSlider(const controls::SliderFields& s, bool withPrecision, ParamSliderValue& v) {
  v.value = s.value;
  std::memset(v.valueText, 0, sizeof v.valueText);
  std::memset(v.description, 0, sizeof v.description);
  v.validMin = s.validMin;
  v.validMax = s.validMax;
  v.sliderMin = s.sliderMin;
  v.sliderMax = s.sliderMax;
  v.defaultValue = s.defaultValue;
  if (withPrecision) {
    v.precision = s.precision;
    v.displayFlags = s.displayFlags;
  }
}

// The value fields of the control's type; list and label texts are fetched after the name.
void SetValue(const HostInput* in, const GlobalData& global, const ControlDecl& control,
              int32_t type, ParamValue& value) {
  switch (type) {
    case kParamTypePopup: {
      const controls::PopupFields& p = control.popup;
      value.popup.value = p.value;
      value.popup.choiceCount = p.choiceCount;
      value.popup.defaultChoice = p.defaultChoice;
      value.popup.choiceNames = FetchString(in, global, p.choices.index);
      break;
    }
    case kParamTypeFloatSlider: {
      const controls::FloatSliderFields& f = control.floatSlider;
      ParamFloatSliderValue& v = value.floatSlider;
      v.value = f.value;
      v.validMin = f.validMin;
      v.validMax = f.validMax;
      v.sliderMin = f.sliderMin;
      v.sliderMax = f.sliderMax;
      v.defaultValue = f.defaultValue;
      v.precision = f.precision;
      v.displayFlags = f.displayFlags;
      break;
    }
    case kParamTypeFixedSlider:
      SetSlider(control.slider, true, value.slider);
      break;
    case kParamTypeSlider:
      SetSlider(control.slider, false, value.slider);
      break;
    case kParamTypeAngle:
      value.angle.value = control.angle.value;
      value.angle.defaultValue = control.angle.defaultValue;
      break;
    case kParamTypeCheckbox:
      value.checkbox.value = control.checkbox.value;
      value.checkbox.defaultValue = control.checkbox.defaultValue;
      value.checkbox.label = FetchString(in, global, control.checkbox.label.index);
      break;
    default:  // group start and end have no value fields
      break;
  }
}

}  // namespace

int32_t SetUpParams(HostInput* in, HostOutput* out, uint8_t variant) {
  const GlobalData* global = GlobalDataOf(in);
  if (global == nullptr) return kErrNone;
  const size_t typeColumn = variant != kEntryVariantCurrent ? 1 : 0;
  ParamRecord record{};
  for (const ControlDecl& control : controls::kControls) {
    if (control.clearsRecord) std::memset(&record, 0, sizeof record);
    record.id = control.index;
    record.type = control.type[typeColumn];
    if (control.name.index != controls::kNoString)
      CopyName(in, record.name, FetchString(in, *global, control.name.index));
    if (!control.flagsCarried) record.flags = control.flags;
    SetValue(in, *global, control, record.type, record.value);
    // The host copies what it keeps before it returns: the record is free again afterwards.
    const int32_t code = in->addParam(in->effectRef, -1, &record);
    if (code != kErrNone) return code;
  }
  out->paramCount = kParamCount;
  return kErrNone;
}

}  // namespace spallow
