// A PNG decoder for the files a sequence is made of, 8-bit RGBA or RGB without interlacing,
// inflated by libdeflate in one call: two to three times zlib's speed. Every other file, and any
// file with something amiss, is left to a general reader, which says what is wrong with it.
#ifndef SPALLOW_IMAGEIO_PNG_DECODER_H
#define SPALLOW_IMAGEIO_PNG_DECODER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imageio/png_encoder.h"

namespace spallow::imageio {

struct DecodedPng {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;           // width x 4 bytes a row, top row first; RGB comes in opaque
  std::vector<AncillaryChunk> chunks;  // as stored, in order
};

// The signature and the header chunk: enough to tell whether DecodeCommonPng takes a file.
inline constexpr size_t kPngHeadBytes = 33;
bool IsCommonPng(std::span<const uint8_t> head, uint64_t maxPixels);

// The image, or nothing when the file is of another kind, larger than maxPixels, damaged or cut
// short: then a general reader is to read it.
std::optional<DecodedPng> DecodeCommonPng(std::span<const uint8_t> file, uint64_t maxPixels);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PNG_DECODER_H
