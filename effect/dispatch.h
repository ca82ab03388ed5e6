// The body both entry points share.
#ifndef SPALLOW_EFFECT_DISPATCH_H
#define SPALLOW_EFFECT_DISPATCH_H

#include <cstdint>

#include "host/host_records.h"

namespace spallow {

// Acts on the commands the effect knows and returns 0 for every other. Any non-zero variant is
// Legacy. Nothing leaves by exception: every outcome is the returned code.
int32_t DispatchCommand(uint32_t command, HostInput* in, HostOutput* out, ParamRecord** params,
                        PixelWorld* output, uint8_t variant) noexcept;

}  // namespace spallow

#endif  // SPALLOW_EFFECT_DISPATCH_H
