/*
 * Reads and writes still WebP images through libwebp, with OpenImageIO converting pixels and
 * metadata. ReadWebp examines the header, refuses animations, lets the caller's check judge the
 * size, and only then decodes to 8-bit RGBA, keeping the EXIF and XMP chunks as stored beside
 * their decoded attributes. WriteWebp goes the other way: StraightRgba brings the image to that
 * layout, the lossless encoder codes it in memory, MetadataChunks supplies the chunks, and the
 * finished bytes are written in one call.
 */
#include "tools/webp_file.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/tiffutils.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/cli_error.h"
#include "tools/image_job.h"
#include "tools/output_file.h"
#include "tools/parse.h"

namespace spallow::cli {
namespace {

using OIIO::TypeDesc;

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using Mux = std::unique_ptr<WebPMux, MuxDeleter>;

// Copies by length, so zero bytes inside a chunk survive and the result no longer depends on the
// mux or the file's bytes.
std::string ChunkText(const WebPData& data) {
  return std::string(reinterpret_cast<const char*>(data.bytes), data.size);
}

// Some writers start the EXIF chunk with the marker a JPEG's APP1 segment carries.
std::string WithoutExifMarker(const std::string& exif) {
  // The length 6 is given because the zeros in the literal would otherwise end it early. ReadWebp
  // drops the marker only for decoding; webpExif keeps it, so a rewritten WebP gets the chunk back
  // unchanged.
  return exif.starts_with(std::string("Exif\0\0", 6)) ? exif.substr(6) : exif;
}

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

// The image as WebP holds it: straight 8-bit RGBA.
std::vector<uint8_t> StraightRgba(const FileImage& image) {
  const OIIO::ImageSpec& spec = image.spec;
  const auto* stored = reinterpret_cast<const uint8_t*>(image.pixels.data());
  if (spec.format == TypeDesc::UINT8 && spec.nchannels == 4 && spec.alpha_channel == 3 &&
      image.convention == AlphaConvention::Straight) {
    // The pixels already have the target layout, so they are copied with no conversion.
    return std::vector<uint8_t>(stored, stored + image.pixels.size());
  }
  OIIO::ImageSpec bufferSpec = spec;
  bufferSpec.channelformats.clear();  // the buffer holds every channel in the spec's format
  // ImageBuf wraps the caller's pixels without copying them, so image has to outlive it. source is
  // only read, which is why const can be cast away.
  const OIIO::ImageBuf source(bufferSpec, const_cast<std::byte*>(image.pixels.data()));
  OIIO::ImageBuf straight;
  // Colour is divided by alpha before the reduction to 8 bits, since an earlier rounding error
  // would be magnified where alpha is low. For any other convention straight stays uninitialized,
  // and source is used below.
  if (image.convention == AlphaConvention::Associated &&
      !OIIO::ImageBufAlgo::unpremult(straight, source)) {
    throw Failure(straight.geterror());
  }
  const auto find = [&](std::initializer_list<const char*> names) {
    for (int c = 0; c < spec.nchannels; ++c) {
      if (c == spec.alpha_channel) continue;
      const std::string name = Lowercase(spec.channel_name(c));
      for (const char* n : names) {
        if (name == n) return c;
      }
    }
    return -1;
  };
  // Colour channels are found by name because files order them differently: A, B, G, R gives {3,
  // 2, 1, 0}. find passes over the alpha channel and compares in lower case, so "R" and "Red" both
  // match; -1 means no such name.
  int order[4] = {find({"r", "red"}), find({"g", "green"}), find({"b", "blue"}),
                  spec.alpha_channel};
  if (order[0] < 0 || order[1] < 0 || order[2] < 0) {
    // Grey, or channels of other names: the first stands for all three.
    int grey = find({"y", "luminance"});
    // Without a grey name, the first channel that is not alpha is taken. One missing colour is
    // enough to come here: a file with only R and G turns grey from its R.
    for (int c = 0; c < spec.nchannels && grey < 0; ++c) {
      if (c != spec.alpha_channel) grey = c;
    }
    order[0] = order[1] = order[2] = grey;  // none at all: black
  }
  OIIO::ImageBuf rgba;
  const OIIO::ImageBuf& from = straight.initialized() ? straight : source;
  if (!OIIO::ImageBufAlgo::channels(rgba, from, 4, order)) throw Failure(rgba.geterror());
  std::vector<uint8_t> pixels(4 * static_cast<size_t>(spec.width) *
                              static_cast<size_t>(spec.height));
  if (!rgba.get_pixels(OIIO::ROI::All(), TypeDesc::UINT8, pixels.data())) {
    throw Failure(rgba.geterror());
  }
  return pixels;
}

// The chunks that carry metadata, by their four-character names: as stored from a WebP, else
// made from the spec as the library's other writers make them.
std::vector<std::pair<const char*, std::string>> MetadataChunks(const FileImage& image) {
  std::vector<std::pair<const char*, std::string>> chunks;
  const OIIO::ImageSpec& spec = image.spec;
  if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile")) {
    chunks.emplace_back("ICCP", std::string(static_cast<const char*>(icc->data()),
                                            static_cast<size_t>(icc->datasize())));
  }
  // A WebP source gives back its stored chunks or none. Returning here keeps a file without EXIF
  // from gaining a chunk made from its attributes.
  if (image.formatName == "webp") {
    if (!image.webpExif.empty()) chunks.emplace_back("EXIF", image.webpExif);
    if (!image.webpXmp.empty()) chunks.emplace_back("XMP ", image.webpXmp);
    return chunks;
  }
  std::vector<char> exif;
  OIIO::encode_exif(spec, exif);  // little-endian
  // Only a first directory with entries says anything.
  const auto byte = [&](size_t i) { return i < exif.size() ? static_cast<uint8_t>(exif[i]) : 0u; };
  // The block has TIFF's layout: bytes 4 to 7 hold the offset of the first directory, which opens
  // with a two-byte count of entries. With 8, 0, 0, 0 the count is at bytes 8 and 9. byte gives 0
  // past the end, so an empty block counts as having no entries.
  const size_t directory = byte(4) | byte(5) << 8 | byte(6) << 16 | size_t{byte(7)} << 24;
  if ((byte(directory) | byte(directory + 1)) != 0) {
    chunks.emplace_back("EXIF", std::string(exif.begin(), exif.end()));
  }
  // true asks for the minimal form, which leaves out what ordinary EXIF tags carry.
  const std::string xmp = OIIO::encode_xmp(spec, true);
  if (!xmp.empty()) chunks.emplace_back("XMP ", xmp);
  return chunks;
}

}  // namespace

