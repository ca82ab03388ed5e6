// Inside the image-file module: WebP through libwebp itself. The library's own WebP writer codes
// colour through 4:2:0 even when asked for lossless, and its reader premultiplies whatever it is
// told, so neither keeps a byte. Written always lossless and exact (colour under zero alpha kept),
// read as stored; ICC, EXIF and XMP go in their chunks.
#ifndef SPALLOW_TOOLS_WEBP_FILE_H
#define SPALLOW_TOOLS_WEBP_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image_io.h"

namespace spallow::cli {

// The format's own limit on either side.
inline constexpr int kWebpMaxSide = 16383;

// A RIFF file of form WEBP.
bool IsWebp(const uint8_t* data, size_t size);

// UsageError naming the limit when OUT (a WebP) cannot hold an image of this size.
void CheckWebpSize(const std::string& out, int width, int height);

// A still WebP, lossy or lossless, as 8-bit straight RGBA (opaque where the file has no alpha),
// its ICC profile, EXIF and XMP in the spec as the library's other readers put them. check sees
// the size before any pixel is decoded. Throws Failure, also for an animation.
FileImage ReadWebp(const std::vector<uint8_t>& bytes, const std::string& path,
                   const SizeCheck& check);

// Written whole or not at all (see OutputFile), lossless at the preset compression names
// (WebpLevel), as 8-bit straight RGBA: deeper channels rounded to the nearest 8-bit value,
// associated colour made straight, grey repeated in red, green and blue.
void WriteWebp(const std::string& path, const FileImage& image, const std::string& compression);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_WEBP_FILE_H
