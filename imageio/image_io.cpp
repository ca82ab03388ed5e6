#include "imageio/image_io.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/apply_effect.h"
#include "imageio/byte_order.h"
#include "imageio/dpx_rows.h"
#include "imageio/image_metadata.h"
#include "imageio/output_file.h"
#include "imageio/output_plan.h"
#include "imageio/pixel_blocks.h"
#include "imageio/png_encoder.h"
#include "imageio/png_io.h"
#include "imageio/webp_file.h"
#include "imageio/written_pixels.h"
#include "render/deep_alpha.h"

namespace spallow::cli {
namespace {

namespace da = deep_alpha;
using OIIO::TypeDesc;

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : Lowercase(name.substr(dot + 1));
}

// Writers of this library that take alpha but keep neither its values nor its mark: the
// effect's exact result would be lost the moment it is written.
const char* LossyWriter(const std::string& format) {
  if (format == "heif") return "HEIF is written with lossy compression";
  if (format == "gif") return "GIF keeps 256 colours and alpha only on or off";
  if (format == "fits") return "FITS keeps channels as planes of one image, none marked alpha";
  return nullptr;
}

// Format names by extension, and whether each format's writer holds alpha, as this build of the
// library has them.
struct Writers {
  std::map<std::string, std::string> formatByExtension;
  std::map<std::string, bool> alphaByFormat;
  std::string withAlpha;  // ".exr, .png, ..." for messages
};

const Writers& KnownWriters() {
  static const Writers writers = [] {
    Writers w;
    const std::string list = OIIO::get_string_attribute("extension_list");
    for (const std::string& entry : OIIO::Strutil::splits(list, ";")) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string format = entry.substr(0, colon);
      const auto output = OIIO::ImageOutput::create(format);
      if (!output) continue;
      const bool alpha = output->supports("alpha") != 0;
      w.alphaByFormat[format] = alpha;
      std::string firstExtension;
      for (const std::string& extension : OIIO::Strutil::splits(entry.substr(colon + 1), ",")) {
        w.formatByExtension.emplace(extension, format);
        if (firstExtension.empty()) firstExtension = extension;
      }
      if (alpha && format != "null" && format != "term" && LossyWriter(format) == nullptr) {
        w.withAlpha += (w.withAlpha.empty() ? "." : ", .") + firstExtension;
      }
    }
    OIIO::geterror();  // formats without a writer leave a message behind
    return w;
  }();
  return writers;
}

bool IsColourChannel(const std::string& name) {
  const std::string lower = Lowercase(name);
  return lower == "r" || lower == "g" || lower == "b" || lower == "y" || lower == "red" ||
         lower == "green" || lower == "blue";
}

// The stored alpha of each buffer type: its 8-bit value, and the value stored back for a new
// 8-bit value (the stored one where that is unchanged).
template <class T>
struct AlphaRule;

template <>
struct AlphaRule<uint8_t> {
  uint8_t EightBit(uint8_t v) const { return v; }
  uint8_t Stored(uint8_t, uint8_t after) const { return after; }
};

// 16-bit, or fewer bits a sample widened to 16 by the reader (DPX 10 and 12-bit): the rules
// work on the file's own values, and a changed value is widened back so the writer's shift gives
// it exactly.
template <>
struct AlphaRule<uint16_t> {
  int bits = 16;
  uint32_t max() const { return (1u << bits) - 1; }
  uint32_t Narrow(uint16_t v) const { return v >> (16 - bits); }
  uint8_t EightBit(uint16_t v) const { return da::EightBit(Narrow(v), max()); }
  uint16_t Stored(uint16_t v, uint8_t after) const {
    if (EightBit(v) == after) return v;
    const uint32_t n = da::FromEightBit(after, max());
    if (bits == 16) return static_cast<uint16_t>(n);
    return static_cast<uint16_t>((n << (16 - bits)) | (n >> (2 * bits - 16)));
  }
};

template <>
struct AlphaRule<uint32_t> {
  uint8_t EightBit(uint32_t v) const { return da::EightBit(v, 0xFFFFFFFFu); }
  uint32_t Stored(uint32_t v, uint8_t after) const { return da::Stored(v, after, 0xFFFFFFFFu); }
};

// A half as the buffer holds it: its bits.
struct Half {
  uint16_t bits;
};

template <>
struct AlphaRule<Half> {
  uint8_t EightBit(Half v) const { return da::EightBitHalf(v.bits); }
  Half Stored(Half v, uint8_t after) const { return {da::StoredHalf(v.bits, after)}; }
};

// Float, or half alpha held in a float buffer beside float channels (OpenEXR files mix them).
template <>
struct AlphaRule<float> {
  bool half = false;
  uint8_t EightBit(float v) const {
    return half ? da::EightBitHalf(da::FloatToHalf(v)) : da::EightBit(v);
  }
  float Stored(float v, uint8_t after) const {
    return half ? da::HalfToFloat(da::StoredHalf(da::FloatToHalf(v), after)) : da::Stored(v, after);
  }
};

// A 32-bit integer as a double buffer holds it, and back, as the library converts them.
uint32_t FromUnitDouble(double v) {
  return static_cast<uint32_t>(std::clamp(v * 4294967295.0 + 0.5, 0.0, 4294967295.0));
}
double ToUnitDouble(uint32_t v) {
  return static_cast<double>(v) * (1.0 / 4294967295.0);
}

// Double, or the alpha of another type held in a double buffer (see InBufferType): the rules work
// on the stored type's own values, which double holds exactly.
template <>
struct AlphaRule<double> {
  TypeDesc stored = TypeDesc::DOUBLE;
  uint8_t EightBit(double v) const {
    if (stored == TypeDesc::UINT32) return da::EightBit(FromUnitDouble(v), da::kMax32);
    if (stored == TypeDesc::HALF) return da::EightBitHalf(da::FloatToHalf(static_cast<float>(v)));
    if (stored == TypeDesc::FLOAT) return da::EightBit(static_cast<float>(v));
    return da::EightBit(v);
  }
  double Stored(double v, uint8_t after) const {
    if (EightBit(v) == after) return v;
    if (stored == TypeDesc::UINT32) return ToUnitDouble(da::FromEightBit(after, da::kMax32));
    if (stored == TypeDesc::HALF) return da::HalfToFloat(da::HalfFromEightBit(after));
    if (stored == TypeDesc::FLOAT) return da::FromEightBit(after);
    return da::DoubleFromEightBit(after);
  }
};

template <class T>
T ScaledColour(T colour, T oldAlpha, T newAlpha) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return da::AssociatedColour(colour, oldAlpha, newAlpha);
  } else if constexpr (std::is_same_v<T, Half>) {
    return {da::AssociatedColourHalf(colour.bits, oldAlpha.bits, newAlpha.bits)};
  } else {
    return static_cast<T>(
        da::AssociatedColour(colour, oldAlpha, newAlpha, std::numeric_limits<T>::max()));
  }
}

// count rows of the first image from firstRow on, in its buffer's layout.
template <class T>
void ApplyDeep(const NoiseSettings& settings, const AlphaRule<T>& rule, const OIIO::ImageSpec& spec,
               AlphaConvention convention, std::byte* rows, int32_t count, int32_t firstRow,
               ParallelRenderer* bands) {
  const size_t channels = static_cast<size_t>(spec.nchannels);
  const auto alpha = static_cast<size_t>(spec.alpha_channel);
  const size_t pixels = static_cast<size_t>(spec.width) * static_cast<size_t>(count);
  T* data = reinterpret_cast<T*>(rows);

  // The effect sees only alpha, so it runs on an 8-bit frame of the alpha values alone.
  RgbaImage proxy{spec.width, count, std::vector<uint8_t>(4 * pixels)};
  for (size_t p = 0; p < pixels; ++p)
    proxy.pixels[4 * p + 3] = rule.EightBit(data[p * channels + alpha]);
  ApplyInPlace(settings, AlphaPosition::Last, proxy.View(), bands, firstRow);

  std::vector<size_t> colours;
  if (convention == AlphaConvention::Associated) {
    for (size_t c = 0; c < channels; ++c) {
      if (c != alpha && IsColourChannel(spec.channel_name(static_cast<int>(c))))
        colours.push_back(c);
    }
  }
  for (size_t p = 0; p < pixels; ++p) {
    T* pixel = data + p * channels;
    const T before = pixel[alpha];
    const T after = rule.Stored(before, proxy.pixels[4 * p + 3]);
    pixel[alpha] = after;
    for (const size_t c : colours) pixel[c] = ScaledColour(pixel[c], before, after);
  }
}

AlphaConvention Convention(AlphaMode mode, const std::string& formatName,
                           const OIIO::ImageSpec& spec) {
  if (mode == AlphaMode::Straight) return AlphaConvention::Straight;
  if (mode == AlphaMode::Associated) return AlphaConvention::Associated;
  if (formatName == "openexr") return AlphaConvention::Associated;
  if (formatName == "tiff") {
    return spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0 ? AlphaConvention::Straight
                                                                    : AlphaConvention::Associated;
  }
  return AlphaConvention::Straight;
}

// Colour stored without alpha is the colour itself, whatever the format's convention.
AlphaMode OpaqueMode(bool opaque, AlphaMode mode) {
  return opaque && mode == AlphaMode::Auto ? AlphaMode::Straight : mode;
}

// The convention mode names, or the file's own (straight where it had no alpha).
void ResolveConvention(FileImage& image, AlphaMode mode, bool opaque = false) {
  image.convention = Convention(OpaqueMode(opaque, mode), image.formatName, image.spec);
  image.conventionGiven = mode != AlphaMode::Auto;
}

bool SameConvention(bool given, const std::string& format, const std::string& formatName) {
  return given && format == formatName;
}

// Whether OUT holds associated colour: OpenEXR always and TIFF as the pixels are (it marks
// either), the other formats never, unless the convention is kept (KeepsConvention).
bool AssociatedOut(const std::string& format, const std::string& formatName,
                   AlphaConvention convention, bool given) {
  if (SameConvention(given, format, formatName)) return convention == AlphaConvention::Associated;
  return format == "openexr" || (format == "tiff" && convention == AlphaConvention::Associated);
}

bool Supported(TypeDesc type) {
  return type == TypeDesc::UINT8 || type == TypeDesc::UINT16 || type == TypeDesc::UINT32 ||
         type == TypeDesc::HALF || type == TypeDesc::FLOAT || type == TypeDesc::DOUBLE;
}

// The one type the first image's channels are read in, which holds each of them exactly: the
// file's, or double for 32-bit integers beside half or float, which the library would read as
// float, rounding them.
OIIO::ImageSpec InBufferType(OIIO::ImageSpec spec) {
  const auto& types = spec.channelformats;
  if (spec.format != TypeDesc::UINT32 &&
      std::find(types.begin(), types.end(), TypeDesc::UINT32) != types.end()) {
    spec.format = TypeDesc::DOUBLE;
  }
  return spec;
}

