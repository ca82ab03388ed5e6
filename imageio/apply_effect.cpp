/*
 * Renders a frame onto itself, whole when it starts at row 0 and otherwise through windows placed
 * by row.
 */
#include "imageio/apply_effect.h"

namespace spallow::imageio {

void ApplyInPlace(const NoiseSettings& settings, AlphaPosition alpha, const Image& frame,
                  ParallelRenderer* bands, int32_t firstRow) {
  if (WriteUnrenderedFrame(settings, frame, frame)) return;
  if (firstRow == 0) {
    if (bands != nullptr) {
      bands->RenderFrame(settings, alpha, frame, frame);
    } else {
      RenderFrame(settings, alpha, frame, frame);
    }
    return;
  }
  const auto window = [&](int32_t rowBegin, int32_t rowEnd) {
    const Image rows{frame.Row(rowBegin), frame.rowBytes, frame.width, rowEnd - rowBegin};
    // rowBegin counts from the band's top, so firstRow is added: 100 and 8 give image row 108,
    // summed in 64 bits against overflow.
    RenderWindow(settings, alpha, rows, rows,
                 FrameWindow{frame.width, 0, int64_t{firstRow} + rowBegin});
  };
  if (bands != nullptr) {
    bands->ForEachBand(frame.height, window);
  } else {
    window(0, frame.height);
  }
}

}  // namespace spallow::imageio
