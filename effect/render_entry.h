// The exported Render, which the render command also reaches.
#ifndef SPALLOW_EFFECT_RENDER_ENTRY_H
#define SPALLOW_EFFECT_RENDER_ENTRY_H

#include <cstdint>

#include "host/export.h"
#include "host/host_records.h"

SPALLOW_EXPORT int32_t Render(HostInput* in, HostOutput* out, ParamRecord** params, uint8_t variant,
                              PixelWorld* output) noexcept;

#endif  // SPALLOW_EFFECT_RENDER_ENTRY_H
