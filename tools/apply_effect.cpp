/*
 * Runs the effect within one frame's own memory: WriteUnrenderedFrame goes first, then the band
 * renderer if given, otherwise RenderFrame.
 */
#include "tools/apply_effect.h"

namespace spallow::cli {

void ApplyInPlace(const NoiseSettings& settings, AlphaPosition alpha, const Image& frame,
                  ParallelRenderer* bands) {
  if (WriteUnrenderedFrame(settings, frame, frame)) return;
  if (bands != nullptr) {
    bands->RenderFrame(settings, alpha, frame, frame);
  } else {
    RenderFrame(settings, alpha, frame, frame);
  }
}

}  // namespace spallow::cli