// The library converts between two types that are not float through float, which rounds 32-bit
// integers and double: values of those, and of the types beside them, are converted here through
// double instead, exactly (integers scaled to [0, 1] as the library scales them).
double ToDouble(TypeDesc type, const std::byte* at) {
  const auto load = [at](auto v) {
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  if (type == TypeDesc::DOUBLE) return load(double{});
  if (type == TypeDesc::FLOAT) return load(float{});
  if (type == TypeDesc::HALF) return da::HalfToFloat(load(uint16_t{}));
  if (type == TypeDesc::UINT32) return ToUnitDouble(load(uint32_t{}));
  if (type == TypeDesc::UINT16) return load(uint16_t{}) * (1.0 / 65535.0);
  return load(uint8_t{}) * (1.0 / 255.0);
}

void FromDouble(TypeDesc type, double v, std::byte* at) {
  const auto store = [at](auto value) { std::memcpy(at, &value, sizeof value); };
  const auto scaled = [v](double max) { return std::clamp(v * max + 0.5, 0.0, max); };
  if (type == TypeDesc::DOUBLE) {
    store(v);
  } else if (type == TypeDesc::FLOAT) {
    store(static_cast<float>(v));
  } else if (type == TypeDesc::HALF) {
    store(da::FloatToHalf(static_cast<float>(v)));
  } else if (type == TypeDesc::UINT32) {
    store(FromUnitDouble(v));
  } else if (type == TypeDesc::UINT16) {
    store(static_cast<uint16_t>(scaled(65535.0)));
  } else {
    store(static_cast<uint8_t>(scaled(255.0)));
  }
}

// Whether pixels in the buffer's type go to the writer through ExactlyConverted.
bool ConvertedHere(TypeDesc buffer) {
  return buffer == TypeDesc::UINT32 || buffer == TypeDesc::DOUBLE;
}

// pixels of from's channel types (all in from.format where it has none of its own) in to's, the
// colour channels multiplied by alpha (premult) or divided by it where it is above 0 (unpremult),
// as the library's premult and unpremult do, in double; ids, depth and the like are left as they
// are, as the effect leaves them.
enum class Premult { None, Multiply, Divide };
std::vector<std::byte> ExactlyConverted(const std::byte* pixels, size_t count,
                                        const OIIO::ImageSpec& from, const OIIO::ImageSpec& to,
                                        Premult premult) {
  const auto channels = static_cast<size_t>(from.nchannels);
  std::vector<size_t> fromAt(channels + 1), toAt(channels + 1);
  for (size_t c = 0; c < channels; ++c) {
    fromAt[c + 1] = fromAt[c] + from.channelformat(static_cast<int>(c)).size();
    toAt[c + 1] = toAt[c] + to.channelformat(static_cast<int>(c)).size();
  }
  std::vector<std::byte> out(toAt[channels] * count);
  std::vector<double> values(channels);
  for (size_t p = 0; p < count; ++p) {
    for (size_t c = 0; c < channels; ++c) {
      values[c] = ToDouble(from.channelformat(static_cast<int>(c)),
                           pixels + p * fromAt[channels] + fromAt[c]);
    }
    if (premult != Premult::None && from.alpha_channel >= 0) {
      const double alpha = values[static_cast<size_t>(from.alpha_channel)];
      for (size_t c = 0; c < channels; ++c) {
        const auto channel = static_cast<int>(c);
        if (channel == from.alpha_channel || !IsColourChannel(from.channel_name(channel))) continue;
        if (premult == Premult::Multiply) {
          values[c] *= alpha;
        } else if (alpha > 0.0) {
          values[c] /= alpha;
        }
      }
    }
    for (size_t c = 0; c < channels; ++c) {
      FromDouble(to.channelformat(static_cast<int>(c)), values[c],
                 out.data() + p * toAt[channels] + toAt[c]);
    }
  }
  return out;
}

// What the OpenEXR library sizes its buffers and tables by, as one part's header gives it.
struct ExrPart {
  int64_t width = 0, height = 0;  // of the data window; 0 without one
  int compression = 0;
  bool tiled = false;
  int64_t tileWidth = 0, tileHeight = 0;  // 0 without a tile description
};

// Rows the library decompresses at a time, by compression (none, RLE, ZIPS, ZIP, PIZ, PXR24,
// B44, B44A, DWAA, DWAB); an unknown one the library refuses itself.
int64_t RowsAtATime(int compression) {
  static constexpr int64_t kRows[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  return compression >= 0 && compression < 10 ? kRows[compression] : 1;
}

// DPX's reader copies the user data its header claims (a size at byte 32, in the file's byte order)
// into memory when it opens the file: a few bytes can claim gigabytes. A claim beyond the file is
// refused here first.
void CheckDpxHeader(std::FILE* file, const std::string& path) {
  std::array<uint8_t, 36> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size()) return;
  const bool big = std::memcmp(head.data(), "SDPX", 4) == 0;
  if (!big && std::memcmp(head.data(), "XPDS", 4) != 0) return;
  uint32_t claimed = 0;
  for (int i = 0; i < 4; ++i) {
    claimed |= uint32_t{head[static_cast<size_t>(32 + (big ? i : 3 - i))]} << (8 * (3 - i));
  }
  if (claimed == 0xFFFFFFFFu || std::fseek(file, 0, SEEK_END) != 0) return;  // undefined
  const long size = std::ftell(file);
  if (size >= 0 && claimed > static_cast<uint64_t>(size)) {
    throw Failure("cannot read \"" + path + "\": its DPX header claims " + std::to_string(claimed) +
                  " bytes of user data, more than the " + std::to_string(size) +
                  " bytes of the file (damaged or truncated)");
  }
}

// Each image resource block of a PSD, from..end: "8BIM", an id, a name padded to an even length,
// and a length the reader allocates before it reads: one beyond the section is refused.
void CheckPsdResources(std::FILE* file, const std::string& path, uint64_t from, uint64_t end) {
  for (uint64_t at = from; at + 12 <= end;) {
    std::array<uint8_t, 7> head{};  // signature, id, the name's length
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(head.data(), 1, head.size(), file) != head.size() ||
        std::memcmp(head.data(), "8BIM", 4) != 0) {
      return;  // the reader says what is wrong
    }
    const uint64_t name = (uint64_t{head[6]} + 2) & ~uint64_t{1};  // with its length byte
    const uint64_t lengthAt = at + 6 + name;
    std::array<uint8_t, 4> field{};
    if (lengthAt + 4 > end || std::fseek(file, static_cast<long>(lengthAt), SEEK_SET) != 0 ||
        std::fread(field.data(), 1, field.size(), file) != field.size()) {
      return;
    }
    const uint64_t claimed = BigEndian32(field.data());
    if (claimed > end - (lengthAt + 4)) {
      throw Failure("cannot read \"" + path + "\": its PSD image resource " +
                    std::to_string(head[4] << 8 | head[5]) + " claims " + std::to_string(claimed) +
                    " bytes at byte " + std::to_string(lengthAt + 4) +
                    ", more than its section holds (damaged or truncated)");
    }
    at = lengthAt + 4 + ((claimed + 1) & ~uint64_t{1});
  }
}

// The PSD reader allocates each section its header claims (the colour data, the image resources,
// the layers) before it reads them: claims beyond the rest of the file are refused here first.
void CheckPsdSections(std::FILE* file, const std::string& path) {
  std::array<uint8_t, 26> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size() ||
      std::memcmp(head.data(), "8BPS", 4) != 0 || std::fseek(file, 0, SEEK_END) != 0) {
    return;
  }
  const long end = std::ftell(file);
  if (end < 0) return;
  const auto size = static_cast<uint64_t>(end);
  const bool big = head[4] == 0 && head[5] == 2;  // PSB: the layers' length takes 8 bytes
  const char* const sections[] = {"colour data", "image resources", "layers and masks"};
  uint64_t at = head.size();
  for (int i = 0; i < 3; ++i) {
    const int width = big && i == 2 ? 8 : 4;
    std::array<uint8_t, 8> field{};
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(field.data(), 1, static_cast<size_t>(width), file) !=
            static_cast<size_t>(width)) {
      return;  // the reader says what is missing
    }
    uint64_t claimed = 0;
    for (int b = 0; b < width; ++b) claimed = claimed << 8 | field[static_cast<size_t>(b)];
    at += static_cast<uint64_t>(width);
    if (claimed > size - at) {
      throw Failure("cannot read \"" + path + "\": its PSD header claims " +
                    std::to_string(claimed) + " bytes of " + sections[i] + " at byte " +
                    std::to_string(at) + ", more than the " + std::to_string(size) +
                    " bytes of the file hold there (damaged or truncated)");
    }
    if (i == 1) CheckPsdResources(file, path, at, at + claimed);
    at += claimed;
  }
}

// The DDS reader widens each channel of an uncompressed texture from the bits of its mask, and on
// a mask of none it never returns (oiiotool hangs too). Which masks it reads follows the pixel
// format's flags, the first of these that is set, as crafted headers show: luminance the red one,
// alpha-only the alpha one (and the green one), RGB the three colour ones, alpha pixels alone all
// four; the alpha mask besides wherever alpha pixels are flagged. Compressed textures have no masks
// to read.
void CheckDdsHeader(std::FILE* file, const std::string& path) {
  std::array<uint8_t, 108> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size() ||
      std::memcmp(head.data(), "DDS ", 4) != 0) {
    return;
  }
  const auto word = [&](size_t at) { return LittleEndian32(&head[at]); };
  // Headers and pixel formats of other sizes the reader refuses itself.
  if (word(4) != 124 || word(76) != 32) return;
  constexpr uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCC = 0x4, kRgb = 0x40,
                     kLuminance = 0x20000;
  const uint32_t flags = word(80);
  if ((flags & kFourCC) != 0) return;
  constexpr const char* kMasks[] = {"red", "green", "blue", "alpha"};
  std::vector<int> read;
  if ((flags & kLuminance) != 0) {
    read = {0};
  } else if ((flags & kAlphaOnly) != 0) {
    read = {3};
    if ((flags & kAlphaPixels) != 0) read.push_back(1);
  } else if ((flags & (kRgb | kAlphaPixels)) != 0) {
    read = {0, 1, 2};
  }
  if ((flags & kAlphaPixels) != 0 && std::find(read.begin(), read.end(), 3) == read.end()) {
    read.push_back(3);
  }
  for (const int mask : read) {
    if (word(92 + 4 * static_cast<size_t>(mask)) != 0) continue;
    std::string used, masks;
    for (size_t i = 0; i < read.size(); ++i) {
      used += std::string(i == 0 ? "" : i + 1 == read.size() ? " and " : ", ") + kMasks[read[i]];
    }
    for (size_t m = 0; m < 4; ++m) {
      masks += std::string(m == 0 ? "" : ", ") + kMasks[m] + " " +
               OIIO::Strutil::sprintf("0x%x", word(92 + 4 * m));
    }
    throw Failure("cannot read \"" + path + "\": its uncompressed DDS pixel format (flags " +
                  OIIO::Strutil::sprintf("0x%x", flags) + ") takes its channels from the " + used +
                  (read.size() > 1 ? " masks" : " mask") + ", and the " + kMasks[mask] +
                  " mask is empty (" + masks +
                  "), which the image library's reader never finishes reading; accepted: DDS "
                  "whose masks in use each have bits, or compressed (DXT, BC4, BC5) textures");
  }
}

