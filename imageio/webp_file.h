// Inside the image-file module: WebP (imageio/webp_io.h) for images of every other kind, their
// metadata carried as the library's other readers and writers carry it.
#ifndef SPALLOW_IMAGEIO_WEBP_FILE_H
#define SPALLOW_IMAGEIO_WEBP_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace spallow::imageio {

// A still WebP as 8-bit straight RGBA, its ICC profile, EXIF and XMP in the spec as the
// library's other readers put them, and as stored. Throws Failure (see ReadWebp).
FileImage ReadWebpImage(const std::vector<uint8_t>& bytes, const std::string& path,
                        uint64_t maxPixels, const SizeCheck& check);

// Lossless at the preset compression names (WebpLevel), as 8-bit straight RGBA: deeper channels
// rounded to the nearest 8-bit value, associated colour made straight, grey repeated in red,
// green and blue. The metadata chunks are a WebP's as stored, else made from the spec.
void WriteWebpImage(const std::string& path, const FileImage& image,
                    const std::string& compression);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_WEBP_FILE_H
