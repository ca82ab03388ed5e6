// Parameter setup: the controls of effect/controls.h declared to the host.
#ifndef SPALLOW_EFFECT_PARAM_SETUP_H
#define SPALLOW_EFFECT_PARAM_SETUP_H

#include <cstdint>

#include "host/host_records.h"

namespace spallow {

// Declares parameters 1 to 9 in order and reports ten. Returns 0, or the first non-zero result of
// addParam at once, with the rest undeclared and paramCount unwritten.
int32_t SetUpParams(HostInput* in, HostOutput* out, uint8_t variant);

}  // namespace spallow

#endif  // SPALLOW_EFFECT_PARAM_SETUP_H