// OpenEXR's reader allocates what a header claims when it opens a part, before it reads a pixel:
// an attribute's size, and a line buffer as wide as the data window times the rows it
// decompresses at once. Claims beyond the rest of the file or the pixel limit are refused here
// first, and channel types the library passes on unchecked (the tool's reader would abort on
// them). Anything else passes to the reader, which has checks of its own. levelMode gets the first
// part's level mode as its tile description says (0 one level, 1 MIP map, 2 RIP map), which the
// library's reader does not tell.
void CheckExrHeaders(std::FILE* file, const std::string& path, uint64_t maxPixels, int* levelMode) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  unsigned char head[8];
  if (std::fread(head, 1, 8, file) != 8 || head[0] != 0x76 || head[1] != 0x2f || head[2] != 0x31 ||
      head[3] != 0x01 || std::fseek(file, 0, SEEK_END) != 0) {
    return;
  }
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 8, SEEK_SET) != 0) return;
  // As the library reads a name: up to its terminator or 256 characters, whichever first.
  const auto word = [&](std::string* text) {
    text->clear();
    while (text->size() < 256) {
      const int c = std::fgetc(file);
      if (c == EOF) return false;
      if (c == 0) break;
      text->push_back(static_cast<char>(c));
    }
    return true;
  };
  const auto read = [&](unsigned char* bytes, size_t size) {
    return std::fread(bytes, 1, size, file) == size;
  };
  const auto int32At = [](const unsigned char* b) {
    return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                uint32_t{b[3]} << 24);
  };
  const bool multipart = (head[5] & 0x10) != 0;
  int parts = 0;
  // The library allocates a table of every part's chunks (and a few words a row) on opening;
  // the file holds an offset and a chunk header of at least 8 bytes for each.
  uint64_t chunks = 0;
  std::string claim;
  while (true) {  // a multi-part file's headers end with an empty one
    ExrPart part;
    part.tiled = (head[5] & 0x02) != 0 && !multipart;
    std::string name, type;
    int attributes = 0;
    while (word(&name) && !name.empty()) {
      unsigned char size[4];
      if (!word(&type) || !read(size, 4)) return;
      const int64_t bytes = int32At(size);
      if (bytes < 0 || bytes > end - std::ftell(file)) {
        throw fail("its OpenEXR attribute \"" + name + "\" claims " + std::to_string(bytes) +
                   " bytes, more than the rest of the file holds");
      }
      // The library reads these types by their own layout, whatever the size says: the next
      // attribute starts where that layout ends.
      static const std::map<std::string, long> kFixed = {{"box2i", 16},
                                                         {"box2f", 16},
                                                         {"v2i", 8},
                                                         {"v2f", 8},
                                                         {"v2d", 16},
                                                         {"v3i", 12},
                                                         {"v3f", 12},
                                                         {"v3d", 24},
                                                         {"int", 4},
                                                         {"float", 4},
                                                         {"double", 8},
                                                         {"compression", 1},
                                                         {"lineOrder", 1},
                                                         {"envmap", 1},
                                                         {"rational", 8},
                                                         {"timecode", 8},
                                                         {"keycode", 28},
                                                         {"tiledesc", 9},
                                                         {"chromaticities", 32},
                                                         {"m33f", 36},
                                                         {"m44f", 64},
                                                         {"m33d", 72},
                                                         {"m44d", 128},
                                                         {"deepImageState", 1}};
      const auto fixed = kFixed.find(type);
      if (type == "chlist") {
        std::string channel;
        while (word(&channel) && !channel.empty()) {
          unsigned char layout[16];  // type, linear, 3 reserved, x and y sampling
          if (!read(layout, 16)) return;
          const int32_t pixelType = int32At(layout);
          if (pixelType < 0 || pixelType > 2) {
            throw fail("its OpenEXR channel \"" + channel + "\" has pixel type " +
                       std::to_string(pixelType) + "; accepted: 0 (uint), 1 (half), 2 (float)");
          }
        }
      } else if (fixed != kFixed.end()) {
        unsigned char value[128];
        if (!read(value, static_cast<size_t>(fixed->second))) return;
        if (name == "dataWindow" && type == "box2i") {
          part.width = int64_t{int32At(value + 8)} - int32At(value) + 1;
          part.height = int64_t{int32At(value + 12)} - int32At(value + 4) + 1;
        } else if (name == "compression" && type == "compression") {
          part.compression = value[0];
        } else if (name == "tiles" && type == "tiledesc") {
          part.tileWidth = static_cast<uint32_t>(int32At(value));
          part.tileHeight = static_cast<uint32_t>(int32At(value + 4));
          if (parts == 0) *levelMode = value[8] & 0x0F;
        }
      } else if (type == "preview") {
        unsigned char sizes[8];
        if (!read(sizes, 8)) return;
        const auto at = [&](int i) { return static_cast<uint64_t>(uint32_t(int32At(sizes + i))); };
        const uint64_t previewBytes = at(0) * at(4) * 4;
        if (previewBytes > static_cast<uint64_t>(end - std::ftell(file))) {
          throw fail("its OpenEXR preview claims " + std::to_string(previewBytes) +
                     " bytes, more than the rest of the file holds");
        }
        if (std::fseek(file, static_cast<long>(previewBytes), SEEK_CUR) != 0) return;
      } else if (name == "type" && type == "string" && multipart && bytes <= 16) {
        std::string value(static_cast<size_t>(bytes), '\0');
        if (!read(reinterpret_cast<unsigned char*>(value.data()), value.size())) return;
        part.tiled = value == "tiledimage" || value == "deeptile";
      } else if (std::fseek(file, static_cast<long>(bytes), SEEK_CUR) != 0) {
        return;
      }
      ++attributes;
    }
    if (attributes == 0) break;
    // Tiles are decompressed one at a time, scanlines some rows at a time: what a band holds at
    // least, whether the image streams or is read whole (which the reader checks then).
    const int64_t rows = part.tiled ? 1 : RowsAtATime(part.compression);
    const std::string window = "the OpenEXR data window" +
                               (multipart ? " of part " + std::to_string(parts) : std::string()) +
                               " is " + std::to_string(part.width) + " x " +
                               std::to_string(part.height);
    if (part.width > 0 && part.height > 0) {
      if (static_cast<uint64_t>(part.width) * static_cast<uint64_t>(rows) > maxPixels) {
        throw fail(window + ", read " + std::to_string(rows) +
                   " rows at a time by its compression: more than the limit of " +
                   std::to_string(maxPixels) + " pixels; raise the limit with --max-pixels");
      }
      const auto across = [](int64_t size, int64_t unit) {
        return static_cast<uint64_t>((size + unit - 1) / unit);
      };
      chunks += part.tiled && part.tileWidth > 0 && part.tileHeight > 0
                    ? across(part.width, part.tileWidth) * across(part.height, part.tileHeight)
                    : across(part.height, rows);
      if (claim.empty()) claim = window;
    }
    ++parts;
    if (!multipart || std::feof(file)) break;
  }
  constexpr uint64_t kLeastChunkBytes = 16;
  const auto rest = static_cast<uint64_t>(std::max<long>(end - std::ftell(file), 0));
  if (chunks > rest / kLeastChunkBytes) {
    throw fail((parts > 1 ? "its OpenEXR parts' data windows make" : claim + ":") + " " +
               std::to_string(chunks) +
               " blocks of pixels, whose table and headers alone take more than the " +
               std::to_string(rest) + " bytes the rest of the file holds (truncated)");
  }
}

// Some of the library's readers (DPX, PNM) fail at a file that ends early without a word.
Failure ReadFailure(const std::string& path, const std::string& why) {
  return Failure("cannot read \"" + path +
                 "\": " + (why.empty() ? "its pixels end early or are damaged" : why));
}

// As ReadFailure, for a writer that reports a failure and says nothing of it.
Failure WriteFailure(const std::string& path, const std::string& format, const std::string& why) {
  return Failure("cannot write \"" + path + "\": " +
                 (why.empty() ? "the " + format + " writer failed and gave no reason" : why));
}

// The alpha channel as the reader marks it, or the channel named alpha where it marks none (a
// DDS's luminance and alpha) or one past the last channel (GIF).
void FindAlpha(OIIO::ImageSpec& spec) {
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) return;
  spec.alpha_channel = -1;
  for (int c = 0; c < spec.nchannels && spec.alpha_channel < 0; ++c) {
    const std::string name = Lowercase(spec.channel_name(c));
    if (name == "a" || name == "alpha") spec.alpha_channel = c;
  }
}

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

// Where a channel of the image as held comes from besides the file's channels.
constexpr int kOpaqueAlpha = -1;  // an alpha added to a file that has none
constexpr int kZero = -2;         // a colour channel the layout needs and the file lacks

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

// spec, as read, given the channels of layout; its other attributes stay.
void TakeLayout(OIIO::ImageSpec& spec, const ChannelLayout& layout) {
  spec.nchannels = layout.spec.nchannels;
  spec.channelnames = layout.spec.channelnames;
  spec.channelformats = layout.spec.channelformats;
  spec.alpha_channel = layout.spec.alpha_channel;
  if (layout.spec.find_attribute("oiio:BitsPerSample") == nullptr) {
    spec.erase_attribute("oiio:BitsPerSample");
  }
}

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

// pixels of the file's channels as stored (each in the buffer's type), as layout holds them.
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

// Standard input as a memory file, open while the reader reads it.
struct MemoryFile {
  int fd = -1;
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
};

using OpenFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The file, or bytes when given; null where it cannot be opened (the reader then says why).
OpenFile OpenBytes(const std::string& path, const std::vector<uint8_t>* bytes) {
  return OpenFile(bytes != nullptr
                      ? fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb")
                      : std::fopen(path.c_str(), "rb"),
                  &std::fclose);
}

bool IsWebpFile(std::FILE* file) {
  uint8_t head[12];
  const bool webp =
      std::fread(head, 1, sizeof head, file) == sizeof head && IsWebp(head, sizeof head);
  std::rewind(file);
  return webp;
}

// The whole of a file.
std::vector<uint8_t> Contents(std::FILE* file, const std::string& path) {
  std::vector<uint8_t> contents;
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    contents.insert(contents.end(), block, block + got);
  }
  if (std::ferror(file)) {
    throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  }
  return contents;
}

