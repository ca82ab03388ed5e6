// Keeps the interface of the angle and the cycle slider in step with the current settings.
#ifndef SPALLOW_EFFECT_PARAM_REFRESH_H
#define SPALLOW_EFFECT_PARAM_REFRESH_H

#include <cstdint>

#include "host/host_records.h"

namespace spallow {

// Relabels parameter 5 by the noise type and shows parameter 8 inactive while cycling is off,
// through the host's parameter-utility suite. A suite that cannot be had is reported to the
// user, not to the host: the result is always 0.
int32_t RefreshParamInterface(const HostInput* in, HostOutput* out, ParamRecord* const* params);

}  // namespace spallow

#endif  // SPALLOW_EFFECT_PARAM_REFRESH_H
