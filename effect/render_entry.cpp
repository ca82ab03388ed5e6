// The exported Render: reads the host's records, then hands the frame to the render pass.
#include "effect/render_entry.h"
#include "host/export.h"
#include "host/host_records.h"
#include "render/amount.h"
#include "render/render_pass.h"

namespace spallow {
namespace {

// Turns one set of parameter records into a settled frame. The settings are read first and alone
// decide the plan: the host copies or fills the output, nothing is touched, or the render pass
// writes the pixels. The output record is never used, so failures travel only through the return
// code.
NoiseSettings ReadSettings(ParamRecord* const* params, uint8_t variant) {
  NoiseSettings s;
  s.noise = params[kParamNoise]->value.popup.value;
  // Both amounts start at the same byte of the value union, so the variant must match the record:
  // a double 1.0 read as the Legacy integer would give 0.
  s.amount = variant != kEntryVariantCurrent
                 ? AmountFromLegacy(params[kParamAmount]->value.slider.value)
                 : AmountFromCurrent(params[kParamAmount]->value.floatSlider.value);
  s.originalAlpha = params[kParamOriginalAlpha]->value.popup.value;
  s.overflow = params[kParamOverflow]->value.popup.value;
  s.seedPhase = params[kParamSeedPhase]->value.angle.value;
  // A value of 0x100 therefore counts as off and 0x101 as on.
  s.cycleNoise = params[kParamCycleNoise]->value.bytes[0] != 0;
  s.cycleRevolutions = params[kParamCycleRevolutions]->value.slider.value;
  return s;
}

ConstImage ViewOf(const PixelWorld& world) {
  return ConstImage{world.data, world.rowBytes, world.width, world.height};
}

}  // namespace
}  // namespace spallow

SPALLOW_EXPORT int32_t Render(HostInput* in, HostOutput* /*out*/, ParamRecord** params,
                              uint8_t variant, PixelWorld* output) noexcept {
  using namespace spallow;
  const NoiseSettings settings = ReadSettings(params, variant);
  const PixelWorld& input = params[kParamInputLayer]->value.world;
  switch (PlanFrame(settings)) {
    case FramePlan::CopyInput:
      // The host's own result code becomes Render's, as it does for the fill.
      return in->utils->copyWorld(in->effectRef, &input, output, nullptr, nullptr);
    case FramePlan::FillOutput:
      return in->utils->fillWorld(in->effectRef, nullptr, nullptr, output);
    case FramePlan::LeaveOutput:
      return kErrNone;
    case FramePlan::Render:
      break;
  }
  // Input and output keep separate sizes and row strides, since the two worlds need not match.
  const Image target{output->data, output->rowBytes, output->width, output->height};
  RenderFrame(settings, AlphaPosition::First, ViewOf(input), target);
  return kErrNone;
}