// The file's reader, set to give the stored values, never premultiplied. bytes, when given, are
// the file's contents (standard input), held in memory. An OpenEXR header is checked first,
// against maxPixels among others.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path,
                                            const std::vector<uint8_t>* bytes, MemoryFile& memory,
                                            uint64_t maxPixels, int* exrLevelMode = nullptr) {
  const auto fail = [&](const std::string& why) { return ReadFailure(path, why); };
  // The library's readers allocate whatever a PNG chunk, an OpenEXR, a DPX or a PSD header claims,
  // and its DDS reader never returns on some pixel formats.
  bool psd = false;
  if (const OpenFile file = OpenBytes(path, bytes)) {
    char head[4];
    psd = std::fread(head, 1, 4, file.get()) == 4 && std::memcmp(head, "8BPS", 4) == 0;
    std::rewind(file.get());
    CheckPngChunks(file.get(), path);
    std::rewind(file.get());
    int levelMode = 0;
    CheckExrHeaders(file.get(), path, maxPixels, &levelMode);
    if (exrLevelMode != nullptr) *exrLevelMode = levelMode;
    std::rewind(file.get());
    CheckDpxHeader(file.get(), path);
    std::rewind(file.get());
    CheckPsdSections(file.get(), path);
    std::rewind(file.get());
    CheckTiffExtents(file.get(), path);
    std::rewind(file.get());
    CheckIffTiles(file.get(), path);
    std::rewind(file.get());
    CheckDdsHeader(file.get(), path);
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the stored values, never premultiplied
  // Readers find a file's format by its contents only through a name they can open, and not
  // every reader takes bytes from memory: standard input is handed over as a memory file.
  std::string readPath = path;
  if (bytes != nullptr) {
    memory.fd = memfd_create("standard input", MFD_CLOEXEC);
    if (memory.fd < 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
    for (size_t done = 0; done < bytes->size();) {
      const ssize_t wrote = write(memory.fd, bytes->data() + done, bytes->size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
      done += static_cast<size_t>(wrote);
    }
    readPath = "/proc/self/fd/" + std::to_string(memory.fd);
  }
  // Found by its contents, a PSD with a thumbnail never opens: the library's PSD reader decodes
  // the thumbnail under the lock the library holds while it tries each format. Named, it opens.
  std::unique_ptr<OIIO::ImageInput> input;
  std::string error;
  if (psd) {
    input = OIIO::ImageInput::create("psd", false, &config);
    OIIO::ImageSpec opened;
    if (input && !input->open(readPath, opened, config)) {
      error = input->geterror();
      input.reset();
    }
  } else {
    input = OIIO::ImageInput::open(readPath, &config);
  }
  if (!input) {
    if (error.empty()) error = OIIO::geterror();
    const std::string why = OIIO::Strutil::replace(error, readPath, path, true);
    throw fail("not an image any reader takes" + (why.empty() ? std::string() : ": " + why));
  }
  return input;
}

// Some of the library's readers report a short read only in a message beside a read that
// succeeds (libtiff's strips, IFF and JPEG data that end early: the rows come back blank), so a
// read is good only without one. What opening or seeking left behind is not the read's.
template <class Read>
void CheckedRead(OIIO::ImageInput& input, const std::string& path, const MemoryFile& memory,
                 const Read& read) {
  input.geterror();
  const bool done = read();
  std::string why = input.geterror();
  if (done && why.empty()) return;
  why = why.substr(0, why.find('\n'));  // the first of what may be a message a row
  if (memory.fd >= 0) {
    why = OIIO::Strutil::replace(why, "/proc/self/fd/" + std::to_string(memory.fd), path, true);
  }
  throw ReadFailure(path, why.empty() ? "its pixels end early or are damaged" : why);
}

Failure TooLarge(const std::string& path, int width, int height, uint64_t maxPixels) {
  return ReadFailure(path, std::to_string(width) + " x " + std::to_string(height) +
                               " is more than the limit of " + std::to_string(maxPixels) +
                               " pixels; raise the limit with --max-pixels");
}

// What a MIP-mapped first subimage needs, from the headers: no other subimage (the texture maker
// writes one), and where outFormat holds MIP levels, levels the library can make again, all of
// them within maxPixels (the texture maker holds them at once). input is left at its first.
void CheckMipLevels(const std::string& path, const MipLevels& levels, OIIO::ImageInput& input,
                    const std::string& outFormat, uint64_t maxPixels) {
  const bool others = input.seek_subimage(1, 0);
  input.seek_subimage(0, 0);
  const std::string unmip = "oiiotool -a IN --unmip -o FILE keeps the top levels";
  if (others) {
    throw ReadFailure(path,
                      "its first subimage is MIP-mapped and it has others, and the library's "
                      "texture maker, which makes the levels again, writes one subimage; "
                      "accepted: MIP levels in a file of one subimage, or none (" +
                          unmip + ")");
  }
  if (outFormat.empty() || !HoldsMipLevels(outFormat)) return;
  if (!levels.unmakeable.empty()) {
    throw ReadFailure(path,
                      "it is MIP-mapped, and its levels cannot be made again from the "
                      "rendered top: " +
                          levels.unmakeable +
                          "; accepted: an OUT of one level (.png, .dpx, ...), which gets "
                          "the top alone, or a file of one level (" +
                          unmip + ")");
  }
  if (levels.pixels > maxPixels) {
    throw ReadFailure(path, "its " + std::to_string(levels.levels) + " MIP levels together are " +
                                std::to_string(levels.pixels) + " pixels, more than the limit of " +
                                std::to_string(maxPixels) +
                                " pixels; raise the limit with --max-pixels");
  }
}

// How the first subimage of a file goes through: read whole, or streamed in bands of whole
// units of unitRows rows (a strip, a row of tiles, a row), the least a band holds.
struct BandPlan {
  bool streams = false;
  int64_t unitRows = 0;
  std::string unit;  // "a row", for messages
  // A DPX cut short (DpxCutShort), refused before the writer sizes its tables by the header.
  std::optional<Failure> cutShort;
};

// A DPX whose first element's rows end past the end of its file: the library's reader gives
// zeros for what is missing, whole and in bands alike. file is left at its start.
std::optional<Failure> DpxCutShort(const std::string& path, std::FILE* file,
                                   const OIIO::ImageSpec& spec) {
  const std::optional<DpxLayout> layout = ReadDpxLayout(file);
  if (!layout || std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(std::max<long>(std::ftell(file), 0));
  std::rewind(file);
  const uint64_t end = DpxElementEnd(*layout);
  if (end <= size) return std::nullopt;
  return ReadFailure(path, "its header lays out " + std::to_string(spec.width) + " x " +
                               std::to_string(spec.height) + " pixels in at least " +
                               std::to_string(end) + " bytes, and the file holds " +
                               std::to_string(size) + " (truncated)");
}

// Rows the reader of spec's file decodes at once where it reads a band without the rest of the
// image, 0 where it holds the whole image whatever is asked of it (and so --max-pixels weighs the
// whole). OpenEXR's scanline blocks are checked with its headers.
int64_t ReaderUnitRows(const std::string& formatName, const OIIO::ImageSpec& spec,
                       std::FILE* file) {
  if (formatName == "tiff" || formatName == "openexr") {
    if (spec.tile_width > 0) return std::max(spec.tile_height, 1);
    if (formatName == "openexr") return 1;
    return std::clamp(spec.get_int_attribute("tiff:RowsPerStrip", 1), 1, std::max(spec.height, 1));
  }
  if (formatName == "dpx") return 1;
  if (formatName == "png") {  // an interlaced PNG is read whole (its header's last byte says)
    uint8_t head[29];
    const bool read = file != nullptr && std::fread(head, 1, sizeof head, file) == sizeof head;
    if (file != nullptr) std::rewind(file);
    return read && head[28] == 0 ? 1 : 0;
  }
  return 0;
}

// Files of at least job.streamFromPixels stream where they can (one subimage and level, from a
// file, not WebP either way), and so do files whose reader reads in bands that --max-pixels would
// refuse whole: the limit weighs what is held at once. input is left at its first subimage.
BandPlan PlanBands(const ImageJob& job, OIIO::ImageInput& input, bool webp) {
  BandPlan plan;
  const OIIO::ImageSpec spec = input.spec();
  const std::string formatName = input.format_name();
  if (job.bytes != nullptr || job.decoded != nullptr || job.format == "webp" || webp ||
      spec.width <= 0 || spec.height <= 0 || spec.depth > 1 || spec.deep ||
      !Supported(spec.format) || InBufferType(spec).format != spec.format) {
    return plan;  // (32-bit integers beside other types are read whole, and converted here)
  }
  const bool one = !input.seek_subimage(1, 0) && !input.seek_subimage(0, 1);
  if (!input.seek_subimage(0, 0) || !one) return plan;
  // The DPX reader finds rows after the first as if they had no end-of-line padding; it reads
  // the whole image right.
  if (formatName == "dpx" && spec.get_int_attribute("dpx:EndOfLinePadding", 0) > 0) return plan;
  const uint64_t pixels = static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
  const OpenFile file = OpenBytes(job.in, nullptr);
  plan.unitRows = ReaderUnitRows(formatName, spec, file.get());
  if (formatName == "dpx" && file) plan.cutShort = DpxCutShort(job.in, file.get(), spec);
  plan.streams = pixels >= job.streamFromPixels || (plan.unitRows > 0 && pixels > job.maxPixels);
  plan.unit = plan.unitRows <= 1 ? "a row" : spec.tile_width > 0 ? "a row of tiles" : "a strip";
  return plan;
}

// Why a streamed image is refused: its least band holds more than maxPixels, or its reader holds
// the whole image and that is more; nothing when it is not.
std::optional<Failure> BandRefusal(const std::string& path, const OIIO::ImageSpec& spec,
                                   const BandPlan& plan, uint64_t maxPixels) {
  const auto width = static_cast<uint64_t>(spec.width);
  if (plan.unitRows == 0 && width * static_cast<uint64_t>(spec.height) > maxPixels) {
    return TooLarge(path, spec.width, spec.height, maxPixels);
  }
  const auto rows = static_cast<uint64_t>(plan.unitRows);
  if (width * rows > maxPixels) {
    return ReadFailure(path, BandOverLimit(plan.unit, width, rows, maxPixels));
  }
  return plan.cutShort;
}

// The layout of a 10-bit DPX whose rows the library's reader misreads (see tools/dpx_rows.h),
// for its rows to be decoded again from the file; nothing for every other file. One we cannot
// decode is refused rather than read with wrong values.
std::optional<DpxLayout> DpxRowsToDecode(const std::string& path, std::FILE* file,
                                         const std::string& formatName,
                                         const OIIO::ImageSpec& spec) {
  if (formatName != "dpx" || file == nullptr || spec.format != TypeDesc::UINT16 ||
      spec.get_int_attribute("oiio:BitsPerSample") != 10) {
    return std::nullopt;
  }
  std::optional<DpxLayout> layout = ReadDpxLayout(file);
  if (layout && !DpxReaderMisreads(*layout, spec.nchannels)) return std::nullopt;
  std::string why = layout ? DpxRowsUndecoded(*layout, spec.nchannels) : "of an unreadable header";
  if (why.empty() && (layout->width != static_cast<uint32_t>(spec.width) ||
                      layout->height != static_cast<uint32_t>(spec.height))) {
    why = "of a size other than the reader's";
  }
  if (why.empty()) return layout;
  throw ReadFailure(path,
                    "its 10-bit rows end in a partly filled word, which the image library "
                    "reads wrong, and it is " +
                        why +
                        "; accepted there: filled 10-bit RGB, RGBA or one-channel DPX, one "
                        "image element, not run-length encoded (8, 12 and 16-bit DPX and widths "
                        "whose rows fill their last word are read as they are)");
}

// What the effect needs of the first subimage. sized checks its size.
void CheckFirstImage(const std::string& path, const OIIO::ImageSpec& spec, uint64_t maxPixels,
                     const SizeCheck& sized) {
  if (spec.depth > 1) throw TooLarge(path, spec.width, spec.height, maxPixels);
  sized(spec.width, spec.height);
  if (spec.deep) throw ReadFailure(path, "deep (several samples a pixel) images are not supported");
  if (!Supported(spec.format)) {
    throw ReadFailure(path, "its channels are " + std::string(spec.format.c_str()) +
                                "; accepted: unsigned 8, 16 or 32-bit integers, half, float or "
                                "double");
  }
}

// count rows of the first image from firstRow on, in place, laid out as FileImage's pixels.
void ApplyToRows(const NoiseSettings& settings, const OIIO::ImageSpec& spec,
                 AlphaConvention convention, std::byte* rows, int32_t count, int32_t firstRow,
                 ParallelRenderer* bands) {
  switch (PlanFrame(settings)) {
    case FramePlan::CopyInput:
    case FramePlan::LeaveOutput:
      return;
    case FramePlan::FillOutput:
      std::fill(rows, rows + spec.scanline_bytes() * static_cast<size_t>(count), std::byte{0});
      return;
    case FramePlan::Render:
      break;
  }
  if (spec.format == TypeDesc::UINT8 && spec.nchannels == 4 && spec.alpha_channel == 3 &&
      convention == AlphaConvention::Straight) {
    const Image frame{reinterpret_cast<uint8_t*>(rows), 4 * spec.width, spec.width, count};
    ApplyInPlace(settings, AlphaPosition::Last, frame, bands, firstRow);
    return;
  }
  const auto apply = [&](const auto& rule) {
    ApplyDeep(settings, rule, spec, convention, rows, count, firstRow, bands);
  };
  const TypeDesc alphaType = spec.channelformat(spec.alpha_channel);
  if (spec.format == TypeDesc::UINT8) {
    apply(AlphaRule<uint8_t>{});
  } else if (spec.format == TypeDesc::UINT16) {
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", 16);
    apply(AlphaRule<uint16_t>{bits > 0 && bits < 16 ? bits : 16});
  } else if (spec.format == TypeDesc::UINT32) {
    apply(AlphaRule<uint32_t>{});
  } else if (spec.format == TypeDesc::HALF) {
    apply(AlphaRule<Half>{});
  } else if (spec.format == TypeDesc::DOUBLE) {
    apply(AlphaRule<double>{alphaType});
  } else {
    apply(AlphaRule<float>{alphaType == TypeDesc::HALF});
  }
}

// Every subimage is written so that each value reads back as stored. A format of one type a
// subimage (all but OpenEXR) takes half beside float as float, which holds every half exactly;
// 32-bit integers beside other types would read back as fractions, so they are refused. A type the
// format lacks is widened to the nearest that holds every value: 8-bit integers to half and 16-bit
// to float in OpenEXR (half would round 16-bit values), half to float in TIFF (as the library's
// writer does, since few readers take half TIFFs) and in RLA (whose writer stores half's bits as
// 16-bit integers), 32-bit integers to double in DPX. Where none does (double in OpenEXR, either
// in the 8 and 16-bit formats), TypeUnknown: refused. Half and float go to the deepest integers a
// writer of integers holds, 16 bits in JPEG 2000, SGI and IFF (their writers chose 8, or JPEG
// 2000's a TIFF's depth of 32 bits that it cannot read back); other types are left to the writer.
TypeDesc Widened(const std::string& format, TypeDesc type) {
  if (type == TypeDesc::UINT32) {
    // RLA's writer keeps them as it keeps 16 bits; its double files do not read back.
    if (format == "tiff" || format == "openexr" || format == "rla") return type;
    return format == "dpx" ? TypeDesc::DOUBLE : TypeDesc::UNKNOWN;
  }
  if (type == TypeDesc::DOUBLE) {
    return format == "tiff" || format == "dpx" ? type : TypeDesc::UNKNOWN;
  }
  if (format == "openexr" && (type == TypeDesc::UINT8 || type == TypeDesc::INT8)) {
    return TypeDesc::HALF;
  }
  if (format == "openexr" && (type == TypeDesc::UINT16 || type == TypeDesc::INT16)) {
    return TypeDesc::FLOAT;
  }
  if ((format == "tiff" || format == "rla") && type == TypeDesc::HALF) return TypeDesc::FLOAT;
  if ((format == "jpeg2000" || format == "sgi" || format == "iff") &&
      (type == TypeDesc::HALF || type == TypeDesc::FLOAT)) {
    return TypeDesc::UINT16;
  }
  return type;
}

// spec's subimage as format holds it (see Widened); Failure, naming what holds it, where it
// cannot. Called on the headers before any pixel is read, and again to write.
OIIO::ImageSpec Fitted(OIIO::ImageSpec spec, const std::string& format, size_t subimage,
                       const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot write \"" + path + "\": " +
                   (subimage == 0 ? std::string("its channels are ")
                                  : "subimage " + std::to_string(subimage) + " has channels of ") +
                   why);
  };
  if (!spec.channelformats.empty() && format != "openexr") {
    TypeDesc common = spec.channelformat(0);
    for (int c = 1; c < spec.nchannels; ++c) {
      const TypeDesc type = spec.channelformat(c);
      const auto floating = [](TypeDesc t) { return t == TypeDesc::HALF || t == TypeDesc::FLOAT; };
      if (type != common && (!floating(type) || !floating(common))) {
        throw fail(std::string(spec.channelformat(0).c_str()) + " and " + type.c_str() + ", and " +
                   format +
                   " holds one type a subimage, in which these would not read back as "
                   "stored; accepted for such files: .exr");
      }
      if (type != common) common = TypeDesc::FLOAT;
    }
    spec.format = common;
    spec.channelformats.clear();
  }
  const auto held = [&](TypeDesc type) {
    const TypeDesc widened = Widened(format, type);
    if (widened != TypeDesc::UNKNOWN) return widened;
    const bool integers = type == TypeDesc::UINT32;
    throw fail(std::string(integers ? "32-bit unsigned integers" : "double") + ", and " + format +
               " has no type that holds every value of them; accepted for such files: " +
               (integers ? ".tif, .exr, .rla, or as double .dpx"
                         : ".tif, .dpx (oiiotool IN -d float -o FILE.exr makes a float "
                           "copy)"));
  };
  if (spec.channelformats.empty()) {
    const TypeDesc type = held(spec.format);
    // A depth the writer would take from the input's (DPX) is the new type's own.
    if (type != spec.format) spec.erase_attribute("oiio:BitsPerSample");
    spec.format = type;
  } else {
    for (TypeDesc& type : spec.channelformats) type = held(type);
    // The pixels' own type (double beside 32-bit integers) is no channel's: the library's name.
    if (spec.format == TypeDesc::DOUBLE) spec.format = TypeDesc::FLOAT;
  }
  return spec;
}

// Native pixels laid out by from's channel types, in to's.
std::vector<std::byte> Converted(const std::vector<std::byte>& pixels, const OIIO::ImageSpec& from,
                                 const OIIO::ImageSpec& to) {
  const auto fromPixel = static_cast<OIIO::stride_t>(from.pixel_bytes(true));
  const auto toPixel = static_cast<OIIO::stride_t>(to.pixel_bytes(true));
  const int height = from.height * std::max(from.depth, 1);
  std::vector<std::byte> out(static_cast<size_t>(toPixel) * static_cast<size_t>(from.width) *
                             static_cast<size_t>(height));
  size_t fromAt = 0, toAt = 0;
  for (int c = 0; c < from.nchannels; ++c) {
    OIIO::convert_image(1, from.width, height, 1, pixels.data() + fromAt, from.channelformat(c),
                        fromPixel, fromPixel * from.width, OIIO::AutoStride, out.data() + toAt,
                        to.channelformat(c), toPixel, toPixel * from.width, OIIO::AutoStride);
    fromAt += from.channelformat(c).size();
    toAt += to.channelformat(c).size();
  }
  return out;
}

// UsageError where compression, as given, would not keep the values of spec (as Fitted gives it):
// run-length coding 16 bits, the library's IFF writer puts the alpha's low-byte plane where its
// high one belongs and back (the colour's high planes come first, as the reader takes them all;
// a file's bytes show it), so every alpha whose two bytes differ reads back swapped. Uncompressed,
// every value is right.
void CheckCompressionHolds(const std::string& format, const OIIO::ImageSpec& spec,
                           const std::string& compression) {
  if (format == "iff" && spec.format == TypeDesc::UINT16 && Lowercase(compression) == "rle") {
    throw UsageError(
        "--compression: \"" + compression +
        "\" is not a compression 16-bit IFF files keep their values in (the image library's "
        "writer stores the alpha's two bytes in each other's place); accepted for this image: "
        "none, the default at 16 bits (rle for 8-bit IFF files)");
  }
}

// Whether the file the writer opened as written keeps some of its values only approximately:
// OpenEXR's DWA and B44 compressions of half or float channels, PXR24 of float ones; TIFF's JPEG.
bool LossyCompression(const std::string& format, const OIIO::ImageSpec& written) {
  std::string name = Lowercase(written.get_string_attribute("compression"));
  name = name.substr(0, name.find(':'));
  if (format == "tiff") return name == "jpeg" || name == "ojpeg";
  if (format != "openexr") return false;
  bool half = false, single = false;
  for (int c = 0; c < written.nchannels; ++c) {
    half = half || written.channelformat(c) == TypeDesc::HALF;
    single = single || written.channelformat(c) == TypeDesc::FLOAT;
  }
  if (name == "dwaa" || name == "dwab") return half || single;
  if (name == "b44" || name == "b44a") return half;
  return name == "pxr24" && single;
}

// spec's compression as OUT is written: the one given, or the input's where it keeps every value
// of spec's channel types (an input's lossy one, kept unasked, would change the colour the effect
// keeps), else the writer's own default; uncompressed for 16-bit IFF (see CheckCompressionHolds).
void SettleCompression(OIIO::ImageSpec& spec, const std::string& format,
                       const std::string& compression) {
  CheckCompressionHolds(format, spec, compression);
  if (compression.empty() && LossyCompression(format, spec)) spec.erase_attribute("compression");
  if (format == "iff" && spec.format == TypeDesc::UINT16) spec.attribute("compression", "none");
}

// How OUT is written: the spec its writer opens, and whether the pixels change convention on the
// way (in float, as any compositing tool does between such files).
struct WriterPlan {
  OIIO::ImageSpec spec;        // its types as OUT holds them (see Fitted)
  OIIO::ImageSpec conversion;  // the pixels' own, in their type, for the conversion
  bool convert = false;
  bool associatedOut = false;
};

WriterPlan PlanWriter(const std::string& path, const std::string& format,
                      const OIIO::ImageOutput& output, const OIIO::ImageSpec& imageSpec,
                      const std::string& formatName, AlphaConvention convention,
                      bool conventionGiven, const std::string& compression) {
  WriterPlan plan;
  plan.spec = imageSpec;
  OIIO::ImageSpec& spec = plan.spec;
  // A writer without tiles, told the input's tile size, takes the pixels as tiles and writes
  // none of them (JPEG 2000's crashes): it gets scanlines.
  // TIFF's tiles are multiples of 16; an IFF reader gives its whole image as one tile of any size.
  if (output.supports("tiles") == 0 ||
      (format == "tiff" && (spec.tile_width % 16 != 0 || spec.tile_height % 16 != 0))) {
    spec.tile_width = spec.tile_height = 0;
    spec.tile_depth = 1;
  }
  // A writer that stores no origin (or no negative one) gets the data window at 0,0: told the
  // input's, JPEG 2000's overruns its buffers, SGI's and ICO's misplace the rows and BMP's refuses
  // at the write. IFF's says it stores one, and its rows read back misplaced too.
  const bool negative = spec.x < 0 || spec.y < 0;
  if ((spec.x != 0 || spec.y != 0) && (output.supports("origin") == 0 || format == "iff" ||
                                       (negative && output.supports("negativeorigin") == 0))) {
    if (output.supports("displaywindow") != 0) {
      spec.full_x -= spec.x;
      spec.full_y -= spec.y;
    } else {
      spec.full_x = spec.full_y = 0;
      spec.full_width = spec.width;
      spec.full_height = spec.height;
    }
    spec.x = spec.y = 0;
  }
  // The input's row and image padding describe its own layout: the writer, told them, writes
  // them into the header and stores its rows without them.
  spec.erase_attribute("dpx:EndOfLinePadding");
  spec.erase_attribute("dpx:EndOfImagePadding");
  if (format != formatName) spec.erase_attribute("compression");
  if (!compression.empty()) spec.attribute("compression", compression);
  PrepareMetadata(spec, format);
  if (format == "png") {
    if (spec.find_attribute("compression") == nullptr) spec.attribute("compression", "zip:1");
    // The reader names a gamma by its value rounded ("Gamma1.5" for 1.52), and the writer takes
    // the gamma from the name; this name makes it take the exact value.
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    if (space.starts_with("Gamma") && spec.find_attribute("oiio:Gamma") != nullptr) {
      spec.attribute("oiio:ColorSpace", "GammaCorrected");
    }
  }
  plan.associatedOut = AssociatedOut(format, formatName, convention, conventionGiven);
  plan.convert = (convention == AlphaConvention::Associated) != plan.associatedOut;
  plan.conversion = spec;
  plan.conversion.channelformats.clear();
  // TIFF marks the convention by this; the other writers but OpenEXR's divide by alpha without
  // it, which colour already straight, or kept associated, must not get.
  if (format == "openexr" || (format == "tiff" && plan.associatedOut)) {
    spec.erase_attribute("oiio:UnassociatedAlpha");
  } else {
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  spec = Fitted(spec, format, 0, path);
  SettleCompression(spec, format, compression);
  return plan;
}

// count rows of pixels in the writer's convention and, where the library would round them on the
// way (see ToDouble), in OUT's own types (in their own, held, where held is set): rows
// themselves, or converted into converted or exact; with the type to hand the writer them in.
struct WriterRows {
  const void* data;
  TypeDesc format;
};

template <class Fail>
WriterRows InWriterConvention(const WriterPlan& plan, std::byte* rows, int32_t count,
                              OIIO::ImageBuf& converted, std::vector<std::byte>& exact,
                              const Fail& fail, bool held = false) {
  const TypeDesc buffer = plan.conversion.format;
  if (ConvertedHere(buffer)) {
    if (!plan.convert &&
        (held || (plan.spec.channelformats.empty() && plan.spec.format == buffer))) {
      return {rows, buffer};
    }
    const Premult premult = !plan.convert        ? Premult::None
                            : plan.associatedOut ? Premult::Multiply
                                                 : Premult::Divide;
    exact =
        ExactlyConverted(rows, static_cast<size_t>(plan.spec.width) * static_cast<size_t>(count),
                         plan.conversion, held ? plan.conversion : plan.spec, premult);
    return {exact.data(), held ? buffer : OIIO::TypeUnknown};
  }
  if (!plan.convert) return {rows, buffer};
  OIIO::ImageSpec spec = plan.conversion;
  spec.height = count;
  const OIIO::ImageBuf source(spec, rows);
  const bool done = plan.associatedOut ? OIIO::ImageBufAlgo::premult(converted, source)
                                       : OIIO::ImageBufAlgo::unpremult(converted, source);
  if (!done) throw fail(converted.geterror());
  return {converted.localpixels(), buffer};
}

// The DPX writer stores the name it was opened with in the file's header (100 bytes from byte 36):
// here the temporary's, a hidden name with its folder. The header gets OUT as given instead, as
// when a file is written in place.
template <class Fail>
void StoreDpxFileName(const std::string& written, const std::string& name, const Fail& fail) {
  std::array<char, 100> field{};
  std::memcpy(field.data(), name.data(), std::min(name.size(), field.size() - 1));
  std::FILE* file = std::fopen(written.c_str(), "r+b");
  const bool done = file != nullptr && std::fseek(file, 36, SEEK_SET) == 0 &&
                    std::fwrite(field.data(), 1, field.size(), file) == field.size();
  const int error = errno;
  if ((file != nullptr && std::fclose(file) != 0) || !done) throw fail(std::strerror(error));
}

// A reader of the file written must find its channels and the alpha where they were written:
// a writer may store an alpha unmarked, as one more colour channel or ink.
template <class Fail>
void CheckAlphaMarked(const OIIO::ImageSpec& read, const std::string& format,
                      const OIIO::ImageSpec& spec, const Fail& fail) {
  OIIO::ImageSpec found = read;
  FindAlpha(found);
  if (found.nchannels == spec.nchannels && found.alpha_channel == spec.alpha_channel) return;
  // OpenEXR stores channels by name and its reader puts R, G, B and A first: an alpha added
  // after a depth or id channel reads back before it, under its own name.
  if (format == "openexr" && found.nchannels == spec.nchannels && found.alpha_channel >= 0 &&
      spec.alpha_channel >= 0 &&
      found.channel_name(found.alpha_channel) == spec.channel_name(spec.alpha_channel)) {
    return;
  }
  const auto channels = [](const OIIO::ImageSpec& s) {
    std::string names;
    for (int c = 0; c < s.nchannels; ++c) {
      names += (c == 0 ? "" : ", ") + std::string(s.channel_name(c));
    }
    return names + (s.alpha_channel >= 0
                        ? " (alpha " + std::string(s.channel_name(s.alpha_channel)) + ")"
                        : " (no alpha)");
  };
  throw fail("the " + format + " writer made a file that reads back as " + channels(found) +
             ", not as the " + channels(spec) + " written");
}

// The DPX layouts whose rows the tool stores itself, as the spec the writer is given names them
// (the header it then writes is checked again): 8, 10 filled, 16 bits, 32-bit float; RGB, RGBA or
// one channel. The library packs one channel of 10 bits, and its big-endian floats are not the
// values: those files stay its own.
bool DpxRowsWritable(const OIIO::ImageSpec& spec) {
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  const bool big = Lowercase(spec.get_string_attribute("oiio:Endian")) == "big";
  const bool depth = spec.format == TypeDesc::UINT8 ? bits == 0 || bits == 8
                     : spec.format == TypeDesc::UINT16
                         ? bits == 0 || bits == 16 || (bits == 10 && spec.nchannels > 1)
                     : spec.format == TypeDesc::FLOAT ? (bits == 0 || bits == 32) && !big
                                                      : false;
  const std::string descriptor = spec.get_string_attribute("dpx:ImageDescriptor");
  const int channels = descriptor == "RGBA" ? 4 : descriptor == "RGB" ? 3 : 1;
  const bool named = descriptor.empty() || descriptor == "RGBA" || descriptor == "RGB" ||
                     descriptor == "Luma" || descriptor == "Alpha" || descriptor == "Red" ||
                     descriptor == "Green" || descriptor == "Blue";
  return depth && spec.channelformats.empty() &&
         spec.get_string_attribute("dpx:Packing") != "Packed" &&
         (spec.nchannels == 1 || spec.nchannels == 3 || spec.nchannels == 4) &&
         (descriptor.empty() ? true : named && channels == spec.nchannels);
}

// DPX rows stored by the tool as they come: the library's DPX writer holds the whole image until
// it closes (a 16384 x 8192 16-bit frame took 1.3 GB to .dpx, 0.27 GB to .tif). The header is the
// library's, written for one row and then given the image's height and file size.
class DpxRows {
 public:
  // Null, having written nothing that stays, where the library's header is for a layout the tool
  // does not store: the library's writer then writes the image.
  template <class Fail>
  static std::unique_ptr<DpxRows> Open(const std::string& path, const OIIO::ImageSpec& spec,
                                       OIIO::ImageOutput& output, const Fail& fail) {
    if (!DpxRowsWritable(spec)) return nullptr;
    OIIO::ImageSpec one = spec;
    one.height = 1;
    const std::vector<std::byte> row(one.scanline_bytes());
    if (!output.open(path, one) || !output.write_image(spec.format, row.data()) ||
        !output.close()) {
      throw fail(output.geterror());
    }
    auto rows = std::unique_ptr<DpxRows>(new DpxRows(std::fopen(path.c_str(), "r+b")));
    if (rows->file_ == nullptr) throw fail(std::strerror(errno));
    const std::optional<DpxLayout> layout = ReadDpxLayout(rows->file_.get());
    if (!layout || !DpxRowsUnencoded(*layout, spec.nchannels).empty() || layout->height != 1 ||
        layout->width != static_cast<uint32_t>(spec.width)) {
      return nullptr;
    }
    const uint64_t rowBytes = DpxRowBytes(*layout, spec.nchannels);
    if (std::fseek(rows->file_.get(), 0, SEEK_END) != 0 ||
        static_cast<uint64_t>(std::ftell(rows->file_.get())) != layout->dataOffset + rowBytes) {
      return nullptr;
    }
    rows->layout_ = *layout;
    rows->channels_ = spec.nchannels;
    rows->row_.resize(rowBytes);
    rows->sampleBytes_ = spec.format.size();
    const uint64_t size = layout->dataOffset + rowBytes * static_cast<uint64_t>(spec.height);
    if (size > 0xFFFFFFFFu)
      throw fail("a DPX file holds at most 4 GiB; this image takes " + std::to_string(size) +
                 " bytes");
    if (!rows->Put(16, static_cast<uint32_t>(size)) ||
        !rows->Put(776, static_cast<uint32_t>(spec.height)) ||
        std::fseek(rows->file_.get(), static_cast<long>(layout->dataOffset), SEEK_SET) != 0) {
      throw fail(std::strerror(errno));
    }
    return rows;
  }

  // The next count rows, in the spec's type; false with errno set where they cannot be written.
  bool Write(const void* rows, int32_t count) {
    const auto* at = static_cast<const std::byte*>(rows);
    const size_t rowSamples = size_t{layout_.width} * static_cast<size_t>(channels_);
    for (int32_t r = 0; r < count; ++r, at += rowSamples * sampleBytes_) {
      EncodeDpxRows(layout_, channels_, at, 1, row_.data());
      if (std::fwrite(row_.data(), 1, row_.size(), file_.get()) != row_.size()) return false;
    }
    return true;
  }

  bool Close() {
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed) errno = error;
    return flushed && closed;
  }

 private:
  explicit DpxRows(std::FILE* file) : file_(file, &std::fclose) {}

  bool Put(long at, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
      bytes[layout_.bigEndian ? 3 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return std::fseek(file_.get(), at, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file_.get()) == 4;
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  DpxLayout layout_;
  int channels_ = 0;
  size_t sampleBytes_ = 1;
  std::vector<uint8_t> row_;
};

// The XMP packet the library's TIFF writer does not store, into the file it wrote.
template <class Fail>
void StoreXmp(const std::string& written, const std::string& format, const OIIO::ImageSpec& spec,
              const Fail& fail) {
  if (format != "tiff") return;
  if (const std::string why = StoreTiffXmp(written, spec); !why.empty()) throw fail(why);
}

// A PNG cut short lacks its end chunk; the library's reader would print libpng's complaint about
// it on standard error before failing.
bool EndsAsPng(const std::string& path) {
  static constexpr uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t tail[12] = {};
  const OpenFile file = OpenBytes(path, nullptr);
  return file && std::fseek(file.get(), -12, SEEK_END) == 0 &&
         std::fread(tail, 1, sizeof tail, file.get()) == sizeof tail &&
         std::memcmp(tail, kEnd, sizeof tail) == 0;
}

// What most likely made a file come out wrong where its writer said nothing: a full file system
// or the file-size limit, when either was reached.
std::string LikelyCause(const std::string& path) {
  struct stat file;
  rlimit limit;
  if (stat(path.c_str(), &file) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(file.st_size) + (rlim_t{64} << 10) >= limit.rlim_cur) {
    return "; it reached the file-size limit of " + std::to_string(limit.rlim_cur) +
           " bytes (ulimit -f)";
  }
  struct statvfs space;
  if (statvfs(FolderOf(path).c_str(), &space) == 0 && space.f_bavail == 0) {
    return "; the file system holding it is full";
  }
  return {};
}

// The BMP writer stores 32-bit pixels under the 40-byte info header, which has no alpha mask:
// readers that go by the header (Pillow, for one) take such a file as RGB and drop the alpha. The
// header is made a version 4 one (108 bytes) naming the four masks, the pixels moved on a chunk at
// a time so a large file is never held.
template <class Fail>
void StoreBmpAlphaMask(const std::string& written, const Fail& fail) {
  constexpr uint32_t kInfo = 40, kV4 = 108, kGrowth = kV4 - kInfo, kFileHeader = 14;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(written.c_str(), "r+b"),
                                                       &std::fclose);
  std::array<uint8_t, kFileHeader + kV4> head{};
  if (!file || std::fread(head.data(), 1, kFileHeader + kInfo, file.get()) != kFileHeader + kInfo) {
    throw fail(std::strerror(errno));
  }
  const uint32_t offset = LittleEndian32(&head[10]);
  const bool plain = head[0] == 'B' && head[1] == 'M' && LittleEndian32(&head[14]) == kInfo &&
                     (head[28] | head[29] << 8) == 32 && LittleEndian32(&head[30]) == 0 &&
                     offset == kFileHeader + kInfo;
  if (!plain) return;  // another layout of the writer's: it names its own masks, or has none
  if (std::fseek(file.get(), 0, SEEK_END) != 0) throw fail(std::strerror(errno));
  const long end = std::ftell(file.get());
  if (end < static_cast<long>(offset))
    throw fail("the bmp writer made a file shorter than its header");
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (long to = end; to > static_cast<long>(offset);) {
    const long from = std::max(static_cast<long>(offset), to - static_cast<long>(chunk.size()));
    const auto count = static_cast<size_t>(to - from);
    if (std::fseek(file.get(), from, SEEK_SET) != 0 ||
        std::fread(chunk.data(), 1, count, file.get()) != count ||
        std::fseek(file.get(), from + static_cast<long>(kGrowth), SEEK_SET) != 0 ||
        std::fwrite(chunk.data(), 1, count, file.get()) != count) {
      throw fail(std::strerror(errno) + LikelyCause(written));
    }
    to = from;
  }
  StoreLittleEndian32(&head[2], static_cast<uint32_t>(end) + kGrowth);
  StoreLittleEndian32(&head[10], offset + kGrowth);
  StoreLittleEndian32(&head[14], kV4);
  StoreLittleEndian32(&head[30], 3);  // BI_BITFIELDS: the masks below
  const uint32_t masks[] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  for (int i = 0; i < 4; ++i)
    StoreLittleEndian32(&head[kFileHeader + 40 + 4 * static_cast<size_t>(i)], masks[i]);
  std::memcpy(&head[kFileHeader + 56], "BGRs", 4);  // sRGB, stored backwards as the format has it
  if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(head.data(), 1, head.size(), file.get()) != head.size() ||
      std::fflush(file.get()) != 0) {
    throw fail(std::strerror(errno) + LikelyCause(written));
  }
  if (std::fclose(file.release()) != 0) throw fail(std::strerror(errno) + LikelyCause(written));
}

// What the writer said about the file at written, OUT's name in place of the temporary's: its
// first line (a writer that went on after failed writes has one for each), then besides, then the
// likely cause.
std::string WriterComplaint(OIIO::ImageOutput& output, const std::string& written,
                            const std::string& out, const std::string& besides = {}) {
  std::string said = OIIO::Strutil::replace(output.geterror(), written, out, true);
  said = said.substr(0, said.find('\n'));
  while (!said.empty() && (said.back() == ' ' || said.back() == '.')) said.pop_back();
  if (said.empty())
    said = std::string("the ") + output.format_name() + " writer failed unexplained";
  return said + besides + LikelyCause(written);
}

// Some writers report a failed encode and still close successfully (JPEG 2000 on an image of
// fewer than 32 rows leaves a header and no pixels), others report success for a file a full disk
// cut short or left with holes (PNG at 16 bits, SGI, TGA, BMP), and the RLA writer stores the last
// pixel of some rows wrong: the file written must read back as the pixels handed to the writer.
// The alpha is then found where it was put (CheckAlphaMarked).
template <class Fail>
void CheckReadsBack(const std::string& path, const std::string& out, const std::string& format,
                    const OIIO::ImageSpec& spec, OIIO::ImageOutput& output,
                    const WrittenPixels& written, const Fail& fail) {
  std::string difference;
  if (format == "png" && !EndsAsPng(path)) {
    difference = "it ends early";
  } else {
    difference = written.Difference(path);
    OIIO::geterror();
  }
  if (difference.empty()) {
    const auto reader = OIIO::ImageInput::open(path);
    if (reader) CheckAlphaMarked(reader->spec(), format, spec, fail);
    OIIO::geterror();
    return;
  }
  const std::string wrong = "the " + format +
                            " writer made a file that does not read back as the image written (" +
                            difference + ")";
  // What the writer said comes first (a failed write, as a rule), whether or not it caused this.
  if (output.has_error()) throw fail(WriterComplaint(output, path, out, "; " + wrong));
  throw fail(wrong + (format == "rla"
                          ? "; the image library's RLA writer stores the last pixel of some "
                            "rows wrong at 8 and 16 bits (float RLA, or another format such "
                            "as .tif, keeps every value)"
                          : LikelyCause(path)));
}

// The layout of the rows handed to the writer in format (TypeUnknown: in OUT's own types).
OIIO::ImageSpec Handed(const WriterPlan& plan, TypeDesc format) {
  if (format == TypeDesc::UNKNOWN) return plan.spec;
  OIIO::ImageSpec spec = plan.conversion;
  spec.format = format;
  spec.channelformats.clear();
  return spec;
}

// The bands to check a written file in, each whole tiles or strips of it.
int32_t ReadBackRows(const OIIO::ImageSpec& handed, const OIIO::ImageSpec& written,
                     size_t bandBytes = kCheckBandBytes) {
  const int32_t unit = std::max({written.tile_width > 0 ? written.tile_height : 1,
                                 written.get_int_attribute("tiff:RowsPerStrip", 1), 1});
  return CheckBandRows(handed.scanline_bytes(true), unit, handed.height, bandBytes);
}

}  // namespace

FileImage ReadImage(const std::string& path, uint64_t maxPixels, AlphaMode mode,
                    const std::vector<uint8_t>* bytes, const SizeCheck& check,
                    const std::string& outFormat, const std::string& out,
                    const std::string& compression) {
  const auto fail = [&](const std::string& why) { return ReadFailure(path, why); };
  // What OUT cannot hold comes first: raising --max-pixels would not help it.
  const SizeCheck sized = [&](int width, int height) {
    if (check) check(width, height);
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > maxPixels) {
      throw TooLarge(path, width, height, maxPixels);
    }
  };
  if (const OpenFile file = OpenBytes(path, bytes); file && IsWebpFile(file.get())) {
    FileImage image = ReadWebpImage(bytes != nullptr ? *bytes : Contents(file.get(), path), path,
                                    maxPixels, check);
    ResolveConvention(image, mode);
    return image;
  }
  MemoryFile memory;
  int exrLevelMode = 0;
  const auto input = OpenInput(path, bytes, memory, maxPixels, &exrLevelMode);
  FileImage image;
  image.spec = InBufferType(input->spec());
  image.formatName = input->format_name();
  OIIO::ImageSpec& spec = image.spec;
  CheckFirstImage(path, spec, maxPixels, sized);
  if (const OpenFile file = OpenBytes(path, bytes)) {
    AddStoredMetadata(file.get(), image.formatName, spec);
  }
  const ChannelLayout layout = PlanLayout(spec, image.formatName, outFormat, path);
  image.mipLevels = FindMipLevels(*input, exrLevelMode == 2);
  if (image.mipLevels) CheckMipLevels(path, *image.mipLevels, *input, outFormat, maxPixels);
  if (!outFormat.empty()) {
    // The subimages past the first where OUT holds them: elsewhere they are refused as such.
    const bool parts = outFormat == "openexr" || outFormat == "tiff";
    for (int subimage = 0; (subimage == 0 || parts) && input->seek_subimage(subimage, 0);
         ++subimage) {
      const OIIO::ImageSpec fitted = Fitted(subimage == 0 ? spec : input->spec(), outFormat,
                                            static_cast<size_t>(subimage), out);
      if (subimage == 0) CheckCompressionHolds(outFormat, fitted, compression);
    }
  }
  const uint64_t pixels = static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
  const OpenFile dpxFile =
      image.formatName == "dpx" ? OpenBytes(path, bytes) : OpenFile(nullptr, &std::fclose);
  const std::optional<DpxLayout> dpx = DpxRowsToDecode(path, dpxFile.get(), image.formatName, spec);
  if (dpxFile) {
    if (std::optional<Failure> cut = DpxCutShort(path, dpxFile.get(), spec)) throw *cut;
  }
  image.pixels.resize(spec.image_bytes());
  if (spec.format == TypeDesc::DOUBLE && !spec.channelformats.empty()) {
    std::vector<std::byte> stored(spec.image_bytes(true));
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeUnknown, stored.data());
    });
    OIIO::ImageSpec buffer = spec;
    buffer.channelformats.clear();
    image.pixels = ExactlyConverted(stored.data(), pixels, spec, buffer, Premult::None);
  } else {
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(0, 0, 0, spec.nchannels, spec.format, image.pixels.data());
    });
  }
  if (dpx && !DecodeDpxRows(dpxFile.get(), *dpx, spec.nchannels, 0, dpx->height,
                            reinterpret_cast<uint16_t*>(image.pixels.data()))) {
    throw fail("its pixels end early or are damaged");
  }
  // What the library adds for its own bookkeeping is not the file's metadata.
  spec.erase_attribute("oiio:subimages");
  if (image.mipLevels) ErasePixelSummaries(spec);
  // Every other subimage is kept as stored, as a compositor keeps the parts it does not touch.
  uint64_t allPixels = pixels;
  for (int subimage = 1; input->seek_subimage(subimage, 0); ++subimage) {
    StoredPart part{input->spec(), {}};
    allPixels += static_cast<uint64_t>(part.spec.width) * static_cast<uint64_t>(part.spec.height);
    if (allPixels > maxPixels || part.spec.depth > 1) {
      throw fail("its subimages together are more than the limit of " + std::to_string(maxPixels) +
                 " pixels; raise the limit with --max-pixels");
    }
    if (part.spec.deep) {
      throw fail("subimage " + std::to_string(subimage) +
                 " is deep (several samples a pixel), which is not supported");
    }
    if (input->seek_subimage(subimage, 1)) {
      throw fail("subimage " + std::to_string(subimage) +
                 " is MIP-mapped, and only a first subimage's levels are made again (the "
                 "library's texture maker writes one subimage); accepted: one level in every "
                 "subimage after the first (oiiotool -a IN --unmip -o FILE keeps the top levels)");
    }
    part.pixels.resize(part.spec.image_bytes(true));
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(subimage, 0, 0, part.spec.nchannels, OIIO::TypeUnknown,
                               part.pixels.data());
    });
    part.spec.erase_attribute("oiio:subimages");
    DropThumbnail(part.spec);
    image.otherParts.push_back(std::move(part));
  }
  input->close();
  if (!layout.Same()) {
    std::vector<std::byte> laidOut(layout.sources.size() * spec.format.size() * pixels);
    LayOut(layout, spec, image.pixels.data(), pixels, laidOut.data());
    image.pixels = std::move(laidOut);
  }
  TakeLayout(spec, layout);
  ResolveConvention(image, mode, layout.opaque);
  return image;
}

