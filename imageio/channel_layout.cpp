#include "imageio/channel_layout.h"

#include <cstring>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/file_failures.h"

namespace spallow::imageio {
namespace {

using OIIO::TypeDesc;

}  // namespace

bool IsColourChannel(const std::string& name) {
  const std::string lower = Lowercase(name);
  return lower == "r" || lower == "g" || lower == "b" || lower == "y" || lower == "red" ||
         lower == "green" || lower == "blue";
}

void FindAlpha(OIIO::ImageSpec& spec) {
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) return;
  spec.alpha_channel = -1;
  for (int c = 0; c < spec.nchannels && spec.alpha_channel < 0; ++c) {
    const std::string name = Lowercase(spec.channel_name(c));
    if (name == "a" || name == "alpha") spec.alpha_channel = c;
  }
}

namespace {

// What OUT's writer holds with its alpha marked, as the library writes a file and reads it back.
struct WriterLayouts {
  bool greyAlpha = true;          // one colour channel beside the alpha
  bool moreChannels = true;       // channels beyond three of colour and the alpha
  bool alphaAfterColour = false;  // written as the matte after three colour channels
  bool anyChannels = false;       // by name: two colour channels stay two
};

WriterLayouts LayoutsOf(const std::string& format) {
  if (format == "openexr" || format.empty()) return {.anyChannels = true};
  if (format == "tiff") return {};
  if (format == "rla") return {.alphaAfterColour = true};
  // Two channels read back as "R, G" with no alpha.
  if (format == "sgi") return {.greyAlpha = false, .alphaAfterColour = true};
  if (format == "png") return {.moreChannels = false};
  // DPX, TGA, BMP, IFF, JPEG 2000, ICO and WebP take grey+alpha as RGBA at best.
  return {.greyAlpha = false, .moreChannels = false};
}

}  // namespace

ChannelLayout PlanLayout(const OIIO::ImageSpec& stored, const std::string& formatName,
                         const std::string& format, const std::string& path) {
  ChannelLayout layout;
  OIIO::ImageSpec& spec = layout.spec;
  spec = stored;
  FindAlpha(spec);
  if (formatName == "tiff" && spec.get_int_attribute("tiff:PhotometricInterpretation", -1) == 5) {
    throw ReadFailure(path,
                      "its colour is separated inks (CMYK), which the image library reads only "
                      "converted to RGB or with an ink taken for alpha, and cannot write beside a "
                      "marked alpha; accepted: grey, RGB and their alpha (convert the inks to RGB "
                      "first)");
  }
  std::vector<int> colour;
  for (int c = 0; c < spec.nchannels; ++c) {
    if (c != spec.alpha_channel) colour.push_back(c);
  }
  layout.opaque = spec.alpha_channel < 0;
  const int alpha = layout.opaque ? kOpaqueAlpha : spec.alpha_channel;
  const WriterLayouts holds = LayoutsOf(format);
  const size_t n = colour.size();
  if (n > 3 && !holds.moreChannels) {
    std::string names;
    for (const int c : colour)
      names += (names.empty() ? "" : ", ") + std::string(spec.channel_name(c));
    throw Failure("cannot render \"" + path + "\" as " + format + ": it has " + std::to_string(n) +
                  " channels beside its alpha (" + names + "), and " + format +
                  " holds three colour channels and an alpha at most; accepted for such files: "
                  ".exr, .tif");
  }
  std::vector<int>& sources = layout.sources;
  bool rgb = false;  // channels named R, G, B anew
  if (holds.anyChannels) {
    for (int c = 0; c < spec.nchannels; ++c) sources.push_back(c);
    if (layout.opaque) sources.push_back(kOpaqueAlpha);
  } else if (n <= 1 && holds.greyAlpha) {
    sources = {n == 1 ? colour[0] : kZero, alpha};
  } else if (n <= 2) {
    rgb = true;
    const int first = n >= 1 ? colour[0] : kZero;
    sources = {first, n == 2 ? colour[1] : n == 1 ? first : kZero, n == 1 ? first : kZero, alpha};
  } else if (!holds.alphaAfterColour) {
    for (int c = 0; c < spec.nchannels; ++c) sources.push_back(c);
    if (layout.opaque) sources.push_back(kOpaqueAlpha);
  } else {
    sources = {colour[0], colour[1], colour[2], alpha};
    sources.insert(sources.end(), colour.begin() + 3, colour.end());
  }
  if (layout.Same() && sources.size() == static_cast<size_t>(stored.nchannels)) {
    spec.alpha_channel = alpha;
  } else {
    const OIIO::ImageSpec& from = stored;
    spec.nchannels = static_cast<int>(sources.size());
    spec.channelnames.clear();
    spec.channelformats.clear();
    for (size_t c = 0; c < sources.size(); ++c) {
      const int source = sources[c];
      if (source == kOpaqueAlpha || source == alpha) spec.alpha_channel = static_cast<int>(c);
      spec.channelnames.push_back(rgb && c < 3      ? std::string(1, "RGB"[c])
                                  : source >= 0     ? std::string(from.channel_name(source))
                                  : source == kZero ? std::string("Y")
                                                    : std::string("A"));
      if (!from.channelformats.empty()) {
        // An added channel beside channels of several types is float, as the library reads them
        // (they are held in double only for the 32-bit integers among them).
        const TypeDesc added = from.format == TypeDesc::DOUBLE ? TypeDesc::FLOAT : from.format;
        spec.channelformats.push_back(source >= 0 ? from.channelformat(source) : added);
      }
    }
  }
  // The effect's alpha keeps its 256 levels: a file of fewer bits a sample (read as 8) is
  // written at 8, and a depth beyond the buffer's type (a DDS's bits a pixel) is none to write.
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  if (bits != 0 && (bits < 8 || bits > 8 * static_cast<int>(spec.format.size()))) {
    spec.erase_attribute("oiio:BitsPerSample");
  }
  return layout;
}

