// 8-bit PNG in, read as RGBA (through libdeflate where it can, else libpng); RGBA out through
// the PNG encoder.
#ifndef SPALLOW_IMAGEIO_PNG_IO_H
#define SPALLOW_IMAGEIO_PNG_IO_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/png_encoder.h"

namespace spallow::imageio {

// Images read whole of more pixels than this, and streamed ones whose band would hold more, are
// refused before anything is allocated for them (--max-pixels raises it).
inline constexpr uint64_t kDefaultMaxPixels = 100000000;

// The refusal of a streamed image whose least band, unit ("a row", "a strip"), holds rows rows of
// width pixels, more than maxPixels.
std::string BandOverLimit(const std::string& unit, uint64_t width, uint64_t rows,
                          uint64_t maxPixels);

// The ancillary chunks a PNG keeps from its input, as stored: colour space (gAMA, cHRM, sRGB,
// iCCP), text, pixel density, time, EXIF (without its thumbnail, which would show the image
// before the effect) and the others a later tool may place, and unknown chunks marked safe to
// copy. What depends on the input's colour type and depth (bKGD, sBIT, tRNS) is not kept, since
// the output is 8-bit grey+alpha or RGBA.
using PngChunks = std::vector<AncillaryChunk>;

// Grey, grey + alpha, RGB and palette images are widened to RGBA (below 8 bits a sample to 8),
// opaque where they have no alpha; 16-bit images are refused. Throws Failure naming the file and
// what is wrong with it. "-" is standard input. With chunks, the ancillary chunks to keep are put
// there; with grey, whether the file is grey or grey+alpha (R = G = B).
RgbaImage ReadPng(const std::string& path, uint64_t maxPixels, PngChunks* chunks = nullptr,
                  bool* grey = nullptr);
// The same from an open stream; path names it in messages.
RgbaImage ReadPng(std::FILE* stream, const std::string& path, uint64_t maxPixels,
                  PngChunks* chunks = nullptr, bool* grey = nullptr);

// The grey (R) and alpha of each pixel, two bytes a pixel.
void ToGreyAlpha(const uint8_t* rgba, size_t pixels, uint8_t* greyAlpha);

// For PNGs other readers take: walks the chunk headers and throws Failure naming the file when
// a chunk says it is longer than what follows, an ancillary one holds more than 8 MB, or the file
// ends before its IEND chunk, before any reader allocates what a chunk claims. Anything else
// passes.
void CheckPngChunks(std::FILE* file, const std::string& path);

// What a band of a streamed PNG holds at most.
inline constexpr size_t kPngBandBytes = size_t{16} << 20;

// Renders one band of rows of a larger image in place; firstRow is the image's row it starts at.
using BandRender = std::function<void(const Image& band, int32_t firstRow)>;

// Whether StreamPng streams the PNG that starts with head: 8 bits a channel, not interlaced, and
// of at least streamFrom pixels or more than maxPixels, which it could not hold whole.
bool StreamsPng(std::span<const uint8_t> head, uint64_t maxPixels, uint64_t streamFrom);

// For a PNG StreamsPng takes: reads it in bands, renders each and writes it on before reading the
// next, so memory stays a few bands whatever the size; the output is written whole or not at all,
// its chunks kept as WritePng keeps them, grey+alpha where the input is grey. Returns false, having
// written nothing, for an image it does not stream. Throws Failure as ReadPng and WritePng, and for
// a row of more than maxPixels. bandBytes bounds a band's rows.
bool StreamPng(const std::string& in, const std::string& out, uint64_t maxPixels,
               uint64_t streamFrom, int compression, const BandRender& render,
               size_t bandBytes = kPngBandBytes);

// Whether the file (or bytes) starts as a PNG of at most 8 bits a channel: the images ReadPng
// takes. Reads only the signature and the header chunk.
bool IsEightBitPng(const uint8_t* bytes, size_t size);

// Whether head starts an 8-bit PNG beyond the library's PNG reader, which keeps libpng's default
// limit of a million pixels a row or column: the tool's own reader decodes those for it.
bool BeyondLibraryPngReader(std::span<const uint8_t> head);

inline constexpr int kDefaultPngCompression = 1;

// Written whole or not at all (see OutputFile) by the PNG encoder on `threads` threads (0: one per
// core). compression is the zlib level, 0 to 9; the low levels use one fixed row filter, since
// choosing filters per row costs more than it saves there. grey: the image's R (= G = B) and alpha
// are written as 8-bit grey+alpha.
void WritePng(const std::string& path, const RgbaImage& image, int compression,
              const PngChunks& chunks = {}, int threads = 1, bool grey = false);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PNG_IO_H
