// The localised string table the module exports for the host's string service. The effect hands
// the table to the service at global setup and afterwards fetches every text by index through it;
// it never reads a text out of the table itself.
#ifndef SPALLOW_STRINGS_STRING_TABLE_H
#define SPALLOW_STRINGS_STRING_TABLE_H

#include <cstdint>

#include "host/export.h"
#include "host/host_records.h"
#include "strings/string_index.h"

namespace spallow {

// The constant the string service is initialised with; its meaning is the host's.
inline constexpr int32_t kStringTableInitConstant = 0x1051;

}  // namespace spallow

// Writable and fully initialised at load time, as the host expects; the effect never changes them.
SPALLOW_EXPORT StringTableEntry TLVK_Spallow_G_ztab[spallow::kStringCount + 1];
SPALLOW_EXPORT StringTableHeader TLVK_Spallow_G_zhdr;
SPALLOW_EXPORT StringTableHeader* TLVK_Spallow_G_zref;

#endif  // SPALLOW_STRINGS_STRING_TABLE_H
