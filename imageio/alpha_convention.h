// Inside the image-file module: how colour relates to alpha in the file read and in the file
// written, from --alpha and the formats' own conventions.
#ifndef SPALLOW_IMAGEIO_ALPHA_CONVENTION_H
#define SPALLOW_IMAGEIO_ALPHA_CONVENTION_H

#include <OpenImageIO/imageio.h>

#include <string>

#include "imageio/image_io.h"
#include "imageio/image_job.h"

namespace spallow::imageio {

// The convention mode names, or the one a file of formatName with spec's header holds.
AlphaConvention Convention(AlphaMode mode, const std::string& formatName,
                           const OIIO::ImageSpec& spec);

// Colour stored without alpha is the colour itself, whatever the format's convention.
AlphaMode OpaqueMode(bool opaque, AlphaMode mode);

// The convention mode names, or the file's own (straight where it had no alpha).
void ResolveConvention(FileImage& image, AlphaMode mode, bool opaque = false);

// KeepsConvention, from its parts: whether --alpha was given, OUT's format and IN's.
bool SameConvention(bool given, const std::string& format, const std::string& formatName);

// Whether OUT holds associated colour: OpenEXR always and TIFF as the pixels are (it marks
// either), the other formats never, unless the convention is kept (KeepsConvention).
bool AssociatedOut(const std::string& format, const std::string& formatName,
                   AlphaConvention convention, bool given);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_ALPHA_CONVENTION_H