FileImage FromDecodedPng(const std::string& path, RgbaImage& decoded, const PngChunks& chunks,
                         AlphaMode mode, bool grey, const std::string& format) {
  const uint8_t pixel[4] = {0, 0, 0, 255};
  const int channels = grey ? 2 : 4;
  const std::vector<uint8_t> png =
      EncodePng(PngRows{grey ? pixel + 2 : pixel, channels, 1, 1, channels, 8}, chunks, {});
  MemoryFile memory;
  const std::vector<uint8_t>* bytes = &png;
  FileImage image;
  {
    // A PNG of our own, for its chunks: no OpenEXR header to check.
    const auto input = OpenInput(path, bytes, memory, std::numeric_limits<uint64_t>::max());
    image.spec = input->spec();
    image.formatName = input->format_name();
  }
  OIIO::ImageSpec& spec = image.spec;
  if (const OpenFile file = OpenBytes(path, bytes)) {
    AddStoredMetadata(file.get(), image.formatName, spec);
  }
  spec.erase_attribute("oiio:subimages");
  spec.width = spec.full_width = decoded.width;
  spec.height = spec.full_height = decoded.height;
  const ChannelLayout layout = PlanLayout(spec, image.formatName, format, path);
  const size_t pixels = decoded.pixels.size() / 4;
  std::vector<std::byte> stored(pixels * static_cast<size_t>(channels));
  if (grey) {
    ToGreyAlpha(decoded.pixels.data(), pixels, reinterpret_cast<uint8_t*>(stored.data()));
  } else {
    std::memcpy(stored.data(), decoded.pixels.data(), decoded.pixels.size());
  }
  decoded.pixels = {};
  if (layout.Same()) {
    image.pixels = std::move(stored);
  } else {
    image.pixels.resize(pixels * layout.sources.size());
    LayOut(layout, spec, stored.data(), pixels, image.pixels.data());
  }
  TakeLayout(spec, layout);
  ResolveConvention(image, mode);
  return image;
}

