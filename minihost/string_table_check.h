// What the host's string service accepts as an exported string table.
#ifndef SPALLOW_MINIHOST_STRING_TABLE_CHECK_H
#define SPALLOW_MINIHOST_STRING_TABLE_CHECK_H

#include <cstdint>
#include <string>

#include "host/host_records.h"

namespace spallow::minihost {

// Four index digits allow 10000 keyed entries, and the count includes the terminator.
inline constexpr int64_t kMaxStringTableEntries = 10001;

// The first defect of the table's layout, said in words, or an empty text when it has none: the
// count includes a terminator {null, -1, -1, 0} as the last entry; every entry before it has a
// string "$$$/<namespace>/<table>/LStr/<4 digits>=<default text>" whose digits are its position,
// and zero words.
std::string CheckStringTable(const StringTableHeader* header);

// The part of a keyed string after its "=".
const char* DefaultText(const char* keyedString);

}  // namespace spallow::minihost

#endif  // SPALLOW_MINIHOST_STRING_TABLE_CHECK_H
