// Inside the image-file module: how OUT's writer is opened and handed the pixels: the types it
// holds them in, its compression, tiles and origin, and the alpha convention they go to it in.
#ifndef SPALLOW_IMAGEIO_WRITER_PLAN_H
#define SPALLOW_IMAGEIO_WRITER_PLAN_H

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/pixel_types.h"

namespace spallow::imageio {

// spec's subimage as format holds it (see Widened); Failure, naming what holds it, where it
// cannot. Called on the headers before any pixel is read, and again to write.
OIIO::ImageSpec Fitted(OIIO::ImageSpec spec, const std::string& format, size_t subimage,
                       const std::string& path);

// UsageError where compression, as given, would not keep the values of spec (as Fitted gives it):
// run-length coding 16 bits, the library's IFF writer puts the alpha's low-byte plane where its
// high one belongs and back (the colour's high planes come first, as the reader takes them all;
// a file's bytes show it), so every alpha whose two bytes differ reads back swapped. Uncompressed,
// every value is right.
void CheckCompressionHolds(const std::string& format, const OIIO::ImageSpec& spec,
                           const std::string& compression);

// Whether the file the writer opened as written keeps some of its values only approximately:
// OpenEXR's DWA and B44 compressions of half or float channels, PXR24 of float ones; TIFF's JPEG.
bool LossyCompression(const std::string& format, const OIIO::ImageSpec& written);

// How OUT is written: the spec its writer opens, and whether the pixels change convention on the
// way (in float, as any compositing tool does between such files).
struct WriterPlan {
  OIIO::ImageSpec spec;        // its types as OUT holds them (see Fitted)
  OIIO::ImageSpec conversion;  // the pixels' own, in their type, for the conversion
  bool convert = false;
  bool associatedOut = false;
};

// The plan for writing imageSpec, read from a file of formatName in convention, to path as
// format through output; compression as given.
WriterPlan PlanWriter(const std::string& path, const std::string& format,
                      const OIIO::ImageOutput& output, const OIIO::ImageSpec& imageSpec,
                      const std::string& formatName, AlphaConvention convention,
                      bool conventionGiven, const std::string& compression);

// count rows of pixels in the writer's convention and, where the library would round them on the
// way (see ToDouble), in OUT's own types (in their own, held, where held is set): rows
// themselves, or converted into converted or exact; with the type to hand the writer them in.
struct WriterRows {
  const void* data;
  OIIO::TypeDesc format;
};

template <class Fail>
WriterRows InWriterConvention(const WriterPlan& plan, std::byte* rows, int32_t count,
                              OIIO::ImageBuf& converted, std::vector<std::byte>& exact,
                              const Fail& fail, bool held = false) {
  const OIIO::TypeDesc buffer = plan.conversion.format;
  if (ConvertedHere(buffer)) {
    if (!plan.convert &&
        (held || (plan.spec.channelformats.empty() && plan.spec.format == buffer))) {
      return {rows, buffer};
    }
    const Premult premult = !plan.convert        ? Premult::None
                            : plan.associatedOut ? Premult::Multiply
                                                 : Premult::Divide;
    exact =
        ExactlyConverted(rows, static_cast<size_t>(plan.spec.width) * static_cast<size_t>(count),
                         plan.conversion, held ? plan.conversion : plan.spec, premult);
    return {exact.data(), held ? buffer : OIIO::TypeUnknown};
  }
  if (!plan.convert) return {rows, buffer};
  OIIO::ImageSpec spec = plan.conversion;
  spec.height = count;
  const OIIO::ImageBuf source(spec, rows);
  const bool done = plan.associatedOut ? OIIO::ImageBufAlgo::premult(converted, source)
                                       : OIIO::ImageBufAlgo::unpremult(converted, source);
  if (!done) throw fail(converted.geterror());
  return {converted.localpixels(), buffer};
}

// The layout of the rows handed to the writer in format (TypeUnknown: in OUT's own types).
OIIO::ImageSpec Handed(const WriterPlan& plan, OIIO::TypeDesc format);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_WRITER_PLAN_H