FrameMemory MemoryOfImage(const ImageJob& job) {
  uint64_t fileBytes = 0;
  bool webp = false;
  if (const OpenFile file = OpenBytes(job.in, job.bytes)) {
    webp = IsWebpFile(file.get());
    if (std::fseek(file.get(), 0, SEEK_END) == 0)
      fileBytes = static_cast<uint64_t>(std::ftell(file.get()));
  }
  MemoryFile memory;
  const auto input = OpenInput(job.in, job.bytes, memory, job.maxPixels);
  const OIIO::ImageSpec stored = InBufferType(input->spec());
  const std::string formatName = input->format_name();
  const uint64_t pixels =
      static_cast<uint64_t>(stored.width) * static_cast<uint64_t>(stored.height);
  // As rendered: 8-bit RGBA from libwebp, else in the layout OUT holds.
  const ChannelLayout layout =
      webp ? ChannelLayout{} : PlanLayout(stored, formatName, job.format, job.in);
  const bool opaque = !webp && layout.opaque;
  const OIIO::ImageSpec spec =
      webp ? OIIO::ImageSpec(stored.width, stored.height, 4, TypeDesc::UINT8) : layout.spec;
  const AlphaConvention convention = Convention(OpaqueMode(opaque, job.alpha), formatName, spec);
  const bool associatedOut =
      AssociatedOut(job.format, formatName, convention, job.alpha != AlphaMode::Auto);
  const bool convert = (convention == AlphaConvention::Associated) != associatedOut;
  const bool ownFrame = spec.format == TypeDesc::UINT8 && spec.nchannels == 4 &&
                        spec.alpha_channel == 3 && convention == AlphaConvention::Straight;
  // What StreamImage takes in bands, a band at a time; everything else is read whole.
  const BandPlan bands = PlanBands(job, *input, webp);
  const bool streams = bands.streams;
  uint64_t others = 0, allPixels = pixels;
  int subimages = 1;
  for (; input->seek_subimage(subimages, 0); ++subimages) {
    const OIIO::ImageSpec& part = input->spec();
    others += part.image_bytes(true);
    allPixels += static_cast<uint64_t>(part.width) * static_cast<uint64_t>(part.height);
  }
  // The texture maker holds the top and the levels below it in float, and more while it writes
  // them: measured, a 2048 x 2048 half texture took 103 MiB more than the same image of one level
  // (5 bytes a channel of every level), an 8-bit one 36 MiB.
  uint64_t texture = 0;
  const std::optional<MipLevels> levels = FindMipLevels(*input, false);
  const bool remade = levels && HoldsMipLevels(job.format);
  if (remade) {
    allPixels += levels->pixels - pixels;
    texture = 5 * levels->pixels * static_cast<uint64_t>(spec.nchannels);
  }
  FrameMemory result;
  // Refused when read.
  if (streams ? BandRefusal(job.in, stored, bands, job.maxPixels).has_value()
              : allPixels > job.maxPixels) {
    return result;
  }
  const uint64_t rowBytes = spec.scanline_bytes();
  uint64_t rows = stored.height > 0 ? static_cast<uint64_t>(stored.height) : 0;
  if (streams) {
    const auto unit = static_cast<uint64_t>(std::max<int64_t>(bands.unitRows, 1));
    rows = std::min(
        std::max<uint64_t>(job.bandBytes / std::max<uint64_t>(rowBytes, 1) / unit, 1) * unit, rows);
  }
  const uint64_t held = rowBytes * rows, heldPixels = static_cast<uint64_t>(spec.width) * rows;
  const uint64_t proxy = ownFrame ? 0 : 4 * heldPixels;
  // Pixels converted here (32-bit integers, double) may be written from a copy in OUT's types, of
  // at most 8 bytes a value; read beside 32-bit integers, they come through a copy as stored.
  const uint64_t values = heldPixels * static_cast<uint64_t>(spec.nchannels);
  const uint64_t converted = ConvertedHere(spec.format) ? 8 * values : convert ? 4 * values : 0;
  const uint64_t widening = !webp && !layout.Same() ? stored.scanline_bytes() * rows : 0;
  const uint64_t asStored = spec.format == TypeDesc::DOUBLE && !stored.channelformats.empty()
                                ? static_cast<uint64_t>(stored.pixel_bytes(true)) * heldPixels
                                : 0;
  // The library reads in chunks of up to 64 MiB beside its decoders' buffers, and what it frees
  // stays with the process: measured, a 2048 x 2048 float OpenEXR took 170 MiB a frame in flight
  // and a 4096 x 4096 one 397 MiB. libwebp reads from the whole file.
  const uint64_t reader =
      (webp ? 2 * fileBytes : std::min<uint64_t>(held, uint64_t{64} << 20)) + (uint64_t{24} << 20);
  // libwebp's lossless encoder holds about 32 bytes a pixel beside the image.
  const uint64_t webpWriter = job.format == "webp" ? 32 * heldPixels : 0;
  // The written file is read back in bands (kCheckBandBytes); the readers of these formats decode
  // the whole image at once, whatever is asked of them.
  const bool readsWhole = job.format == "targa" || job.format == "iff" ||
                          job.format == "jpeg2000" || job.format == "ico";
  const uint64_t readBack =
      job.format == "webp" ? 0
                           : std::min<uint64_t>(held, kCheckBandBytes) +
                                 (readsWhole ? rowBytes * static_cast<uint64_t>(stored.height) : 0);
  result.bytes =
      held + others + reader + std::max({widening, proxy, converted, webpWriter, asStored});
  result.bytes += texture;
  // The library's DPX writer holds the whole image until it closes; DpxRows holds a row.
  const uint64_t dpxWriter =
      job.format == "dpx" ? (DpxRowsWritable(spec) ? rowBytes : spec.image_bytes()) : 0;
  result.bytes += dpxWriter;
  result.bytes += readBack;
  const std::string size = std::to_string(stored.width) + " x " + std::to_string(stored.height);
  result.what = size + ", " + std::to_string(spec.nchannels) + " channels of " +
                spec.format.c_str() + (opaque ? " with an opaque alpha added" : "") +
                (proxy != 0 ? " and an 8-bit copy of the alpha" : "") +
                (subimages > 1 ? ", and " + std::to_string(subimages - 1) + " other subimage" +
                                     (subimages > 2 ? "s" : "")
                               : "") +
                (streams ? ", streamed in bands of " + std::to_string(rows) + " rows" : "");
  if (remade)
    result.what += ", and " + std::to_string(levels->levels - 1) + " MIP levels made again";
  if (dpxWriter > rowBytes) result.what += ", and the DPX writer's copy of the whole image";
  return result;
}

