// A band of output rows and the one walk over its rows that every kernel shares: the reference
// kernels and the vector kernels differ only in what they do with one row.
#ifndef SPALLOW_RENDER_BAND_H
#define SPALLOW_RENDER_BAND_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "render/mixing.h"
#include "render/noise_sources.h"
#include "render/render_pass.h"

namespace spallow {

// Everything one band needs, formed once per frame.
struct BandJob {
  ConstImage in;
  Image out;
  int32_t rowBegin;
  int32_t rowEnd;
  float prepared;
  NoiseSeeds seeds;
  // Where the noise of output pixel (0, 0) is drawn, and how many draws apart the rows are: the
  // first pixel and out.width for a whole frame, more for a window of a larger one.
  uint64_t firstPixel;
  uint64_t rowPixels;
};

using BandFn = void (*)(const BandJob&);

inline void ClearPixels(uint8_t* row, int32_t count) {
  std::memset(row, 0, 4 * static_cast<size_t>(count));
}

// Calls row(in, out, count, source, rowJump) for the input-covered part of every row; the row
// leaves the source past its pixels (rowJump moves a source over exactly those). Output pixels
// with no input pixel become transparent black; the source skips them and, in a window, the rest
// of the frame's row.
template <class Source, class Row>
void WalkRows(const BandJob& job, Row& row) {
  const int32_t width = job.out.width;
  // Never read outside the input: only its own rows and columns have input pixels.
  const int32_t inputColumns = std::clamp(job.in.width, 0, width);
  const int32_t inputRows = std::max(job.in.height, 0);
  Source source = Source::AtPixel(
      job.seeds, job.firstPixel + static_cast<uint64_t>(job.rowBegin) * job.rowPixels);
  const typename Source::Jump rowJump = Source::JumpOver(static_cast<uint64_t>(inputColumns));
  const typename Source::Jump rowSkip = Source::JumpOver(job.rowPixels);
  const typename Source::Jump tailSkip =
      Source::JumpOver(job.rowPixels - static_cast<uint64_t>(inputColumns));
  const bool hasTail = job.rowPixels > static_cast<uint64_t>(inputColumns);
  for (int32_t y = job.rowBegin; y < job.rowEnd; ++y) {
    uint8_t* outRow = job.out.data + job.out.rowBytes * static_cast<ptrdiff_t>(y);
    if (y < inputRows && inputColumns > 0) {
      const uint8_t* inRow = job.in.data + job.in.rowBytes * static_cast<ptrdiff_t>(y);
      row(inRow, outRow, inputColumns, source, rowJump);
      if (inputColumns < width)
        ClearPixels(outRow + 4 * static_cast<ptrdiff_t>(inputColumns), width - inputColumns);
      if (hasTail) source.Skip(tailSkip);
    } else {
      ClearPixels(outRow, width);
      source.Skip(rowSkip);
    }
  }
}

// Settles the noise type, both rules and the alpha position once per frame: the band function
// Kernel<kAlphaByte, kMix, kOverflow, Source>::Run for known rules, Keep<kAlphaByte,
// Source>::Run when either rule is outside its list, nullptr for a noise type that renders
// nothing.
template <template <int, OriginalAlphaMode, OverflowMode, class> class Kernel,
          template <int, class> class Keep>
class KernelSelector {
 public:
  static BandFn Select(const NoiseSettings& settings, AlphaPosition alpha) {
    return alpha == AlphaPosition::First ? BySource<0>(settings) : BySource<3>(settings);
  }

  // The same for a frame whose noise type has the source Source.
  template <class Source>
  static BandFn SelectFor(const NoiseSettings& settings, AlphaPosition alpha) {
    return alpha == AlphaPosition::First
               ? ByRule<0, Source>(settings.originalAlpha, settings.overflow)
               : ByRule<3, Source>(settings.originalAlpha, settings.overflow);
  }

 private:
  template <int kAlphaByte, class Source, OriginalAlphaMode kMix>
  static BandFn ByOverflow(int32_t overflow) {
    switch (overflow) {
      case static_cast<int32_t>(OverflowMode::Clip):
        return &Kernel<kAlphaByte, kMix, OverflowMode::Clip, Source>::Run;
      case static_cast<int32_t>(OverflowMode::WrapBack):
        return &Kernel<kAlphaByte, kMix, OverflowMode::WrapBack, Source>::Run;
      case static_cast<int32_t>(OverflowMode::Wrap):
        return &Kernel<kAlphaByte, kMix, OverflowMode::Wrap, Source>::Run;
      default:
        return &Keep<kAlphaByte, Source>::Run;
    }
  }

  template <int kAlphaByte, class Source>
  static BandFn ByRule(int32_t originalAlpha, int32_t overflow) {
    switch (originalAlpha) {
      case static_cast<int32_t>(OriginalAlphaMode::Add):
        return ByOverflow<kAlphaByte, Source, OriginalAlphaMode::Add>(overflow);
      case static_cast<int32_t>(OriginalAlphaMode::Clamp):
        return ByOverflow<kAlphaByte, Source, OriginalAlphaMode::Clamp>(overflow);
      case static_cast<int32_t>(OriginalAlphaMode::Scale):
        return ByOverflow<kAlphaByte, Source, OriginalAlphaMode::Scale>(overflow);
      case static_cast<int32_t>(OriginalAlphaMode::Edges):
        return ByOverflow<kAlphaByte, Source, OriginalAlphaMode::Edges>(overflow);
      default:
        return &Keep<kAlphaByte, Source>::Run;
    }
  }

  template <int kAlphaByte>
  static BandFn BySource(const NoiseSettings& s) {
    return VisitNoiseSource(s.noise, BandFn{nullptr}, [&]<class Source>() {
      return ByRule<kAlphaByte, Source>(s.originalAlpha, s.overflow);
    });
  }
};

// A rule outside its list keeps every pixel as it is: the band is a copy, whatever the source.
template <int, class>
struct CopyKernel {
  static void Run(const BandJob& job) {
    auto row = [](const uint8_t* in, uint8_t* out, int32_t count, UniformRandomSource& source,
                  const UniformRandomSource::Jump& rowJump) {
      if (in != out) std::memmove(out, in, 4 * static_cast<size_t>(count));
      source.Skip(rowJump);
    };
    WalkRows<UniformRandomSource>(job, row);
  }
};

}  // namespace spallow

#endif  // SPALLOW_RENDER_BAND_H
