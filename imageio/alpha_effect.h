// Inside the image-file module: the 8-bit effect on alpha of any depth, by the rules of
// render/deep_alpha.h, the colour channels following it under associated alpha.
#ifndef SPALLOW_IMAGEIO_ALPHA_EFFECT_H
#define SPALLOW_IMAGEIO_ALPHA_EFFECT_H

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>

#include "imageio/image_io.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace spallow::imageio {

// count rows of the first image from firstRow on, in place, laid out as FileImage's pixels.
void ApplyToRows(const NoiseSettings& settings, const OIIO::ImageSpec& spec,
                 AlphaConvention convention, std::byte* rows, int32_t count, int32_t firstRow,
                 ParallelRenderer* bands);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_ALPHA_EFFECT_H