bool KeepsConvention(const FileImage& image, const std::string& format) {
  return SameConvention(image.conventionGiven, format, image.formatName);
}

std::string WriterFormat(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == "webp") return "webp";  // written by libwebp itself
  if (!extension.empty()) {
    // The list of every writer costs a moment to build: only a refusal needs it.
    const auto output = OIIO::ImageOutput::create(extension);
    if (output && output->supports("alpha") && std::string(output->format_name()) != "null") {
      if (const char* lossy = LossyWriter(output->format_name())) {
        throw UsageError("OUT \"" + path +
                         "\" names a format that cannot keep the values written (" + lossy +
                         "); accepted: " + KnownWriters().withAlpha);
      }
      return output->format_name();
    }
    OIIO::geterror();
  }
  const Writers& writers = KnownWriters();
  const auto found = writers.formatByExtension.find(extension);
  if (found == writers.formatByExtension.end() || !writers.alphaByFormat.at(found->second)) {
    const std::string what = extension.empty() ? "has no extension to name its format"
                             : found == writers.formatByExtension.end()
                                 ? "names no format that can be written (\"." + extension + "\")"
                                 : "names a format that cannot hold alpha (\"." + extension + "\")";
    throw UsageError("OUT \"" + path + "\" " + what + "; accepted: " + writers.withAlpha);
  }
  return found->second;
}

