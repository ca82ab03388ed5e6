// The two registered variants' entry points: each adds which variant was entered.
#include <cstdint>

#include "effect/dispatch.h"
#include "host/export.h"
#include "host/host_records.h"

// Passes the five arguments on unchanged and returns DispatchCommand's code as it is.
SPALLOW_EXPORT int32_t main_new(uint32_t command, HostInput* in, HostOutput* out,
                                ParamRecord** params, PixelWorld* output) noexcept {
  return spallow::DispatchCommand(command, in, out, params, output, kEntryVariantCurrent);
}

// Differs from main_new only in the variant byte, which among other things makes global setup
// declare one more output flag.
SPALLOW_EXPORT int32_t FilterMain(uint32_t command, HostInput* in, HostOutput* out,
                                  ParamRecord** params, PixelWorld* output) noexcept {
  return spallow::DispatchCommand(command, in, out, params, output, kEntryVariantLegacy);
}
