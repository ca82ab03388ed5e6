// What our host checks of the records the effect writes: the parameter definitions it hands
// over, and the fields of HostInput and HostOutput each command may change.
#ifndef SPALLOW_MINIHOST_RECORD_CHECKS_H
#define SPALLOW_MINIHOST_RECORD_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_records.h"

namespace spallow::minihost {

// The value bytes a parameter type has; the host keeps those and no others. Nothing for a type
// the host does not know.
std::optional<size_t> ValueBytes(int32_t type);

// What the host cannot show of a definition, or an empty text.
std::string DefinitionDefect(const ParamRecord& record);

bool NameTerminated(const ParamRecord& record);

// What a command did to HostInput and HostOutput (their bytes before and after) that it may not:
// fields it may not write, bytes outside every field, flags cleared. The host offered
// messageCapacity bytes of the return message.
std::vector<std::string> RecordChangeDefects(uint32_t command,
                                             const std::vector<uint8_t>& inputBefore,
                                             const std::vector<uint8_t>& inputAfter,
                                             const std::vector<uint8_t>& outputBefore,
                                             const std::vector<uint8_t>& outputAfter,
                                             size_t messageCapacity);

}  // namespace spallow::minihost

#endif  // SPALLOW_MINIHOST_RECORD_CHECKS_H