void ApplyToImage(const NoiseSettings& settings, FileImage& image, ParallelRenderer* bands) {
  ApplyToRows(settings, image.spec, image.convention, image.pixels.data(), image.spec.height, 0,
              bands);
}

void WriteImage(const std::string& path, const std::string& format, const FileImage& image,
                const std::string& compression) {
  const auto fail = [&](const std::string& why) { return WriteFailure(path, format, why); };
  const auto refuseParts = [&](bool holdsMany) {
    if (image.otherParts.empty() || holdsMany) return;
    throw fail("the input has " + std::to_string(image.otherParts.size() + 1) + " subimages and " +
               format +
               " holds only one; accepted for such files: .exr, .tif (the first gets the "
               "effect, the others are copied)");
  };
  if (format == "webp") {
    refuseParts(false);
    WriteWebpImage(path, image, compression);
    return;
  }
  auto output = OIIO::ImageOutput::create(format);
  if (!output) throw fail(OIIO::geterror());
  // Other writers of several subimages (DPX, ICO) give each the first's size or channels.
  refuseParts(format == "openexr" || format == "tiff");
  const WriterPlan plan = PlanWriter(path, format, *output, image.spec, image.formatName,
                                     image.convention, image.conventionGiven, compression);
  OIIO::ImageBuf converted;
  std::vector<std::byte> exact;
  // The texture maker takes the pixels in one type, as they are held.
  const bool mipLevels = image.mipLevels && HoldsMipLevels(format);
  const WriterRows pixels =
      InWriterConvention(plan, const_cast<std::byte*>(image.pixels.data()), image.spec.height,
                         converted, exact, fail, mipLevels);
  std::vector<OIIO::ImageSpec> specs = {plan.spec};
  for (const StoredPart& part : image.otherParts) {
    specs.push_back(Fitted(part.spec, format, specs.size(), path));
  }
  if (format == "openexr") {
    // The parts of one OpenEXR file share these (TIFF pages of other sizes have their own).
    for (OIIO::ImageSpec& other : specs) {
      other.full_x = specs[0].full_x;
      other.full_y = specs[0].full_y;
      other.full_width = specs[0].full_width;
      other.full_height = specs[0].full_height;
      other.attribute("PixelAspectRatio", specs[0].get_float_attribute("PixelAspectRatio", 1.0f));
    }
  }
  if (mipLevels) {
    OutputFile file(path);
    WriteMipLevels(path, file.WritePath(), format, *image.mipLevels, plan.spec, plan.conversion,
                   pixels.data);
    StoreXmp(file.WritePath(), format, plan.spec, fail);
    // The top level is checked as the texture maker stored it: its type, its tiles.
    OIIO::ImageSpec made = plan.spec;
    if (const auto input = OIIO::ImageInput::open(file.WritePath())) made = input->spec();
    OIIO::geterror();
    const OIIO::ImageSpec handed = Handed(plan, pixels.format);
    WrittenPixels written(handed, made, ReadBackRows(handed, made));
    if (LossyCompression(format, made)) written.ReadOnly();
    written.Add(pixels.data, plan.conversion.height);
    CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
    file.Commit();
    return;
  }
  OutputFile file(path);
  if (format == "dpx" && plan.conversion.format == plan.spec.format) {
    if (const auto rows = DpxRows::Open(file.WritePath(), plan.spec, *output, fail)) {
      if (!rows->Write(pixels.data, image.spec.height) || !rows->Close()) {
        const std::string why = std::strerror(errno);
        throw fail(why + LikelyCause(file.WritePath()));
      }
      StoreDpxFileName(file.WritePath(), path, fail);
      const OIIO::ImageSpec handed = Handed(plan, pixels.format);
      WrittenPixels written(handed, plan.spec, ReadBackRows(handed, plan.spec));
      written.Add(pixels.data, plan.conversion.height);
      CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
      file.Commit();
      return;
    }
  }
  if (!output->open(file.WritePath(), static_cast<int>(specs.size()), specs.data())) {
    throw fail(WriterComplaint(*output, file.WritePath(), path));
  }
  const OIIO::ImageSpec handed = Handed(plan, pixels.format);
  WrittenPixels written(handed, output->spec(), ReadBackRows(handed, output->spec()));
  if (LossyCompression(format, output->spec())) written.ReadOnly();
  written.Add(pixels.data, plan.conversion.height);
  if (!output->write_image(pixels.format, pixels.data)) {
    throw fail(WriterComplaint(*output, file.WritePath(), path));
  }
  for (size_t i = 1; i < specs.size(); ++i) {
    const StoredPart& part = image.otherParts[i - 1];
    std::vector<std::byte> widened;
    for (int c = 0; c < part.spec.nchannels && widened.empty(); ++c) {
      if (specs[i].channelformat(c) != part.spec.channelformat(c)) {
        widened = Converted(part.pixels, part.spec, specs[i]);
      }
    }
    if (!output->open(file.WritePath(), specs[i], OIIO::ImageOutput::AppendSubimage) ||
        !output->write_image(OIIO::TypeUnknown,
                             widened.empty() ? part.pixels.data() : widened.data())) {
      throw fail(WriterComplaint(*output, file.WritePath(), path));
    }
  }
  if (!output->close()) throw fail(WriterComplaint(*output, file.WritePath(), path));
  if (format == "dpx") StoreDpxFileName(file.WritePath(), path, fail);
  if (format == "bmp") StoreBmpAlphaMask(file.WritePath(), fail);
  StoreXmp(file.WritePath(), format, plan.spec, fail);
  CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
  file.Commit();
}

int StreamImage(const ImageJob& job) {
  // libwebp takes and gives whole images only.
  if (job.bytes != nullptr || job.decoded != nullptr || job.format == "webp") return 0;
  if (const OpenFile file = OpenBytes(job.in, nullptr); !file || IsWebpFile(file.get())) return 0;
  MemoryFile memory;
  const auto input = OpenInput(job.in, nullptr, memory, job.maxPixels);
  const OIIO::ImageSpec stored = InBufferType(input->spec());  // the channels as read
  CheckOutputSize(job.out, job.format, stored.width, stored.height);
  // Several subimages or MIP levels are read whole, under the rules for them.
  const BandPlan bands = PlanBands(job, *input, false);
  if (!bands.streams) return 0;
  if (const std::optional<Failure> refusal = BandRefusal(job.in, stored, bands, job.maxPixels)) {
    throw *refusal;
  }
  const auto failRead = [&](const std::string& why) { return ReadFailure(job.in, why); };
  const auto failWrite = [&](const std::string& why) {
    return WriteFailure(job.out, job.format, why);
  };
  const std::string formatName = input->format_name();
  const ChannelLayout layout = PlanLayout(stored, formatName, job.format, job.in);
  OIIO::ImageSpec spec = stored;
  spec.erase_attribute("oiio:subimages");
  if (const OpenFile file = OpenBytes(job.in, nullptr)) {
    AddStoredMetadata(file.get(), formatName, spec);
  }
  TakeLayout(spec, layout);
  const bool laidOut = !layout.Same();
  const AlphaConvention convention =
      Convention(OpaqueMode(layout.opaque, job.alpha), formatName, spec);
  auto output = OIIO::ImageOutput::create(job.format);
  if (!output) throw failWrite(OIIO::geterror());
  const WriterPlan plan = PlanWriter(job.out, job.format, *output, spec, formatName, convention,
                                     job.alpha != AlphaMode::Auto, job.compression);
  OutputFile file(job.out);
  const std::unique_ptr<DpxRows> dpxRows =
      job.format == "dpx" && plan.conversion.format == plan.spec.format
          ? DpxRows::Open(file.WritePath(), plan.spec, *output, failWrite)
          : nullptr;
  if (!dpxRows && !output->open(file.WritePath(), plan.spec)) {
    throw failWrite(WriterComplaint(*output, file.WritePath(), job.out));
  }
  const OIIO::ImageSpec& written = dpxRows ? plan.spec : output->spec();
  const auto writeFailed = [&] {
    const std::string why = std::strerror(errno);
    return dpxRows ? why + LikelyCause(file.WritePath())
                   : WriterComplaint(*output, file.WritePath(), job.out);
  };
  const bool tiles = written.tile_width > 0;
  const OIIO::ImageSpec& at = plan.spec;  // where OUT's rows go: its own data window

  // Bands of whole tiles on both sides, and of whole strips, so each is read and written once.
  int64_t unit = 1;
  for (const int64_t rows : {std::max<int64_t>(bands.unitRows, 1),
                             // Tiles are read whole rows of them at a time, also where the reader
                             // holds the image whole (an IFF's).
                             int64_t{stored.tile_width > 0 ? stored.tile_height : 1},
                             int64_t{tiles ? written.tile_height : 1},
                             int64_t{written.get_int_attribute("tiff:RowsPerStrip", 1)}}) {
    unit = std::min<int64_t>(std::lcm(unit, std::max<int64_t>(rows, 1)), spec.height);
  }
  if (unit > bands.unitRows &&
      static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(unit) > job.maxPixels) {
    throw failWrite(BandOverLimit("a band of whole strips or tiles of both files",
                                  static_cast<uint64_t>(spec.width), static_cast<uint64_t>(unit),
                                  job.maxPixels));
  }
  const auto rowBytes = static_cast<int64_t>(spec.scanline_bytes());
  const int32_t height = spec.height;
  const auto bandRows = static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(static_cast<int64_t>(job.bandBytes) / rowBytes / unit, 1) * unit, height));
  // Made with the first band, in the type the writer is handed.
  std::optional<WrittenPixels> check;
  std::vector<std::byte> band(static_cast<size_t>(rowBytes) * static_cast<size_t>(bandRows));
  std::vector<std::byte> read(laidOut ? stored.scanline_bytes() * static_cast<size_t>(bandRows)
                                      : 0);
  const OpenFile dpxFile =
      formatName == "dpx" ? OpenBytes(job.in, nullptr) : OpenFile(nullptr, &std::fclose);
  const std::optional<DpxLayout> dpx = DpxRowsToDecode(job.in, dpxFile.get(), formatName, stored);
  int count = 0;
  for (int32_t first = 0; first < height; first += bandRows, ++count) {
    const int32_t rows = std::min(bandRows, height - first);
    const int y = spec.y + first;
    void* target = laidOut ? read.data() : band.data();
    CheckedRead(*input, job.in, memory, [&] {
      return stored.tile_width > 0
                 ? input->read_tiles(0, 0, spec.x, spec.x + spec.width, y, y + rows, spec.z,
                                     spec.z + 1, 0, stored.nchannels, stored.format, target)
                 : input->read_scanlines(0, 0, y, y + rows, spec.z, 0, stored.nchannels,
                                         stored.format, target);
    });
    if (dpx && !DecodeDpxRows(dpxFile.get(), *dpx, stored.nchannels, static_cast<uint32_t>(first),
                              static_cast<uint32_t>(rows), static_cast<uint16_t*>(target))) {
      throw failRead("its pixels end early or are damaged");
    }
    if (laidOut) {
      LayOut(layout, stored, read.data(),
             static_cast<size_t>(spec.width) * static_cast<size_t>(rows), band.data());
    }
    ApplyToRows(job.settings, spec, convention, band.data(), rows, first, job.bands);
    OIIO::ImageBuf converted;
    std::vector<std::byte> exact;
    const WriterRows data =
        InWriterConvention(plan, band.data(), rows, converted, exact, failWrite);
    if (!check) {
      const OIIO::ImageSpec handed = Handed(plan, data.format);
      // Checked in bands as large as those written, once these are freed.
      check.emplace(handed, written, ReadBackRows(handed, written, job.bandBytes));
      if (LossyCompression(job.format, written)) check->ReadOnly();
    }
    check->Add(data.data, rows);
    const bool done =
        dpxRows ? dpxRows->Write(data.data, rows)
        : tiles ? output->write_tiles(at.x, at.x + at.width, at.y + first, at.y + first + rows,
                                      at.z, at.z + 1, data.format, data.data)
                : output->write_scanlines(at.y + first, at.y + first + rows, at.z, data.format,
                                          data.data);
    if (!done) throw failWrite(writeFailed());
  }
  input->close();
  std::vector<std::byte>().swap(band);
  std::vector<std::byte>().swap(read);
  if (dpxRows ? !dpxRows->Close() : !output->close()) throw failWrite(writeFailed());
  if (job.format == "dpx") StoreDpxFileName(file.WritePath(), job.out, failWrite);
  if (job.format == "bmp") StoreBmpAlphaMask(file.WritePath(), failWrite);
  StoreXmp(file.WritePath(), job.format, plan.spec, failWrite);
  CheckReadsBack(file.WritePath(), job.out, job.format, plan.spec, *output, *check, failWrite);
  file.Commit();
  return count;
}

}  // namespace spallow::cli
