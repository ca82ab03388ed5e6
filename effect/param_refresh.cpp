#include "effect/param_refresh.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "controls/controls.h"
#include "effect/global_data.h"
#include "effect/param_name.h"
#include "effect/suite_access.h"
#include "render/noise_sources.h"
#include "strings/string_table.h"

namespace spallow {
namespace {

// The angle is named for the static types up to the last of them and for the animated ones
// above it, the separator and unknown values included; that holds while static codes come first.
struct StaticAndAnimated {
  int32_t lastStatic = 0;
  int32_t firstAnimated = INT32_MAX;
};
constexpr StaticAndAnimated NoiseCodes() {
  StaticAndAnimated codes;
  for (const NoiseType type : kRenderedNoiseTypes) {
    const auto code = static_cast<int32_t>(type);
    if (IsAnimatedNoise(code)) {
      codes.firstAnimated = std::min(codes.firstAnimated, code);
    } else {
      codes.lastStatic = std::max(codes.lastStatic, code);
    }
  }
  return codes;
}
constexpr int32_t kLastStaticNoise = NoiseCodes().lastStatic;
static_assert(kLastStaticNoise < NoiseCodes().firstAnimated,
              "the codes of the static noise types must come before the animated ones'");

}  // namespace

int32_t RefreshParamInterface(const HostInput* in, HostOutput* out, ParamRecord* const* params) {
  const GlobalData* global = GlobalDataOf(in);
  if (global == nullptr) return kErrNone;
  const void* suite = nullptr;
  const int32_t noise = params[kParamNoise]->value.popup.value;
  const bool cycling = (params[kParamCycleNoise]->value.checkbox.value & 0xFF) != 0;

  const char* acquireFailed = FetchString(in, *global, kStringAcquireSuiteFailed);
  if (KXSU_AcquireSuite(in, out, SPALLOW_PARAM_UTILS_SUITE_NAME, kParamUtilsSuiteVersion,
                        acquireFailed, &suite) == kErrNone &&
      suite != nullptr) {
    const UpdateParamUiFn update = static_cast<const ParamUtilsSuite*>(suite)->updateParamUi;
    const controls::AngleFields& angle = controls::Control(kParamSeedPhase).angle;
    // Each new definition is the host's whole current record with one field changed; the
    // host's own records stay as they are.
    ParamRecord record;
    std::memcpy(&record, params[kParamSeedPhase], sizeof record);
    const controls::TextRef& label =
        noise > kLastStaticNoise ? angle.animatedLabel : angle.staticLabel;
    CopyName(in, record.name, FetchString(in, *global, label.index));
    update(in->effectRef, kParamSeedPhase, &record);

    std::memcpy(&record, params[kParamCycleRevolutions], sizeof record);
    record.uiFlags = cycling ? 0u : static_cast<uint32_t>(kUiFlagInactive);
    update(in->effectRef, kParamCycleRevolutions, &record);
    out->outFlags |= kOutFlagInterfaceChanged;
  }

  // Released whether or not it was acquired.
  const char* releaseFailed = FetchString(in, *global, kStringReleaseSuiteFailed);
  KXSU_ReleaseSuite(in, out, SPALLOW_PARAM_UTILS_SUITE_NAME, kParamUtilsSuiteVersion,
                    releaseFailed);
  return kErrNone;
}

}  // namespace spallow
