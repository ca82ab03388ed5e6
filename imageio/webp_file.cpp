#include "imageio/webp_file.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/tiffutils.h>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/image_job.h"
#include "imageio/image_metadata.h"
#include "imageio/webp_io.h"

namespace spallow::imageio {
namespace {

using OIIO::TypeDesc;

// Some writers start the EXIF chunk with the marker a JPEG's APP1 segment carries.
std::string WithoutExifMarker(const std::string& exif) {
  return exif.starts_with(std::string("Exif\0\0", 6)) ? exif.substr(6) : exif;
}

// The image as WebP holds it: straight 8-bit RGBA, or associated where that is kept. path names
// OUT in messages.
RgbaImage StraightRgba(const FileImage& image, const std::string& path) {
  // The library's conversions report no reason for failing when they have none to give.
  const auto fail = [&](const OIIO::ImageBuf& result) {
    const std::string why = result.geterror();
    return Failure(
        "cannot write \"" + path +
        "\": " + (why.empty() ? "its pixels could not be converted to straight 8-bit RGBA" : why));
  };
  const OIIO::ImageSpec& spec = image.spec;
  const auto* stored = reinterpret_cast<const uint8_t*>(image.pixels.data());
  const bool straighten =
      image.convention == AlphaConvention::Associated && !KeepsConvention(image, "webp");
  if (spec.format == TypeDesc::UINT8 && spec.nchannels == 4 && spec.alpha_channel == 3 &&
      !straighten) {
    return {spec.width, spec.height, std::vector<uint8_t>(stored, stored + image.pixels.size())};
  }
  OIIO::ImageSpec bufferSpec = spec;
  bufferSpec.channelformats.clear();  // the buffer holds every channel in the spec's format
  const OIIO::ImageBuf source(bufferSpec, const_cast<std::byte*>(image.pixels.data()));
  OIIO::ImageBuf straight;
  if (straighten && !OIIO::ImageBufAlgo::unpremult(straight, source)) {
    throw fail(straight);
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
  int order[4] = {find({"r", "red"}), find({"g", "green"}), find({"b", "blue"}),
                  spec.alpha_channel};
  if (order[0] < 0 || order[1] < 0 || order[2] < 0) {
    // Grey, or channels of other names: the first stands for all three.
    int grey = find({"y", "luminance"});
    for (int c = 0; c < spec.nchannels && grey < 0; ++c) {
      if (c != spec.alpha_channel) grey = c;
    }
    order[0] = order[1] = order[2] = grey;  // none at all: black
  }
  OIIO::ImageBuf rgba;
  const OIIO::ImageBuf& from = straight.initialized() ? straight : source;
  if (!OIIO::ImageBufAlgo::channels(rgba, from, 4, order)) throw fail(rgba);
  RgbaImage pixels{
      spec.width, spec.height,
      std::vector<uint8_t>(4 * static_cast<size_t>(spec.width) * static_cast<size_t>(spec.height))};
  if (!rgba.get_pixels(OIIO::ROI::All(), TypeDesc::UINT8, pixels.pixels.data())) {
    throw fail(rgba);
  }
  return pixels;
}

// The metadata chunks: a WebP's as stored, else made from the spec as the library's other
// writers make them.
WebpMetadata Metadata(const FileImage& image) {
  if (image.formatName == "webp") return image.webp;
  WebpMetadata metadata;
  const OIIO::ImageSpec& spec = image.spec;
  if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile")) {
    metadata.icc.assign(static_cast<const char*>(icc->data()),
                        static_cast<size_t>(icc->datasize()));
  }
  std::vector<char> exif;
  OIIO::encode_exif(spec, exif);  // little-endian
  // Only a first directory with entries says anything.
  const auto byte = [&](size_t i) { return i < exif.size() ? static_cast<uint8_t>(exif[i]) : 0u; };
  const size_t directory = byte(4) | byte(5) << 8 | byte(6) << 16 | size_t{byte(7)} << 24;
  if ((byte(directory) | byte(directory + 1)) != 0) metadata.exif.assign(exif.begin(), exif.end());
  // The library's encoder writes no packet; the input's, as stored, where it had one.
  metadata.xmp = spec.get_string_attribute(kXmpAttribute);
  return metadata;
}

}  // namespace

FileImage ReadWebpImage(const std::vector<uint8_t>& bytes, const std::string& path,
                        uint64_t maxPixels, const SizeCheck& check) {
  FileImage image;
  const RgbaImage rgba = ReadWebp(bytes, path, maxPixels, check, &image.webp);
  image.spec = OIIO::ImageSpec(rgba.width, rgba.height, 4, TypeDesc::UINT8);
  image.spec.alpha_channel = 3;
  image.formatName = "webp";
  const auto* pixels = reinterpret_cast<const std::byte*>(rgba.pixels.data());
  image.pixels.assign(pixels, pixels + rgba.pixels.size());
  const WebpMetadata& stored = image.webp;
  if (!stored.icc.empty()) {
    image.spec.attribute("ICCProfile",
                         TypeDesc(TypeDesc::UINT8, static_cast<int>(stored.icc.size())),
                         stored.icc.data());
  }
  if (!stored.exif.empty()) OIIO::decode_exif(WithoutExifMarker(stored.exif), image.spec);
  if (!stored.xmp.empty()) {
    OIIO::decode_xmp(stored.xmp, image.spec);
    image.spec.attribute(kXmpAttribute, stored.xmp);
  }
  return image;
}

void WriteWebpImage(const std::string& path, const FileImage& image,
                    const std::string& compression) {
  CheckWebpSize(path, image.spec.width, image.spec.height);
  WriteWebp(path, StraightRgba(image, path), WebpLevel(compression), Metadata(image));
}

}  // namespace spallow::imageio
