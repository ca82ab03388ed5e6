// Inside the image-file module: a file's channels laid out as OUT's writer holds them with a
// marked alpha, decided from the header before any pixel is read.
#ifndef SPALLOW_IMAGEIO_CHANNEL_LAYOUT_H
#define SPALLOW_IMAGEIO_CHANNEL_LAYOUT_H

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <string>
#include <vector>

namespace spallow::imageio {

// Whether a channel of this name holds colour (red, green, blue or grey), which associated
// alpha scales.
bool IsColourChannel(const std::string& name);

// The alpha channel as the reader marks it, or the channel named alpha where it marks none (a
// DDS's luminance and alpha) or one past the last channel (GIF).
void FindAlpha(OIIO::ImageSpec& spec);

// Where a channel of the image as held comes from besides the file's channels.
inline constexpr int kOpaqueAlpha = -1;  // an alpha added to a file that has none
inline constexpr int kZero = -2;         // a colour channel the layout needs and the file lacks

// The image as the tool holds and writes it: the file's channels, in a layout OUT's format holds
// with its alpha marked.
struct ChannelLayout {
  OIIO::ImageSpec spec;      // its channels, names, types and alpha
  std::vector<int> sources;  // for each channel, the file's channel, kOpaqueAlpha or kZero
  bool opaque = false;       // the file has no alpha
  bool Same() const {
    for (size_t c = 0; c < sources.size(); ++c) {
      if (sources[c] != static_cast<int>(c)) return false;
    }
    return true;
  }
};

// The nearest layout of the file's channels that format holds with a marked alpha, every value
// kept: one colour channel stays grey where the format holds grey+alpha and is repeated as RGB
// where it does not; two become RGB with blue zero; the alpha is added where there is none.
// Decided from the header alone; Failure where no layout keeps them all. An empty format keeps
// the file's own channels.
ChannelLayout PlanLayout(const OIIO::ImageSpec& stored, const std::string& formatName,
                         const std::string& format, const std::string& path);

// spec, as read, given the channels of layout; its other attributes stay.
void TakeLayout(OIIO::ImageSpec& spec, const ChannelLayout& layout);

// pixels of the file's channels as stored (each in the buffer's type), as layout holds them.
void LayOut(const ChannelLayout& layout, const OIIO::ImageSpec& stored, const std::byte* in,
            size_t pixels, std::byte* out);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_CHANNEL_LAYOUT_H
