// The effect through its exported entry points, driven by our host: any command codes in any
// order, any parameter values (every field of every record, NaN and infinite amounts, choices and
// revolutions out of range, huge and negative angles), any world sizes and rowBytes. The effect
// may write only inside the output rows and only what it may, never reads outside the input, and
// never does what the host refuses.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "testing/render_case.h"

namespace {

using spallow::testing::ByteReader;
using spallow::testing::PixelBuffer;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

uint32_t CommandCode(ByteReader& r) {
  static const uint32_t kCodes[] = {0, 1, 3, 4, 11, 13, 14, 11, 11, 2, 12, 15};
  const uint8_t pick = r.Byte();
  return pick < 240 ? kCodes[pick % 12] : r.Word();
}

}  // namespace

// Each input gets a host of its own, which loads and unloads the module; one reference held for
// the whole run keeps the module's coverage counters mapped in between.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (dlopen(SPALLOW_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) == nullptr) {
    Fault(std::string("cannot load the module: ") + dlerror());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader r(data, size);
  spallow::minihost::HostOptions options;
  // A message buffer smaller than the about text is the host's choice and its cut is the host's
  // note, not a fault of the effect, so the buffer keeps its full size here.
  options.suiteRegistry = r.Byte() % 8 != 0;
  spallow::minihost::Host host(SPALLOW_MODULE_PATH, options);

  const int commands = 1 + r.Byte() % 8;
  for (int c = 0; c < commands; ++c) {
    const auto entry =
        r.Bit() ? spallow::minihost::Entry::FilterMain : spallow::minihost::Entry::MainNew;
    uint32_t code = CommandCode(r);
    // A host refreshes the interface only of parameters it was given; before that it asks for
    // them.
    const bool refresh =
        code == kHostCommandRefreshInterface || code == kHostCommandRefreshInterfaceAlt;
    if (refresh && host.declaredParams().empty()) code = kHostCommandParamsSetup;

    // The host's own records as it keeps them, then any bytes over the value fields.
    std::array<ParamRecord, kParamCount> records = host.ParamRecords();
    for (size_t i = 1; i < records.size(); ++i) {
      const int overwrite = r.Byte() % 4;  // most often keep what the host declared
      if (overwrite == 0) {
        for (size_t b = 0; b < 16; ++b) records[i].value.bytes[b] = r.Byte();
      }
    }
    const int32_t width = r.Byte() % 40, height = r.Byte() % 6;
    const bool smaller = r.Bit();
    const int32_t inWidth = smaller ? width - r.Byte() % (width + 1) : width;
    const int32_t inHeight = smaller ? height - r.Byte() % (height + 1) : height;
    PixelBuffer in(inWidth, inHeight, r.Byte() % 9, r.Bit());
    spallow::testing::Bytes& inBytes = in.AllBytes();
    for (size_t i = PixelBuffer::kGuardBytes; i + PixelBuffer::kGuardBytes < inBytes.size(); ++i) {
      inBytes[i] = r.Byte();
    }
    PixelBuffer out(width, height, r.Byte() % 9, r.Bit());
    const spallow::testing::Bytes inBefore = in.AllBytes();
    const spallow::testing::Bytes outBefore = out.AllBytes();

    records[kParamInputLayer].value.world = in.World();
    PixelWorld outWorld = out.World();
    std::array<ParamRecord*, kParamCount> params{};
    for (size_t i = 0; i < params.size(); ++i) params[i] = &records[i];

    spallow::minihost::CommandSetup setup;
    setup.params = params.data();
    setup.output = &outWorld;
    host.Command(entry, code, setup);

    if (in.AllBytes() != inBefore) Fault("the input layer was written");
    const spallow::testing::Bytes& outBytes = out.AllBytes();
    for (size_t i = 0; i < outBytes.size(); ++i) {
      const bool guard =
          i < PixelBuffer::kGuardBytes || i >= outBytes.size() - PixelBuffer::kGuardBytes;
      if (guard && outBytes[i] != outBefore[i]) Fault("a byte outside the output was written");
    }
    if (!host.errors().empty()) {
      std::string all = "the host refused what the effect did:";
      for (const std::string& e : host.errors()) all += "\n  " + e;
      Fault(all);
    }
  }
  return 0;
}
