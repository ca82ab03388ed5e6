// Highway's target queries for the WebAssembly tests. Its library (targets.cc) is built for the
// host only; on wasm the one target is the static one, which the kernels were compiled for, so
// that is what the engine supports and what a test may select.
#include <hwy/targets.h>

#include <cstdint>

namespace hwy {

int64_t SupportedTargets() {
  return HWY_STATIC_TARGET;
}

void SetSupportedTargetsForTest(int64_t) {}

}  // namespace hwy
