// The effect applied to the tool's frames, the tool being its own host.
#ifndef SPALLOW_IMAGEIO_APPLY_EFFECT_H
#define SPALLOW_IMAGEIO_APPLY_EFFECT_H

#include <cstdint>

#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace spallow::imageio {

// Applies the effect to a frame in place, the tool being its own host: where the effect hands
// the frame to the host's services, the output is the input (the copy) or all bytes 0 under
// Scale (the fill for no colour). With band threads the frame is rendered in bands at once (the
// same bits); one frame at a time on each. A frame whose firstRow is not 0 is that band of rows
// of a taller image of its width, and gets the bits a pass over the whole image gives it there.
void ApplyInPlace(const NoiseSettings& settings, AlphaPosition alpha, const Image& frame,
                  ParallelRenderer* bands = nullptr, int32_t firstRow = 0);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_APPLY_EFFECT_H
