// The exported suite access: acquiring and releasing a host suite, and telling the user when
// that cannot be done.
#ifndef SPALLOW_EFFECT_SUITE_ACCESS_H
#define SPALLOW_EFFECT_SUITE_ACCESS_H

#include <cstdint>

#include "host/export.h"
#include "host/host_records.h"

// 0 once the registry has left a suite at `suite`; otherwise shows the failure text (a built-in
// one when it is null) and returns 516. Without a registry `suite` is not written.
SPALLOW_EXPORT int32_t KXSU_AcquireSuite(const HostInput* in, HostOutput* out, const char* name,
                                         int32_t version, const char* failureText,
                                         const void** suite) noexcept;

// 0 once the registry has been asked to release the suite, whatever it answers; without a
// registry shows the failure text (or a built-in one) and returns 516.
SPALLOW_EXPORT int32_t KXSU_ReleaseSuite(const HostInput* in, HostOutput* out, const char* name,
                                         int32_t version, const char* failureText) noexcept;

#endif  // SPALLOW_EFFECT_SUITE_ACCESS_H