bool IsWebp(const uint8_t* data, size_t size) {
  // Bytes 4 to 7 hold the RIFF length and are not compared. The size is tested first so that
  // neither memcmp reads past the data.
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// The limit is on each side, not on the number of pixels, so a long thin image can fail too.
// WriteWebp calls this before it starts encoding.
void CheckWebpSize(const std::string& out, int width, int height) {
  if (width <= kWebpMaxSide && height <= kWebpMaxSide) return;
  throw UsageError("OUT \"" + out + "\": a WebP holds at most " + std::to_string(kWebpMaxSide) +
                   " x " + std::to_string(kWebpMaxSide) + " pixels, and the image is " +
                   std::to_string(width) + " x " + std::to_string(height) +
                   "; accepted for it: .png, .tif, .exr");
}

FileImage ReadWebp(const std::vector<uint8_t>& bytes, const std::string& path,
                   const SizeCheck& check) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    throw fail("a WebP whose header is damaged or cut short");
  }
  const WebPData data{bytes.data(), bytes.size()};
  // The 0 means bytes is not copied, so the mux points into it. A null mux does not stop a still
  // image: its pixels are decoded without metadata.
  const Mux mux(WebPMuxCreate(&data, 0));
  if (features.has_animation) {
    int frames = 0;
    if (mux) WebPMuxNumChunks(mux.get(), WEBP_CHUNK_ANMF, &frames);
    // One file is one image here; taking its first frame would drop the rest unseen.
    throw fail("an animated WebP (" + std::to_string(frames) +
               " frames), and a file is rendered as one image; accepted: a still WebP, or its "
               "frames one to a file (webpmux -get frame 1 IN -o frame1.webp)");
  }
  // Comes before the resize, so an image the caller refuses costs no memory for its pixels.
  check(features.width, features.height);
  FileImage image;
  image.spec = OIIO::ImageSpec(features.width, features.height, 4, TypeDesc::UINT8);
  image.spec.alpha_channel = 3;
  image.formatName = "webp";
  image.pixels.resize(image.spec.image_bytes());
  const int stride = 4 * features.width;
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(),
                         reinterpret_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                         stride) == nullptr) {
    throw fail("its image data is damaged or cut short");
  }
  if (mux) {
    WebPData chunk;
    if (WebPMuxGetChunk(mux.get(), "ICCP", &chunk) == WEBP_MUX_OK) {
      image.spec.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(chunk.size)),
                           chunk.bytes);
    }
    if (WebPMuxGetChunk(mux.get(), "EXIF", &chunk) == WEBP_MUX_OK) {
      image.webpExif = ChunkText(chunk);
      OIIO::decode_exif(WithoutExifMarker(image.webpExif), image.spec);
    }
    if (WebPMuxGetChunk(mux.get(), "XMP ", &chunk) == WEBP_MUX_OK) {
      image.webpXmp = ChunkText(chunk);
      OIIO::decode_xmp(image.webpXmp, image.spec);
    }
  }
  return image;
}

