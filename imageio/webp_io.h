// WebP through libwebp itself, as 8-bit straight RGBA. OpenImageIO's WebP writer changes colour
// even on opaque pixels when asked for lossless, and its reader premultiplies whatever it is
// told, so neither keeps a byte. Written always lossless and exact (colour under zero alpha
// kept), read as stored; the ICC profile, EXIF and XMP go in their chunks. WebP to WebP runs on
// these alone, without the image-file module, whose libraries take longer to load than a frame
// takes to code.
#ifndef SPALLOW_IMAGEIO_WEBP_IO_H
#define SPALLOW_IMAGEIO_WEBP_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"

namespace spallow::imageio {

// The format's own limit on either side.
inline constexpr int kWebpMaxSide = 16383;

// A RIFF file of form WEBP.
bool IsWebp(const uint8_t* data, size_t size);

// UsageError naming the limit when OUT (a WebP) cannot hold an image of this size.
void CheckWebpSize(const std::string& out, int width, int height);

// The chunks that carry metadata, as stored; empty where there is none.
struct WebpMetadata {
  std::string icc, exif, xmp;
};

// A still WebP, lossy or lossless, opaque where the file has no alpha. name is how messages call
// it; check, when given, sees the size before any pixel is decoded. Throws Failure, also for an
// animation and for more than maxPixels.
RgbaImage ReadWebp(const std::vector<uint8_t>& bytes, const std::string& name, uint64_t maxPixels,
                   const SizeCheck& check, WebpMetadata* metadata);

// Written whole or not at all (see OutputFile), lossless at libwebp's preset level (WebpLevel).
void WriteWebp(const std::string& path, const RgbaImage& image, int level,
               const WebpMetadata& metadata);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_WEBP_IO_H
