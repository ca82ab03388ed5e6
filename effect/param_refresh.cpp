#include "effect/param_refresh.h"

#include <cstring>

#include "effect/controls.h"
#include "effect/global_data.h"
#include "effect/param_name.h"
#include "effect/suite_access.h"
#include "strings/string_table.h"

namespace spallow {
namespace {

constexpr int32_t kLastStaticNoise = 2;  // Uniform Random and Squared Random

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