void WriteWebp(const std::string& path, const FileImage& image, const std::string& compression) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot write \"" + path + "\": " + why);
  };
  const OIIO::ImageSpec& spec = image.spec;
  CheckWebpSize(path, spec.width, spec.height);
  WebPConfig config;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, WebpLevel(compression))) {
    throw fail("this libwebp does not match the one the program was built with");
  }
  config.exact = 1;  // colour under zero alpha is the input's, as for every other format
  const std::vector<uint8_t> rgba = StraightRgba(image);

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw fail("this libwebp does not match the one built with");
  picture.use_argb = 1;  // the encoder's YUV input would round colour
  picture.width = spec.width;
  picture.height = spec.height;
  // Set up before the import, which allocates the picture's buffer, so a throw from there on frees
  // it. Declared after picture, it runs while picture still exists.
  const std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> freed(&picture, &WebPPictureFree);
  if (!WebPPictureImportRGBA(&picture, rgba.data(), 4 * spec.width)) throw fail("out of memory");
  WebPMemoryWriter coded;
  WebPMemoryWriterInit(&coded);
  const std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> cleared(
      &coded, &WebPMemoryWriterClear);
  // The encoder hands over its output in pieces; custom_ptr is how the callback finds the buffer
  // it appends to.
  picture.writer = &WebPMemoryWrite;
  picture.custom_ptr = &coded;
  if (!WebPEncode(&config, &picture)) throw fail(EncoderError(picture.error_code));

  // The encoder's output is already a complete WebP and is written as it is when there is no
  // metadata. assembled is declared outside the block below because bytes may point into it until
  // the write.
  const uint8_t* bytes = coded.mem;
  size_t size = coded.size;
  WebPData assembled{nullptr, 0};
  const std::unique_ptr<WebPData, void (*)(WebPData*)> assembledFreed(&assembled, &WebPDataClear);
  const auto chunks = MetadataChunks(image);
  if (!chunks.empty()) {
    const Mux mux(WebPMuxNew());
    // Image and chunks are passed without copies (the 0 arguments), so coded and the strings in
    // chunks must stay unchanged until WebPMuxAssemble has built the new file.
    const WebPData bitstream{coded.mem, coded.size};
    if (!mux || WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK)
      throw fail("out of memory");
    for (const auto& [name, content] : chunks) {
      const WebPData chunk{reinterpret_cast<const uint8_t*>(content.data()), content.size()};
      if (WebPMuxSetChunk(mux.get(), name, &chunk, 0) != WEBP_MUX_OK) {
        throw fail(std::string("cannot add its ") + name + " chunk");
      }
    }
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
      throw fail("the image and its metadata are more than a WebP holds");
    }
    bytes = assembled.bytes;
    size = assembled.size;
  }
  // Opened only now, so a failure in encoding or assembling comes before any output is started.
  // Commit is reached only when fwrite took every byte.
  OutputFile file(path);
  if (std::fwrite(bytes, 1, size, file.stream()) != size) throw fail(std::strerror(errno));
  file.Commit();
}

}  // namespace spallow::cli
