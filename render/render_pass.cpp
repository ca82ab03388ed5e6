/*
 * Turns effect settings into pixels in one of two ways: frames that need no noise are filled or
 * copied, the others go to a band kernel picked once per call. Both rendering entry points meet in
 * RenderBand, which checks the plan, clips the rows, prepares the mixing amount and seeds, and
 * hands the kernel a job. The job places its pixels in the noise sequence by a first pixel index
 * and a row length, so parts of a frame can be rendered independently.
 */
#include "render/render_pass.h"

#include <algorithm>
#include <cstring>

#include "render/band.h"
#include "render/mixing.h"
#include "render/noise_sources.h"
#include "render/row_kernels.h"
#if SPALLOW_HAVE_HIGHWAY
#include "render/vector_kernels.h"
#endif

namespace spallow {
namespace {

template <int kAlphaByte, class Rule>
struct ReferenceRow {
  float prepared;
  template <class Source>
  void operator()(const uint8_t* in, uint8_t* out, int32_t count, Source& source,
                  const typename Source::Jump&) const {
    NoiseRow<kAlphaByte, Rule>(in, out, count, source, prepared);
  }
};

template <int kAlphaByte, class Rule, class Source>
void ReferenceBand(const BandJob& job) {
  const ReferenceRow<kAlphaByte, Rule> row{job.prepared};
  WalkRows<Source>(job, row);
}

template <int kAlphaByte, OriginalAlphaMode kMix, OverflowMode kOverflow, class Source>
struct ReferenceKernel {
  static void Run(const BandJob& job) {
    ReferenceBand<kAlphaByte, MixRule<kMix, kOverflow>, Source>(job);
  }
};

// The reference keeps drawing noise under an unknown rule, as the per-pixel order says.
template <int kAlphaByte, class Source>
struct ReferenceKeep {
  static void Run(const BandJob& job) { ReferenceBand<kAlphaByte, KeepRule, Source>(job); }
};

using ReferenceSelector = KernelSelector<ReferenceKernel, ReferenceKeep>;

// An unknown mixing or overflow rule takes a different path by choice: the reference kernels draw
// noise and discard it, the fallback only copies. The pixels agree because KeepRule returns alpha
// unchanged.
BandFn SelectBand(const NoiseSettings& settings, AlphaPosition alpha, KernelChoice kernels) {
  if (kernels == KernelChoice::Reference) return ReferenceSelector::Select(settings, alpha);
#if SPALLOW_HAVE_HIGHWAY
  if (const BandFn vector = SelectVectorBand(settings, alpha)) return vector;
#endif
  // No vector kernels for this instruction set: the reference ones, with an unknown rule a copy.
  return KernelSelector<ReferenceKernel, CopyKernel>::Select(settings, alpha);
}

}  // namespace

// An angle and its negative give the same seed: -65536 becomes 65536 and then 24219003, just as
// 65536 does. Negating in unsigned arithmetic avoids the signed overflow that the lowest value
// would cause.
uint32_t StaticSeed(int32_t seedPhase) {
  const auto bits = static_cast<uint32_t>(seedPhase);
  const uint32_t magnitude = seedPhase < 0 ? 0u - bits : bits;  // -2^31 gives 2^31
  return magnitude + 24153467u;
}

// The amount is tested before the noise type, so a separator or unknown type with amount 0 still
// plans a copy or a fill instead of leaving the output.
FramePlan PlanFrame(const NoiseSettings& settings) {
  // Written as "not above zero" so that a NaN amount copies the frame instead of rendering.
  if (!(settings.amount > 0.0f)) {
    return settings.originalAlpha == static_cast<int32_t>(OriginalAlphaMode::Scale)
               ? FramePlan::FillOutput
               : FramePlan::CopyInput;
  }
  return IsRenderedNoise(settings.noise) ? FramePlan::Render : FramePlan::LeaveOutput;
}

bool WriteUnrenderedFrame(const NoiseSettings& settings, const ConstImage& in, const Image& out) {
  const FramePlan plan = PlanFrame(settings);
  if (plan == FramePlan::Render) return false;
  const size_t rowBytes = 4 * static_cast<size_t>(std::max(out.width, 0));
  for (int32_t y = 0; y < out.height; ++y) {
    if (plan == FramePlan::FillOutput) {
      std::memset(out.Row(y), 0, rowBytes);
    } else if (in.data != out.data) {
      std::memmove(out.Row(y), in.Row(y), rowBytes);
    }
  }
  return true;
}

const char* FastestKernelTarget() {
#if SPALLOW_HAVE_HIGHWAY
  return VectorTargetName();
#else
  return "reference";
#endif
}

namespace {

// firstPixel is the sequence index of the output's pixel (0, 0), not of rowBegin: RenderRows
// passes 0 for whichever band it renders.
void RenderBand(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                const Image& out, int32_t rowBegin, int32_t rowEnd, uint64_t firstPixel,
                uint64_t rowPixels, KernelChoice kernels) {
  if (PlanFrame(settings) != FramePlan::Render) return;
  rowBegin = std::max(rowBegin, 0);
  rowEnd = std::min(rowEnd, out.height);
  if (out.width <= 0 || rowBegin >= rowEnd) return;
  const BandFn band = SelectBand(settings, alpha, kernels);
  if (band == nullptr) return;
  BandJob job{};
  job.in = in;
  job.out = out;
  job.rowBegin = rowBegin;
  job.rowEnd = rowEnd;
  job.firstPixel = firstPixel;
  job.rowPixels = rowPixels;
  job.prepared = PrepareAmount(settings.originalAlpha, settings.amount);
  if (IsAnimatedNoise(settings.noise)) {
    job.seeds.keys =
        ComputePhaseKeys(settings.seedPhase, settings.cycleNoise, settings.cycleRevolutions);
  } else {
    job.seeds.staticSeed = StaticSeed(settings.seedPhase);
  }
  band(job);
}

}  // namespace

void RenderRows(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                const Image& out, int32_t rowBegin, int32_t rowEnd, KernelChoice kernels) {
  RenderBand(settings, alpha, in, out, rowBegin, rowEnd, 0,
             static_cast<uint64_t>(std::max(out.width, 0)), kernels);
}

void RenderWindow(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                  const Image& out, const FrameWindow& window, KernelChoice kernels) {
  // Comparing x with the difference, rather than adding the width to x, keeps a huge x from
  // overflowing. A 30-pixel window in a 100-pixel frame may start at any x from 0 to 70.
  if (window.x < 0 || window.y < 0 || window.frameWidth < out.width ||
      window.x > window.frameWidth - out.width) {
    return;
  }
  const auto rowPixels = static_cast<uint64_t>(window.frameWidth);
  // Window (10, 2) of a frame 100 pixels wide starts at pixel 210 and its next row at 310,
  // whatever the window's own width.
  const uint64_t firstPixel =
      static_cast<uint64_t>(window.y) * rowPixels + static_cast<uint64_t>(window.x);
  RenderBand(settings, alpha, in, out, 0, out.height, firstPixel, rowPixels, kernels);
}

}  // namespace spallow
