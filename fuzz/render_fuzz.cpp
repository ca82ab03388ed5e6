// The render pass against the plain reference renderer: any difference in any bit is a failure.
#include <cstdio>
#include <cstdlib>

#include "testing/render_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = spallow::testing::CheckRenderCase(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
