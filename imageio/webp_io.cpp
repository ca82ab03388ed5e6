/*
 * Decodes and encodes still WebP images in memory, with their colour profile, EXIF and XMP.
 * Reading goes from the header to the refusals (animation, the caller's check, the pixel limit),
 * then to the pixels, and last to the metadata, which is taken straight from the RIFF chunks.
 * Writing encodes to a memory buffer, wraps the result in a container only when there is metadata
 * to carry, and opens the output once all the bytes are ready. Failures on both paths are thrown
 * with the file's name in the message.
 */
#include "imageio/webp_io.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "imageio/byte_order.h"
#include "imageio/exif.h"
#include "imageio/output_file.h"
#include "imageio/output_plan.h"

namespace spallow::imageio {
namespace {

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using Mux = std::unique_ptr<WebPMux, MuxDeleter>;

std::string EncoderError(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "a side is 0 or more than " + std::to_string(kWebpMaxSide) + " pixels";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the coded image is more than 4 GiB, the most a WebP holds";
    default:
      return "libwebp's encoder failed (error " + std::to_string(error) + ")";
  }
}

// The first ICCP, EXIF and XMP chunks of the RIFF as stored. libwebpmux refuses a file whose VP8X
// header does not flag a chunk it holds, and so would drop all three, where decoders take them.
WebpMetadata StoredMetadata(const std::vector<uint8_t>& bytes) {
  WebpMetadata metadata;
  if (bytes.size() < 12) return metadata;
  // The RIFF size field leaves out its own first 8 bytes: a field of 92 means a file of 100. The
  // smaller of that and the real length keeps the walk inside the buffer and out of bytes trailing
  // the RIFF. The sum is 64-bit so that a field near 4 GiB cannot wrap.
  const size_t end = std::min<uint64_t>(bytes.size(), uint64_t{8} + LittleEndian32(&bytes[4]));
  const std::pair<const char*, std::string*> wanted[] = {
      {"ICCP", &metadata.icc}, {"EXIF", &metadata.exif}, {"XMP ", &metadata.xmp}};
  for (size_t at = 12; at + 8 <= end;) {
    const size_t size = LittleEndian32(&bytes[at + 4]);
    // The loop condition guarantees at + 8 <= end, so this subtraction cannot wrap. A chunk cut
    // short ends the walk, and what was found before it is kept.
    if (size > end - at - 8) break;
    for (const auto& [fourCc, content] : wanted) {
      // The emptiness test makes the first chunk with content win over later ones of the same
      // name.
      if (content->empty() && std::memcmp(&bytes[at], fourCc, 4) == 0) {
        content->assign(reinterpret_cast<const char*>(&bytes[at + 8]), size);
      }
    }
    // A chunk at 12 holding 5 bytes puts the next at 12 + 8 + 5 + 1 = 26.
    at += 8 + size + (size & 1);  // chunks are padded to an even size
  }
  return metadata;
}

}  // namespace

// The length is tested first, so both comparisons stay within data. Bytes 4 to 7, the RIFF size,
// are not looked at.
bool IsWebp(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

void CheckWebpSize(const std::string& out, int width, int height) {
  CheckOutputSize(out, "webp", width, height);
}

RgbaImage ReadWebp(const std::vector<uint8_t>& bytes, const std::string& name, uint64_t maxPixels,
                   const SizeCheck& check, WebpMetadata* metadata) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot read \"" + name + "\": " + why);
  };
  // Only the header is parsed here, so the refusals below come before the pixel buffer is
  // allocated.
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    throw fail("a WebP whose header is damaged or cut short");
  }
  const WebPData data{bytes.data(), bytes.size()};
  // Used only to count frames for the message. The 0 makes it borrow bytes instead of copying
  // them; if it cannot be created, the count stays 0 and the animation is refused all the same.
  const Mux mux(WebPMuxCreate(&data, 0));
  if (features.has_animation) {
    int frames = 0;
    if (mux) WebPMuxNumChunks(mux.get(), WEBP_CHUNK_ANMF, &frames);
    // One file is one image here; taking its first frame would drop the rest unseen.
    throw fail("an animated WebP (" + std::to_string(frames) +
               " frames), and a file is rendered as one image; accepted: a still WebP, or its "
               "frames one to a file (webpmux -get frame 1 IN -o frame1.webp)");
  }
  if (check) check(features.width, features.height);
  // Each side is widened before multiplying, so the product is not computed in int.
  const uint64_t pixels =
      static_cast<uint64_t>(features.width) * static_cast<uint64_t>(features.height);
  if (pixels > maxPixels) {
    throw fail(std::to_string(features.width) + " x " + std::to_string(features.height) +
               " is more than the limit of " + std::to_string(maxPixels) +
               " pixels; raise the limit with --max-pixels");
  }
  RgbaImage image{features.width, features.height, std::vector<uint8_t>(4 * pixels)};
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                         static_cast<int>(image.rowBytes())) == nullptr) {
    throw fail("its image data is damaged or cut short");
  }
  *metadata = StoredMetadata(bytes);
  // Its thumbnail would show the image before the effect.
  DropExifThumbnail({reinterpret_cast<uint8_t*>(metadata->exif.data()), metadata->exif.size()});
  return image;
}

