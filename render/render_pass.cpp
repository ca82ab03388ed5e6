#include "render/render_pass.h"

#include <algorithm>
#include <cstring>

#include "render/mixing.h"
#include "render/noise_sources.h"
#include "render/row_kernels.h"

namespace spallow {
namespace {

struct BandJob {
  ConstImage in;
  Image out;
  int32_t rowBegin;
  int32_t rowEnd;
  float prepared;
  NoiseSeeds seeds;
};

using BandFn = void (*)(const BandJob&);

void ClearPixels(uint8_t* row, int32_t count) {
  std::memset(row, 0, 4 * static_cast<size_t>(count));
}

template <int kAlphaByte, class Rule, class Source>
void WalkRows(const BandJob& job) {
  const int32_t width = job.out.width;
  // Never read outside the input: only its own rows and columns have input pixels.
  const int32_t inputColumns = std::clamp(job.in.width, 0, width);
  const int32_t inputRows = std::max(job.in.height, 0);
  Source source = Source::AtPixel(
      job.seeds, static_cast<uint64_t>(job.rowBegin) * static_cast<uint64_t>(width));
  for (int32_t y = job.rowBegin; y < job.rowEnd; ++y) {
    uint8_t* outRow = job.out.data + job.out.rowBytes * static_cast<ptrdiff_t>(y);
    int32_t done = 0;
    if (y < inputRows && inputColumns > 0) {
      const uint8_t* inRow = job.in.data + job.in.rowBytes * static_cast<ptrdiff_t>(y);
      NoiseRow<kAlphaByte, Rule>(inRow, outRow, inputColumns, source, job.prepared);
      done = inputColumns;
    }
    if (done < width) {
      ClearPixels(outRow + 4 * static_cast<ptrdiff_t>(done), width - done);
      source.Skip(static_cast<uint64_t>(width - done));
    }
  }
}

template <int kAlphaByte, class Source, OriginalAlphaMode kMix>
BandFn SelectOverflow(int32_t overflow) {
  switch (overflow) {
    case static_cast<int32_t>(OverflowMode::Clip):
      return &WalkRows<kAlphaByte, MixRule<kMix, OverflowMode::Clip>, Source>;
    case static_cast<int32_t>(OverflowMode::WrapBack):
      return &WalkRows<kAlphaByte, MixRule<kMix, OverflowMode::WrapBack>, Source>;
    case static_cast<int32_t>(OverflowMode::Wrap):
      return &WalkRows<kAlphaByte, MixRule<kMix, OverflowMode::Wrap>, Source>;
    default:
      return &WalkRows<kAlphaByte, KeepRule, Source>;
  }
}

template <int kAlphaByte, class Source>
BandFn SelectRule(int32_t originalAlpha, int32_t overflow) {
  switch (originalAlpha) {
    case static_cast<int32_t>(OriginalAlphaMode::Add):
      return SelectOverflow<kAlphaByte, Source, OriginalAlphaMode::Add>(overflow);
    case static_cast<int32_t>(OriginalAlphaMode::Clamp):
      return SelectOverflow<kAlphaByte, Source, OriginalAlphaMode::Clamp>(overflow);
    case static_cast<int32_t>(OriginalAlphaMode::Scale):
      return SelectOverflow<kAlphaByte, Source, OriginalAlphaMode::Scale>(overflow);
    case static_cast<int32_t>(OriginalAlphaMode::Edges):
      return SelectOverflow<kAlphaByte, Source, OriginalAlphaMode::Edges>(overflow);
    default:
      return &WalkRows<kAlphaByte, KeepRule, Source>;
  }
}

template <int kAlphaByte>
BandFn SelectSource(const NoiseSettings& settings) {
  switch (settings.noise) {
    case static_cast<int32_t>(NoiseType::UniformRandom):
      return SelectRule<kAlphaByte, UniformRandomSource>(settings.originalAlpha, settings.overflow);
    case static_cast<int32_t>(NoiseType::SquaredRandom):
      return SelectRule<kAlphaByte, SquaredRandomSource>(settings.originalAlpha, settings.overflow);
    case static_cast<int32_t>(NoiseType::UniformAnimation):
      return SelectRule<kAlphaByte, AnimatedSource<NoiseShape::Uniform>>(settings.originalAlpha,
                                                                         settings.overflow);
    case static_cast<int32_t>(NoiseType::SquaredAnimation):
      return SelectRule<kAlphaByte, AnimatedSource<NoiseShape::Squared>>(settings.originalAlpha,
                                                                         settings.overflow);
    default:
      return nullptr;
  }
}

BandFn SelectBand(const NoiseSettings& settings, AlphaPosition alpha) {
  return alpha == AlphaPosition::First ? SelectSource<0>(settings) : SelectSource<3>(settings);
}

bool IsRenderedType(int32_t noise) {
  switch (noise) {
    case static_cast<int32_t>(NoiseType::UniformRandom):
    case static_cast<int32_t>(NoiseType::SquaredRandom):
    case static_cast<int32_t>(NoiseType::UniformAnimation):
    case static_cast<int32_t>(NoiseType::SquaredAnimation):
      return true;
    default:
      return false;
  }
}

bool IsAnimatedType(int32_t noise) {
  return noise == static_cast<int32_t>(NoiseType::UniformAnimation) ||
         noise == static_cast<int32_t>(NoiseType::SquaredAnimation);
}

}  // namespace

uint32_t StaticSeed(int32_t seedPhase) {
  const auto bits = static_cast<uint32_t>(seedPhase);
  const uint32_t magnitude = seedPhase < 0 ? 0u - bits : bits;  // -2^31 gives 2^31
  return magnitude + 24153467u;
}

FramePlan PlanFrame(const NoiseSettings& settings) {
  // Written as "not above zero" so that a NaN amount copies the frame instead of rendering.
  if (!(settings.amount > 0.0f)) {
    return settings.originalAlpha == static_cast<int32_t>(OriginalAlphaMode::Scale)
               ? FramePlan::FillOutput
               : FramePlan::CopyInput;
  }
  return IsRenderedType(settings.noise) ? FramePlan::Render : FramePlan::LeaveOutput;
}

void RenderRows(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                const Image& out, int32_t rowBegin, int32_t rowEnd) {
  if (PlanFrame(settings) != FramePlan::Render) return;
  rowBegin = std::max(rowBegin, 0);
  rowEnd = std::min(rowEnd, out.height);
  if (out.width <= 0 || rowBegin >= rowEnd) return;
  const BandFn band = SelectBand(settings, alpha);
  if (band == nullptr) return;
  BandJob job{};
  job.in = in;
  job.out = out;
  job.rowBegin = rowBegin;
  job.rowEnd = rowEnd;
  job.prepared = PrepareAmount(settings.originalAlpha, settings.amount);
  if (IsAnimatedType(settings.noise)) {
    job.seeds.keys =
        ComputePhaseKeys(settings.seedPhase, settings.cycleNoise, settings.cycleRevolutions);
  } else {
    job.seeds.staticSeed = StaticSeed(settings.seedPhase);
  }
  band(job);
}

}  // namespace spallow
