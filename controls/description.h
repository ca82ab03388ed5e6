// The controls described as JSON, for every front end that lists them (spallow params --json,
// the Python module's controls()).
#ifndef SPALLOW_CONTROLS_DESCRIPTION_H
#define SPALLOW_CONTROLS_DESCRIPTION_H

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "controls/controls.h"

namespace spallow::controls {

// One control: index, name, types, the options setting it, help, and its type's range, default
// and choices.
nlohmann::ordered_json Describe(const ControlDecl& control);

// {"controls": [...]} with every control, indented by two.
std::string DescriptionJson();

}  // namespace spallow::controls

#endif  // SPALLOW_CONTROLS_DESCRIPTION_H
