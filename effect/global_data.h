// The effect's one global block, made at global setup and kept by the host between commands.
#ifndef SPALLOW_EFFECT_GLOBAL_DATA_H
#define SPALLOW_EFFECT_GLOBAL_DATA_H

#include "host/host_records.h"

namespace spallow {

struct GlobalData {
  StringTableRef stringTable;  // as the string service left it at global setup
};
static_assert(sizeof(GlobalData) == 8, "the host allocates 8 bytes for the global block");

// The block HostInput designates, or null when there is none: a command that arrives without a
// successful global setup must not follow a null handle.
inline GlobalData* GlobalDataOf(const HostInput* in) {
  const Handle handle = in->globalData;
  if (handle == nullptr || *handle == nullptr) return nullptr;
  return static_cast<GlobalData*>(*handle);
}

// A text is valid only until the command that fetched it returns.
inline const char* FetchString(const HostInput* in, const GlobalData& global, int32_t index) {
  return in->stringTableGet(global.stringTable, index, 0, 0);
}

}  // namespace spallow

#endif  // SPALLOW_EFFECT_GLOBAL_DATA_H
