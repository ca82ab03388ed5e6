// Dispatch to the vector kernels: each entry point calls the version of its function for the
// best instruction set the processor has (Highway's dynamic dispatch). The kernels of each noise
// type are instantiated in a translation unit of their own, so they compile in parallel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/vector_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include "render/vector_kernels-inl.h"
#include "render/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace spallow {
namespace HWY_NAMESPACE {

const char* TargetName() {
  return hwy::TargetName(HWY_TARGET);
}

void StepAndNoise(const uint32_t* states, size_t count, uint32_t* next, uint32_t* nextEach,
                  float* noise) {
  const DU du;
  const size_t lanes = hn::Lanes(du);
  const VU multiplier = hn::Set(du, kMultiplier);
  for (size_t done = 0; done < count; done += lanes) {
    const size_t n = std::min(lanes, count - done);
    uint32_t in[hn::MaxLanes(DU())] = {};
    uint32_t outAll[hn::MaxLanes(DU())], outEach[hn::MaxLanes(DU())];
    float values[hn::MaxLanes(DU())];
    std::memcpy(in, states + done, 4 * n);
    const VU s = hn::LoadU(du, in);
    hn::StoreU(MulModAll(s, multiplier), du, outAll);
    hn::StoreU(MulModEach(s, multiplier), du, outEach);
    hn::StoreU(NoiseLanes(s), DF(), values);
    std::memcpy(next + done, outAll, 4 * n);
    std::memcpy(nextEach + done, outEach, 4 * n);
    std::memcpy(noise + done, values, 4 * n);
  }
}

template <class Draws>
void DrawInto(Draws& draws, size_t count, float* values) {
  const size_t lanes = hn::Lanes(DU());
  for (size_t done = 0; done < count; done += Draws::kVectors * lanes) {
    VF n[Draws::kVectors];
    draws.Draw(n);
    float block[Draws::kVectors * hn::MaxLanes(DU())];
    for (size_t v = 0; v < Draws::kVectors; ++v) hn::StoreU(n[v], DF(), block + v * lanes);
    std::memcpy(values + done, block, 4 * std::min(Draws::kVectors * lanes, count - done));
  }
}

template <class Source>
void DrawValues(const NoiseSeeds& seeds, uint64_t firstPixel, size_t count, float* values) {
  const auto source = Source::AtPixel(seeds, firstPixel);
  if constexpr (Source::kAnimated) {
    // The animated types as the kernels draw them: keys in progression take their own path.
    uint32_t difference;
    if (ProgressionDraws<Source::kShape>::Applies(source, difference)) {
      ProgressionDraws<Source::kShape> draws(source, difference);
      DrawInto(draws, count, values);
      return;
    }
  }
  typename DrawsFor<Source>::type draws(source);
  DrawInto(draws, count, values);
}

void NoiseValues(int32_t noise, const NoiseSeeds& seeds, uint64_t firstPixel, size_t count,
                 float* values) {
  VisitNoiseSource(noise, false, [&]<class Source>() {
    DrawValues<Source>(seeds, firstPixel, count, values);
    return true;
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace spallow
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace spallow {

HWY_EXPORT(TargetName);
HWY_EXPORT(StepAndNoise);
HWY_EXPORT(NoiseValues);

BandFn SelectVectorBand(const NoiseSettings& settings, AlphaPosition alpha) {
  return VisitNoiseSource(settings.noise, BandFn{nullptr}, [&]<class Source>() {
    return SelectVectorBandOf<Source>(settings, alpha);
  });
}

const char* VectorTargetName() {
  return HWY_DYNAMIC_DISPATCH(TargetName)();
}

int64_t CompiledVectorTargets() {
  return HWY_TARGETS;
}

void VectorStepAndNoise(const uint32_t* states, size_t count, uint32_t* next, uint32_t* nextEach,
                        float* noise) {
  HWY_DYNAMIC_DISPATCH(StepAndNoise)(states, count, next, nextEach, noise);
}

void VectorNoiseValues(int32_t noise, const NoiseSeeds& seeds, uint64_t firstPixel, size_t count,
                       float* values) {
  HWY_DYNAMIC_DISPATCH(NoiseValues)(noise, seeds, firstPixel, count, values);
}

}  // namespace spallow
#endif  // HWY_ONCE
