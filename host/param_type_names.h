// The host's parameter type codes by name, for what describes parameters to people.
#ifndef SPALLOW_HOST_PARAM_TYPE_NAMES_H
#define SPALLOW_HOST_PARAM_TYPE_NAMES_H

#include <cstdint>
#include <string_view>

#include "host/host_records.h"

namespace spallow {

// Empty for a code the effect never declares.
constexpr std::string_view ParamTypeName(int32_t type) {
  switch (type) {
    case kParamTypeSlider:
      return "slider";
    case kParamTypeFixedSlider:
      return "fixed slider";
    case kParamTypeAngle:
      return "angle";
    case kParamTypeCheckbox:
      return "checkbox";
    case kParamTypePopup:
      return "popup";
    case kParamTypeFloatSlider:
      return "float slider";
    case kParamTypeGroupStart:
      return "group start";
    case kParamTypeGroupEnd:
      return "group end";
    default:
      return {};
  }
}

}  // namespace spallow

#endif  // SPALLOW_HOST_PARAM_TYPE_NAMES_H
