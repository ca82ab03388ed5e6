// Inside the image-file module: images in every format OpenImageIO reads and writes: the input's
// format found from its contents, the output's from its extension, the metadata carried from one to
// the other, and the 8-bit effect applied to alpha of any depth by the rules of
// render/deep_alpha.h.
#ifndef SPALLOW_IMAGEIO_IMAGE_IO_H
#define SPALLOW_IMAGEIO_IMAGE_IO_H

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/image_job.h"
#include "imageio/mip_levels.h"
#include "imageio/webp_io.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace spallow::imageio {

// How colour relates to alpha in a file's pixels.
enum class AlphaConvention { Straight, Associated };

// A subimage (an OpenEXR part, a TIFF page) beyond the first, as stored: each channel in its own
// type, written back unchanged.
struct StoredPart {
  OIIO::ImageSpec spec;
  std::vector<std::byte> pixels;
};

// The first image of a file as stored: interleaved channels, all in the spec's format (channels
// stored in other types are converted exactly and written back in their own), top row first; the
// spec carries the channel names, the alpha channel and every attribute the reader found.
struct FileImage {
  OIIO::ImageSpec spec;
  std::vector<std::byte> pixels;
  std::string formatName;  // the reader's: "png", "tiff", "openexr", ...
  AlphaConvention convention = AlphaConvention::Straight;
  bool conventionGiven = false;        // named by --alpha rather than found in the file
  std::vector<StoredPart> otherParts;  // the file's other subimages, in order
  // A WebP's metadata chunks as stored, written back unchanged to a WebP; the spec holds what
  // the library decodes of them, for the other formats.
  WebpMetadata webp;
  // The first subimage's levels, for a MIP-mapped file: made again from the rendered top where
  // OUT holds them.
  std::optional<MipLevels> mipLevels;
};

// The first subimage of a file, its pixels in the file's own type, its alpha convention as mode
// resolves it, and every other subimage as stored. bytes, when given, are the file's contents
// (standard input). An image without alpha gets an opaque one. Its channels are laid out as
// outFormat (the writer's; empty: the file's own channels) holds them with a marked alpha, decided
// before its pixels are read. Of a MIP-mapped file the top level is read; where outFormat holds
// MIP levels, they must be ones the library can make again from it, and count against maxPixels;
// channel types it cannot hold are refused from the headers, before any pixel is read (out names
// OUT in the message), and so is a compression (as given) that would not keep them. Throws
// Failure, or UsageError for what OUT cannot take.
FileImage ReadImage(const std::string& path, uint64_t maxPixels, AlphaMode mode,
                    const std::vector<uint8_t>* bytes = nullptr, const SizeCheck& check = {},
                    const std::string& outFormat = {}, const std::string& out = {},
                    const std::string& compression = {});

// An 8-bit PNG the tool decoded (the library's reader keeps libpng's limit of a million pixels a
// row or column), its pixels moved from decoded, laid out as ReadImage lays them out for format
// (grey: the PNG is grey, R = G = B). Its metadata is what the library reads from the same
// chunks, in a one-pixel PNG that holds them: what it would have read from the file.
FileImage FromDecodedPng(const std::string& path, RgbaImage& decoded, const PngChunks& chunks,
                         AlphaMode mode, bool grey = false, const std::string& format = {});

// The most the module's Render holds at once for job (its input, alpha, format, limits and bands),
// from the file's headers alone; 0 bytes for a file ReadImage refuses as larger than
// job.maxPixels. Throws Failure as ReadImage.
FrameMemory MemoryOfImage(const ImageJob& job);

// Whether OUT, written as format, holds the image's colour in the convention it was read in
// rather than its writer's own: where --alpha named it and OUT is of IN's format, the user has
// said what both files hold.
bool KeepsConvention(const FileImage& image, const std::string& format);

// The writer OUT's extension names; UsageError naming the formats that can hold alpha when there
// is none or it cannot.
std::string WriterFormat(const std::string& path);

// The effect on the image in place: the 8-bit effect on its alpha, and under associated alpha
// the colour channels follow.
void ApplyToImage(const NoiseSettings& settings, FileImage& image, ParallelRenderer* bands);

// Written whole or not at all (see OutputFile) in format, with the input's metadata and its other
// subimages (Failure when the format holds only one); compression
// as OpenImageIO names it ("zip:6", "piz", "lzw", ...), empty for the input's own where the
// format is the same, or the format's default.
void WriteImage(const std::string& path, const std::string& format, const FileImage& image,
                const std::string& compression);

// For a file of one subimage and level and at least job.streamFromPixels pixels: reads it in
// bands of rows (whole rows of tiles where it is tiled), applies the effect to each as that band
// of the whole image and writes it on (scanlines, or tiles for a tiled output) before reading the
// next, with the spec, conventions and compression WriteImage gives; written whole or not at
// all. Returns the bands, or 0, having written nothing, for an image read whole. The limits and
// refusals are ReadImage's.
int StreamImage(const ImageJob& job);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_IMAGE_IO_H
