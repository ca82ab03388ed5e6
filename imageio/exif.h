// EXIF blocks as files store them: a TIFF header and its directories, after the "Exif\0\0" a
// JPEG's segment starts with where some writers keep it.
#ifndef SPALLOW_IMAGEIO_EXIF_H
#define SPALLOW_IMAGEIO_EXIF_H

#include <cstdint>
#include <span>

namespace spallow::imageio {

// Takes the thumbnail out of an EXIF block in place: the first directory no longer leads to the
// second, which holds it, and the thumbnail's bytes are zeroed, since they show the image as it
// was before the effect. A block that cannot be walked is left as it is.
void DropExifThumbnail(std::span<uint8_t> exif);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_EXIF_H
