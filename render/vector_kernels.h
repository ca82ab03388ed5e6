// The vector kernels, compiled for every instruction set the build targets and chosen at run
// time for the processor (Highway's dynamic dispatch). Only in builds with Highway.
#ifndef SPALLOW_RENDER_VECTOR_KERNELS_H
#define SPALLOW_RENDER_VECTOR_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "render/band.h"
#include "render/noise_sources.h"
#include "render/render_pass.h"

namespace spallow {

// The band function for the frame's settings on the best instruction set this processor has;
// nullptr for a noise type that renders nothing, and on the one-lane fallback, where the
// reference kernels are faster.
BandFn SelectVectorBand(const NoiseSettings& settings, AlphaPosition alpha);

// The name of the instruction set dispatch picks now ("AVX2", "SSE4", "SCALAR", ...).
const char* VectorTargetName();

// Highway's bits of every instruction set compiled into the vector kernels.
int64_t CompiledVectorTargets();

// For tests, on the dispatched instruction set: the step of each of `count` states (each at most
// 2^31 - 1) by both vector forms of the product (a multiplier shared by every lane, and one per
// lane) and its noise value, lane by lane as the kernels compute them.
void VectorStepAndNoise(const uint32_t* states, size_t count, uint32_t* next, uint32_t* nextEach,
                        float* noise);

// For tests: the noise values of `count` pixels of the walk from `firstPixel` on, drawn by the
// vector kernels' generators for a rendered noise type.
void VectorNoiseValues(int32_t noise, const NoiseSeeds& seeds, uint64_t firstPixel, size_t count,
                       float* values);

// The band function of one noise type for the dispatch above, each defined in the translation
// unit of its type's kernels: one line for each source of RenderedSources.
template <class Source>
BandFn SelectVectorBandOf(const NoiseSettings& settings, AlphaPosition alpha);
template <>
BandFn SelectVectorBandOf<UniformRandomSource>(const NoiseSettings&, AlphaPosition);
template <>
BandFn SelectVectorBandOf<SquaredRandomSource>(const NoiseSettings&, AlphaPosition);
template <>
BandFn SelectVectorBandOf<AnimatedSource<NoiseShape::Uniform>>(const NoiseSettings&, AlphaPosition);
template <>
BandFn SelectVectorBandOf<AnimatedSource<NoiseShape::Squared>>(const NoiseSettings&, AlphaPosition);

}  // namespace spallow

#endif  // SPALLOW_RENDER_VECTOR_KERNELS_H
