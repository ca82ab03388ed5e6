// Inside the image-file module: whether the first subimage of a file streams through in bands or
// is read whole, the least a band holds, and why a streamed image is refused.
#ifndef SPALLOW_IMAGEIO_BAND_PLAN_H
#define SPALLOW_IMAGEIO_BAND_PLAN_H

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "imageio/image_job.h"

namespace spallow::imageio {

// How the first subimage of a file goes through: read whole, or streamed in bands of whole
// units of unitRows rows (a strip, a row of tiles, a row), the least a band holds.
struct BandPlan {
  bool streams = false;
  int64_t unitRows = 0;
  std::string unit;  // "a row", for messages
  // A DPX cut short (DpxCutShort), refused before the writer sizes its tables by the header.
  std::optional<Failure> cutShort;
};

// Files of at least job.streamFromPixels stream where they can (one subimage and level, from a
// file, not WebP either way), and so do files whose reader reads in bands that --max-pixels would
// refuse whole: the limit weighs what is held at once. input is left at its first subimage.
BandPlan PlanBands(const ImageJob& job, OIIO::ImageInput& input, bool webp);

// Why a streamed image is refused: its least band holds more than maxPixels, or its reader holds
// the whole image and that is more; nothing when it is not.
std::optional<Failure> BandRefusal(const std::string& path, const OIIO::ImageSpec& spec,
                                   const BandPlan& plan, uint64_t maxPixels);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_BAND_PLAN_H
