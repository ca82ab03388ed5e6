// One output frame from the effect's settings: the interface every front end shares (the
// exported Render, the command-line tool, the open-host adapters).
#ifndef SPALLOW_RENDER_RENDER_PASS_H
#define SPALLOW_RENDER_RENDER_PASS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace spallow {

enum class NoiseType : int32_t {
  UniformRandom = 1,
  SquaredRandom = 2,
  Separator = 3,
  UniformAnimation = 4,
  SquaredAnimation = 5
};

// Byte position of alpha in the 4-byte pixel: the host puts it first, PNG and frei0r last.
enum class AlphaPosition : int { First = 0, Last = 3 };

// The controls' values as a host hands them over; out-of-range values are allowed and have
// defined results.
struct NoiseSettings {
  int32_t noise = static_cast<int32_t>(NoiseType::UniformRandom);
  float amount = 0.0f;        // the amount factor A (1.0 is the slider's full travel)
  int32_t originalAlpha = 2;  // Clamp
  int32_t overflow = 2;       // Wrap Back
  int32_t seedPhase = 0;      // 16.16 fixed-point degrees
  bool cycleNoise = false;
  int32_t cycleRevolutions = 1;
};

// Rows of 4-byte pixels seen through a pointer: Byte is uint8_t for a frame that is written,
// const uint8_t for one that is only read. A writable view converts to its read-only form.
template <class Byte>
struct ImageView {
  Byte* data = nullptr;    // first pixel of row 0
  ptrdiff_t rowBytes = 0;  // may be negative
  int32_t width = 0;
  int32_t height = 0;

  Byte* Row(int32_t y) const { return data + rowBytes * static_cast<ptrdiff_t>(y); }
  operator ImageView<const Byte>() const requires(!std::is_const_v<Byte>) {
    return ImageView<const Byte>{data, rowBytes, width, height};
  }
};
using Image = ImageView<uint8_t>;
using ConstImage = ImageView<const uint8_t>;

enum class FramePlan {
  CopyInput,    // amount zero or less (or NaN): the output is the input
  FillOutput,   // the same under Scale: the output is the host's empty fill
  LeaveOutput,  // the separator or an unknown noise type: nothing is written
  Render,
};

FramePlan PlanFrame(const NoiseSettings& settings);

// For front ends with no host to copy or fill for them: writes a frame that PlanFrame does not
// render (CopyInput and LeaveOutput copy the input, FillOutput makes every byte 0) and returns
// true; returns false, writing nothing, for a frame to render. in and out are the same size and
// may be one buffer.
bool WriteUnrenderedFrame(const NoiseSettings& settings, const ConstImage& in, const Image& out);

// The seed of the static types: the angle's magnitude plus 24153467, modulo 2^32.
uint32_t StaticSeed(int32_t seedPhase);

// Which kernels render: the fastest ones this build has for this processor, or the scalar
// reference kernels that every faster one is tested against. Both give the same bits.
enum class KernelChoice { Fastest, Reference };

// The instruction set the fastest kernels run on here ("AVX2", "SSE4", "SCALAR", ...), or
// "reference" in a build without vector kernels.
const char* FastestKernelTarget();

// Writes output rows [rowBegin, rowEnd) with exactly the bits a serial pass over the whole frame
// gives them, so a caller may split a frame into bands. Output pixels that have no input pixel
// become transparent black while the noise runs on past them. Does nothing unless PlanFrame says
// Render. in and out may be the same buffer with the same rowBytes.
void RenderRows(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                const Image& out, int32_t rowBegin, int32_t rowEnd,
                KernelChoice kernels = KernelChoice::Fastest);

// A window of a larger frame: its pixel (0, 0) is the frame's pixel (x, y), and the frame's rows
// are frameWidth pixels long. The window lies inside the frame's width.
struct FrameWindow {
  int64_t frameWidth = 0;
  int64_t x = 0;
  int64_t y = 0;
};

// Renders out as that window of the frame: every pixel gets the bits a pass over the whole frame
// gives it there, so a caller that sees only regions of an image (tiles, a crop) renders each
// alone. Does nothing for a window that does not fit the frame.
void RenderWindow(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                  const Image& out, const FrameWindow& window,
                  KernelChoice kernels = KernelChoice::Fastest);

inline void RenderFrame(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                        const Image& out, KernelChoice kernels = KernelChoice::Fastest) {
  RenderRows(settings, alpha, in, out, 0, out.height, kernels);
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_RENDER_PASS_H
