// WebP files for tests, written and read with libwebp itself: OpenImageIO's WebP reader
// premultiplies whatever it is told, and its writer changes colour even on opaque pixels.
#ifndef SPALLOW_TESTS_WEBP_FIXTURE_H
#define SPALLOW_TESTS_WEBP_FIXTURE_H

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/cli_runner.h"

namespace spallow::testing {

struct WebpImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // straight, as stored
};

// The encoder's picture of the image, in ARGB as given (its YUV would round colour); free it
// with WebPPictureFree.
inline WebPPicture Picture(const WebpImage& image) {
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.use_argb = 1;
  picture.width = image.width;
  picture.height = image.height;
  WebPPictureImportRGBA(&picture, image.rgba.data(), 4 * image.width);
  return picture;
}

// Lossless and exact (colour under zero alpha kept), or lossy at quality 90.
inline std::string EncodeWebp(const WebpImage& image, bool lossy = false) {
  WebPConfig config;
  WebPConfigInit(&config);
  if (lossy) {
    config.quality = 90;
  } else {
    WebPConfigLosslessPreset(&config, 1);
    config.exact = 1;
  }
  WebPPicture picture = Picture(image);
  WebPMemoryWriter coded;
  WebPMemoryWriterInit(&coded);
  picture.writer = &WebPMemoryWrite;
  picture.custom_ptr = &coded;
  const bool done = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  std::string bytes = done ? std::string(reinterpret_cast<char*>(coded.mem), coded.size) : "";
  WebPMemoryWriterClear(&coded);
  return bytes;
}

// The file's chunks by name ("ICCP", "EXIF", "XMP "); empty if it cannot be parsed.
inline std::map<std::string, std::string> WebpChunks(const std::string& file) {
  std::map<std::string, std::string> chunks;
  const WebPData data{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
  WebPMux* mux = WebPMuxCreate(&data, 0);
  if (mux == nullptr) return chunks;
  for (const char* name : {"ICCP", "EXIF", "XMP "}) {
    WebPData chunk;
    if (WebPMuxGetChunk(mux, name, &chunk) == WEBP_MUX_OK) {
      chunks[name] = std::string(reinterpret_cast<const char*>(chunk.bytes), chunk.size);
    }
  }
  WebPMuxDelete(mux);
  return chunks;
}

// The coded image with the given chunks added.
inline std::string WithChunks(const std::string& coded,
                              const std::map<std::string, std::string>& chunks) {
  WebPMux* mux = WebPMuxNew();
  const WebPData image{reinterpret_cast<const uint8_t*>(coded.data()), coded.size()};
  WebPMuxSetImage(mux, &image, 1);
  for (const auto& [name, content] : chunks) {
    const WebPData chunk{reinterpret_cast<const uint8_t*>(content.data()), content.size()};
    WebPMuxSetChunk(mux, name.c_str(), &chunk, 1);
  }
  WebPData assembled;
  WebPMuxAssemble(mux, &assembled);
  std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return bytes;
}

// An animation of the given frames, each shown 100 ms.
inline std::string EncodeAnimatedWebp(const std::vector<WebpImage>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const WebpImage& frame : frames) {
    WebPPicture picture = Picture(frame);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData assembled;
  WebPDataInit(&assembled);
  WebPAnimEncoderAssemble(encoder, &assembled);
  std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

// The file's pixels as stored; width 0 if it cannot be decoded.
inline WebpImage ReadWebp(const std::filesystem::path& path) {
  const std::string file = ReadBytes(path);
  WebpImage image;
  uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                 &image.width, &image.height);
  if (rgba == nullptr) return {};
  image.rgba.assign(rgba, rgba + 4 * static_cast<size_t>(image.width) * image.height);
  WebPFree(rgba);
  return image;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_WEBP_FIXTURE_H
