// A frei0r filter named like ours that hands every call on to the real one and, before each
// frame, appends to the file SPALLOW_PROBE_LOG what the real filter makes of the values the host
// set: the time, Amount on the tool's scale and the raw 16.16 angle. It is how a test learns the
// value a host's interpolation hands the filter for a frame.
extern "C" {
#include <frei0r.h>
}
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "adapters/frei0r/mapping.h"
#include "host/export.h"

namespace {

struct Real {
  void* handle = dlopen(SPALLOW_FREI0R_PATH, RTLD_NOW | RTLD_LOCAL);
  template <class Fn>
  Fn Get(const char* name) const {
    return handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, name));
  }
};

const Real& Filter() {
  static const Real real;
  return real;
}

#define SPALLOW_REAL(name) Filter().Get<decltype(&name)>(#name)

struct Probe {
  f0r_instance_t real;
  spallow::frei0r::FilterValues values;  // the numbers, as the host last set them
};

std::mutex logMutex;

}  // namespace

SPALLOW_EXPORT int f0r_init() {
  const auto init = SPALLOW_REAL(f0r_init);
  return init == nullptr ? 0 : init();
}
SPALLOW_EXPORT void f0r_deinit() {
  SPALLOW_REAL(f0r_deinit)();
}
SPALLOW_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  SPALLOW_REAL(f0r_get_plugin_info)(info);
}
SPALLOW_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
  SPALLOW_REAL(f0r_get_param_info)(info, index);
}
SPALLOW_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  f0r_instance_t real = SPALLOW_REAL(f0r_construct)(width, height);
  return real == nullptr ? nullptr : new Probe{real, {}};
}
SPALLOW_EXPORT void f0r_destruct(f0r_instance_t instance) {
  auto* probe = static_cast<Probe*>(instance);
  SPALLOW_REAL(f0r_destruct)(probe->real);
  delete probe;
}
SPALLOW_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  using namespace spallow::frei0r;
  auto* probe = static_cast<Probe*>(instance);
  SPALLOW_REAL(f0r_set_param_value)(probe->real, param, index);
  const auto number = [&] { return *static_cast<const double*>(param); };
  switch (index) {
    case kAmount:
      probe->values.amount = number();
      break;
    case kPhase:
      probe->values.phase = number();
      break;
    case kCycle:
      probe->values.cycle = number();
      break;
    case kRevolutions:
      probe->values.revolutions = number();
      break;
    default:
      break;
  }
}
SPALLOW_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  SPALLOW_REAL(f0r_get_param_value)(static_cast<Probe*>(instance)->real, param, index);
}
SPALLOW_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* in,
                               uint32_t* out) {
  using namespace spallow::frei0r;
  const auto* probe = static_cast<const Probe*>(instance);
  const FilterValues& v = probe->values;
  if (const char* path = std::getenv("SPALLOW_PROBE_LOG")) {
    const std::lock_guard<std::mutex> lock(logMutex);
    if (FILE* log = std::fopen(path, "a")) {
      std::fprintf(log, "%.6f %.17g %d\n", time, AmountValue(v.amount),
                   PhaseRaw(v.phase, IsOn(v.cycle), Revolutions(v.revolutions)));
      std::fclose(log);
    }
  }
  SPALLOW_REAL(f0r_update)(probe->real, time, in, out);
}
