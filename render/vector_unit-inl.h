// One translation unit of vector kernels: the band functions of the noise type whose source is
// SPALLOW_VECTOR_SOURCE, selected by SPALLOW_VECTOR_SELECT for every instruction set, and the
// entry point SelectVectorBandOf<SPALLOW_VECTOR_SOURCE> that dispatches to the best. Included,
// after foreach_target.h, by a file that defines both names; Highway includes it once per target.
#include <hwy/highway.h>

#include "render/vector_kernels-inl.h"
#include "render/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace spallow {
namespace HWY_NAMESPACE {

BandFn SPALLOW_VECTOR_SELECT(const NoiseSettings& settings, AlphaPosition alpha) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  // One lane, or four emulated: the reference kernels are faster here, so the caller takes them.
  (void)settings;
  (void)alpha;
  return nullptr;
#else
  return VectorSelector::SelectFor<SPALLOW_VECTOR_SOURCE>(settings, alpha);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace spallow
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace spallow {

HWY_EXPORT(SPALLOW_VECTOR_SELECT);

template <>
BandFn SelectVectorBandOf<SPALLOW_VECTOR_SOURCE>(const NoiseSettings& settings,
                                                 AlphaPosition alpha) {
  return HWY_DYNAMIC_DISPATCH(SPALLOW_VECTOR_SELECT)(settings, alpha);
}

}  // namespace spallow
#endif  // HWY_ONCE
