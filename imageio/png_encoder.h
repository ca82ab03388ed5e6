// A PNG encoder that compresses one image on several threads: the filtered rows are cut into
// segments of whole rows, each deflated on its own thread with the end of the segment before it
// as its dictionary, and the pieces joined into one zlib stream at full flushes, their Adler-32
// checksums combined. With fewer threads the whole image goes through libdeflate in one call,
// which is several times faster than zlib on one. Either way the file decodes to the same pixels;
// its bytes differ between the two.
#ifndef SPALLOW_IMAGEIO_PNG_ENCODER_H
#define SPALLOW_IMAGEIO_PNG_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace spallow::imageio {

// Rows of an image, top row first. Channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA. Samples of
// 16 bits are uint16_t in the machine's byte order.
struct PngRows {
  const void* pixels = nullptr;
  ptrdiff_t rowBytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int channels = 4;
  int bitDepth = 8;
};

// An ancillary chunk (gAMA, iCCP, tEXt, ...), written before the image data unless asked after.
struct AncillaryChunk {
  std::string type;  // four letters, the first lower case
  std::vector<uint8_t> data;
  bool afterImageData = false;
};

// How the image data is deflated. Fastest takes zlib segments where there are threads enough for
// them to beat libdeflate's single call, and libdeflate elsewhere.
enum class PngDeflater { Fastest, ZlibSegments, Libdeflate };

struct PngEncoding {
  int level = 1;    // the zlib level, 0 to 9
  int threads = 1;  // 0 or less: one per core
  // Bytes of filtered rows a segment holds at least; 0 for the default, which keeps the file
  // within a percent of one zlib stream's size.
  size_t segmentBytes = 0;
  PngDeflater deflater = PngDeflater::Fastest;
};

inline constexpr size_t kDefaultSegmentBytes = size_t{256} << 10;

// Receives the file's bytes in order; throws to stop the encoding.
using PngSink = std::function<void(const uint8_t* data, size_t size)>;

// Throws std::invalid_argument for rows, chunks or a level it cannot write, naming what it
// accepts, before anything reaches the sink; std::bad_alloc when memory runs out.
void EncodePng(const PngRows& rows, std::span<const AncillaryChunk> chunks,
               const PngEncoding& encoding, const PngSink& sink);
std::vector<uint8_t> EncodePng(const PngRows& rows, std::span<const AncillaryChunk> chunks,
                               const PngEncoding& encoding);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PNG_ENCODER_H
