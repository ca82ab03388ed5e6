// The exported registration entry point.
#include <cstdint>
#include <memory>

#include "host/export.h"
#include "host/host_records.h"
#include "registration/register_variants.h"

// Runs RegisterVariants with the standard allocator and returns its code to the host, so failed
// allocation arrives as a code, not an exception.
SPALLOW_EXPORT int32_t PluginDataEntryFunction(void* hostRef,
                                               PluginDataCallback callback) noexcept {
  return spallow::registration::RegisterVariants(hostRef, callback, std::allocator<char>{});
}