void WriteWebp(const std::string& path, const RgbaImage& image, int level,
               const WebpMetadata& metadata) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot write \"" + path + "\": " + why);
  };
  // Asked here too, so that a caller who skipped the check gets its message before any encoding
  // work.
  CheckWebpSize(path, image.width, image.height);
  WebPConfig config;
  WebPPicture picture;
  // The init calls return false when the library's ABI differs from the headers'. level must be
  // within the preset's range, 0 to 9.
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, level) ||
      !WebPPictureInit(&picture)) {
    throw fail("this libwebp does not match the one the program was built with");
  }
  config.exact = 1;      // colour under zero alpha is the input's, as for every other format
  picture.use_argb = 1;  // the encoder's YUV input would round colour
  picture.width = image.width;
  picture.height = image.height;
  // Set up before the import, which allocates the picture's pixels, so that they are released on
  // every throw below. The import also needs use_argb already set, as it decides the form the
  // pixels are stored in.
  const std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> freed(&picture, &WebPPictureFree);
  if (!WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.rowBytes()))) {
    throw fail("out of memory");
  }
  WebPMemoryWriter coded;
  WebPMemoryWriterInit(&coded);
  const std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> cleared(
      &coded, &WebPMemoryWriterClear);
  // The encoder hands its output to this writer piece by piece, and coded grows to hold it.
  picture.writer = &WebPMemoryWrite;
  picture.custom_ptr = &coded;
  if (!WebPEncode(&config, &picture)) throw fail(EncoderError(picture.error_code));

  // Without metadata the encoder's output is the file as it stands. These only borrow from coded
  // or, further down, from assembled; both outlive the write.
  const uint8_t* bytes = coded.mem;
  size_t size = coded.size;
  WebPData assembled{nullptr, 0};
  // Clearing an empty WebPData does nothing, so the guard can be in place before anything is
  // assembled.
  const std::unique_ptr<WebPData, void (*)(WebPData*)> assembledFreed(&assembled, &WebPDataClear);
  const std::pair<const char*, const std::string*> chunks[] = {
      {"ICCP", &metadata.icc}, {"EXIF", &metadata.exif}, {"XMP ", &metadata.xmp}};
  if (!metadata.icc.empty() || !metadata.exif.empty() || !metadata.xmp.empty()) {
    const Mux mux(WebPMuxNew());
    // The mux borrows the image and the chunks (copy flag 0), so coded and metadata must stay
    // unchanged until it is assembled.
    const WebPData bitstream{coded.mem, coded.size};
    if (!mux || WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) {
      throw fail("out of memory");
    }
    for (const auto& [fourCc, content] : chunks) {
      // An empty string means no such chunk, so none is written for it.
      if (content->empty()) continue;
      const WebPData chunk{reinterpret_cast<const uint8_t*>(content->data()), content->size()};
      if (WebPMuxSetChunk(mux.get(), fourCc, &chunk, 0) != WEBP_MUX_OK) {
        throw fail(std::string("cannot add its ") + fourCc + " chunk");
      }
    }
    // Assembly allocates a new buffer with the extended header and its chunk flags, which stays
    // valid after the mux is deleted.
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
      throw fail("the image and its metadata are more than a WebP holds");
    }
    bytes = assembled.bytes;
    size = assembled.size;
  }
  // Opened only now, so a failure in encoding or assembly never reaches the output. Commit comes
  // after a complete write; a short one throws before it.
  OutputFile file(path);
  if (std::fwrite(bytes, 1, size, file.stream()) != size) throw fail(std::strerror(errno));
  file.Commit();
}

}  // namespace spallow::imageio