void TakeLayout(OIIO::ImageSpec& spec, const ChannelLayout& layout) {
  spec.nchannels = layout.spec.nchannels;
  spec.channelnames = layout.spec.channelnames;
  spec.channelformats = layout.spec.channelformats;
  spec.alpha_channel = layout.spec.alpha_channel;
  if (layout.spec.find_attribute("oiio:BitsPerSample") == nullptr) {
    spec.erase_attribute("oiio:BitsPerSample");
  }
}

namespace {

template <class T>
void LayOutAs(const ChannelLayout& layout, size_t from, const T* in, size_t pixels, T opaque,
              T* out) {
  const size_t to = layout.sources.size();
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t c = 0; c < to; ++c) {
      const int source = layout.sources[c];
      out[p * to + c] = source >= 0              ? in[p * from + static_cast<size_t>(source)]
                        : source == kOpaqueAlpha ? opaque
                                                 : T{};
    }
  }
}

}  // namespace

void LayOut(const ChannelLayout& layout, const OIIO::ImageSpec& stored, const std::byte* in,
            size_t pixels, std::byte* out) {
  const TypeDesc type = stored.format;
  const auto from = static_cast<size_t>(stored.nchannels);
  const auto as = [&](auto zero) {
    using T = decltype(zero);
    T opaque;
    if (type.is_floating_point()) {
      const float one = 1.0f;
      OIIO::convert_pixel_values(TypeDesc::FLOAT, &one, type, &opaque, 1);
    } else {
      std::memset(&opaque, 0xFF, sizeof opaque);
    }
    LayOutAs(layout, from, reinterpret_cast<const T*>(in), pixels, opaque,
             reinterpret_cast<T*>(out));
  };
  switch (type.size()) {
    case 1:
      return as(uint8_t{});
    case 2:
      return as(uint16_t{});
    case 4:
      return as(uint32_t{});
    default:
      return as(uint64_t{});
  }
}

}  // namespace spallow::imageio
