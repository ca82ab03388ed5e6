/*
 * Reads an image with its stored values, applies the effect to its alpha and writes it back while
 * changing as little else as possible. ReadImage fills a FileImage with the first subimage in one
 * sample type, the other subimages untouched and the alpha convention; ApplyToImage changes the
 * first subimage in place; WriteImage converts between conventions if the target format needs it.
 * WriterFormat picks the format name that WriteImage expects. WebP takes a path of its own through
 * the webp functions, everything else goes through OpenImageIO. Size limits are tested before
 * pixel buffers are allocated.
 */
#include "tools/image_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "render/deep_alpha.h"
#include "tools/apply_effect.h"
#include "tools/cli_error.h"
#include "tools/output_file.h"
#include "tools/parse.h"
#include "tools/webp_file.h"

namespace spallow::cli {
namespace {

namespace da = deep_alpha;
using OIIO::TypeDesc;

// Lowercase and without the dot: "a/shot.0001.EXR" gives "exr". Dots in folder names do not count,
// and a name such as ".png" is a hidden file without an extension, so it gives an empty string.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : Lowercase(name.substr(dot + 1));
}

// Writers of this library that hold alpha but not its values: the effect's exact result would be
// lost the moment it is written.
const char* LossyWriter(const std::string& format) {
  // Compared with the library's format names, not with file extensions.
  if (format == "heif") return "HEIF is written with lossy compression";
  if (format == "gif") return "GIF keeps 256 colours and alpha only on or off";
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
  // Built on the first call and kept for the life of the program; C++ runs this initialiser once
  // even if several threads arrive together.
  static const Writers writers = [] {
    Writers w;
    const std::string list = OIIO::get_string_attribute("extension_list");
    for (const std::string& entry : OIIO::Strutil::splits(list, ";")) {
      // An entry is a format name, a colon and its extensions separated by commas, such as
      // "tiff:tif,tiff".
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string format = entry.substr(0, colon);
      const auto output = OIIO::ImageOutput::create(format);
      if (!output) continue;
      const bool alpha = output->supports("alpha") != 0;
      w.alphaByFormat[format] = alpha;
      std::string firstExtension;
      for (const std::string& extension : OIIO::Strutil::splits(entry.substr(colon + 1), ",")) {
        // emplace keeps the first entry, so an extension claimed by two formats stays with the one
        // listed earlier.
        w.formatByExtension.emplace(extension, format);
        if (firstExtension.empty()) firstExtension = extension;
      }
      // The list for messages names one extension a format and leaves out writers that produce no
      // image file or would change the values.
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
  // Whole names only: "R" and "red" match, a layer's "diffuse.R" does not. Channels that do not
  // match, such as depth, keep their values when ApplyDeep rescales colour.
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
  // Alpha of 8 bits is already what the effect works on, so both directions pass the value
  // through.
  uint8_t EightBit(uint8_t v) const { return v; }
  uint8_t Stored(uint8_t, uint8_t after) const { return after; }
};

// 16-bit, or fewer bits a sample widened to 16 by the reader (DPX 10 and 12-bit): the rules
// work on the file's own values, and a changed value is widened back so the writer's shift gives
// it exactly.
template <>
struct AlphaRule<uint16_t> {
  // Significant bits a sample. At 10, max() is 1023 and Narrow shifts right by 6, undoing the
  // reader's widening.
  int bits = 16;
  uint32_t max() const { return (1u << bits) - 1; }
  uint32_t Narrow(uint16_t v) const { return v >> (16 - bits); }
  uint8_t EightBit(uint16_t v) const { return da::EightBit(Narrow(v), max()); }
  uint16_t Stored(uint16_t v, uint8_t after) const {
    // Many 16-bit values share one 8-bit value. Where the effect left that unchanged, the stored
    // value goes back as it was, so its finer bits survive.
    if (EightBit(v) == after) return v;
    const uint32_t n = da::FromEightBit(after, max());
    if (bits == 16) return static_cast<uint16_t>(n);
    // Repeats the top bits in the space below, so full scale stays full scale: at 10 bits 1023
    // becomes 65472 | 63 = 65535. 512 becomes 32768 | 32 = 32800, and shifting that right by 6
    // gives 512 again.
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
  // A type of its own, so that templates tell a half from a 16-bit integer. It has to stay two
  // bytes long, because ApplyDeep walks the pixel buffer as an array of it.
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
  // Set when the file stores alpha as half although the buffer is float. The rule then goes
  // through the half's bits, so the result is a value the file can hold and is not rounded again
  // on writing.
  bool half = false;
  uint8_t EightBit(float v) const {
    return half ? da::EightBitHalf(da::FloatToHalf(v)) : da::EightBit(v);
  }
  float Stored(float v, uint8_t after) const {
    return half ? da::HalfToFloat(da::StoredHalf(da::FloatToHalf(v), after)) : da::Stored(v, after);
  }
};

// Associated colour has been multiplied by the old alpha, so a new alpha calls for new colour.
// Integers pass their type's full range as the scale; float and half have versions of their own.
template <class T>
T ScaledColour(T colour, T oldAlpha, T newAlpha) {
  if constexpr (std::is_same_v<T, float>) {
    return da::AssociatedColour(colour, oldAlpha, newAlpha);
  } else if constexpr (std::is_same_v<T, Half>) {
    return {da::AssociatedColourHalf(colour.bits, oldAlpha.bits, newAlpha.bits)};
  } else {
    return static_cast<T>(
        da::AssociatedColour(colour, oldAlpha, newAlpha, std::numeric_limits<T>::max()));
  }
}

// Runs the effect on samples of any supported type in three passes: alpha is reduced to 8 bits in
// a proxy frame, the effect changes the proxy, and the rule carries each result back to the stored
// precision. T must be the type of the buffer, spec.format, since the bytes are read as T
// directly.
template <class T>
void ApplyDeep(const NoiseSettings& settings, const AlphaRule<T>& rule, FileImage& image,
               ParallelRenderer* bands) {
  const OIIO::ImageSpec& spec = image.spec;
  const size_t channels = static_cast<size_t>(spec.nchannels);
  const auto alpha = static_cast<size_t>(spec.alpha_channel);
  const size_t pixels = static_cast<size_t>(spec.width) * static_cast<size_t>(spec.height);
  T* data = reinterpret_cast<T*>(image.pixels.data());

  // The effect sees only alpha, so it runs on an 8-bit frame of the alpha values alone.
  RgbaImage proxy{spec.width, spec.height, std::vector<uint8_t>(4 * pixels)};
  // Samples are interleaved: with 5 channels and alpha at index 3, pixel 2 has its alpha at 2 * 5
  // + 3 = 13 in the buffer, and at 4 * 2 + 3 = 11 in the proxy. The proxy's colour bytes stay
  // zero.
  for (size_t p = 0; p < pixels; ++p)
    proxy.pixels[4 * p + 3] = rule.EightBit(data[p * channels + alpha]);
  ApplyInPlace(settings, AlphaPosition::Last, proxy.View(), bands);

  // Chosen once before the pixel loop. For straight alpha the list stays empty, so colour is left
  // exactly as stored.
  std::vector<size_t> colours;
  if (image.convention == AlphaConvention::Associated) {
    for (size_t c = 0; c < channels; ++c) {
      if (c != alpha && IsColourChannel(spec.channel_name(static_cast<int>(c))))
        colours.push_back(c);
    }
  }
  for (size_t p = 0; p < pixels; ++p) {
    T* pixel = data + p * channels;
    // Kept because the next lines overwrite alpha, while the colours need both the old and the new
    // one.
    const T before = pixel[alpha];
    const T after = rule.Stored(before, proxy.pixels[4 * p + 3]);
    pixel[alpha] = after;
    for (const size_t c : colours) pixel[c] = ScaledColour(pixel[c], before, after);
  }
}

AlphaConvention FileConvention(const FileImage& image) {
  if (image.formatName == "openexr") return AlphaConvention::Associated;
  if (image.formatName == "tiff") {
    // The attribute is how the TIFF reader reports that a file's alpha is unassociated; a file
    // without it counts as associated.
    return image.spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0
               ? AlphaConvention::Straight
               : AlphaConvention::Associated;
  }
  return AlphaConvention::Straight;
}

bool Supported(TypeDesc type) {
  return type == TypeDesc::UINT8 || type == TypeDesc::UINT16 || type == TypeDesc::UINT32 ||
         type == TypeDesc::HALF || type == TypeDesc::FLOAT;
}

// An opaque alpha channel "A" after the others, in the buffer's type.
void AddOpaqueAlpha(FileImage& image) {
  // The spec and the pixel buffer have to change together: later code finds samples through
  // nchannels and alpha_channel.
  OIIO::ImageSpec& spec = image.spec;
  const size_t channels = static_cast<size_t>(spec.nchannels);
  const size_t size = spec.format.size();
  const size_t pixels = static_cast<size_t>(spec.width) * static_cast<size_t>(spec.height);
  std::vector<std::byte> opaque(size);
  // Opaque is 1.0 for the floating types and the largest value for integers, which has every bit
  // set at any width.
  if (spec.format == TypeDesc::FLOAT || spec.format == TypeDesc::HALF) {
    const float one = 1.0f;
    OIIO::convert_pixel_values(TypeDesc::FLOAT, &one, spec.format, opaque.data(), 1);
  } else {
    std::memset(opaque.data(), 0xFF, size);
  }
  std::vector<std::byte> widened((channels + 1) * size * pixels);
  // Each pixel moves to a stride one sample wider. For 8-bit RGB, pixel 2 goes from byte 6 to byte
  // 8 and its alpha lands at byte 11.
  for (size_t p = 0; p < pixels; ++p) {
    std::memcpy(&widened[p * (channels + 1) * size], &image.pixels[p * channels * size],
                channels * size);
    std::memcpy(&widened[(p * (channels + 1) + channels) * size], opaque.data(), size);
  }
  image.pixels = std::move(widened);
  // Empty when all channels share one type; otherwise it needs an entry for every channel, the new
  // one included.
  if (!spec.channelformats.empty()) spec.channelformats.push_back(spec.format);
  spec.channelnames.push_back("A");
  // The old count is the index of the new channel, so this line has to come before the count goes
  // up: 3 channels give alpha index 3 and then a count of 4.
  spec.alpha_channel = spec.nchannels;
  spec.nchannels += 1;
}

// OpenEXR's reader allocates whatever an attribute's size claims, before it reads the value: a
// size beyond the end of the file is refused here first. Anything else passes to the reader.
void CheckExrAttributes(std::FILE* file, const std::string& path) {
  // Four bytes of magic number and four of version and flags. Other files, and those too short to
  // hold them, are left to the reader and its own error messages.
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
  // The version field is little-endian, so the multi-part flag, bit 12 of the whole, is 0x10 in
  // its second byte.
  const bool multipart = (head[5] & 0x10) != 0;
  while (true) {  // a multi-part file's headers end with an empty one
    std::string name, type;
    int attributes = 0;
    // An attribute is a name, a type name, a four-byte size and the value; an empty name closes
    // the header.
    while (word(&name) && !name.empty()) {
      unsigned char size[4];
      if (!word(&type) || std::fread(size, 1, 4, file) != 4) return;
      // Put together byte by byte, so the host's byte order plays no part. The size is signed: FF
      // FF FF FF is -1 and is refused just below.
      const int64_t bytes = static_cast<int32_t>(uint32_t{size[0]} | uint32_t{size[1]} << 8 |
                                                 uint32_t{size[2]} << 16 | uint32_t{size[3]} << 24);
      // The position is just past the size field, so the difference is what is left for the value.
      // In a file of 1000 bytes at position 900, a size of 100 passes and 101 is refused.
      if (bytes < 0 || bytes > end - std::ftell(file)) {
        throw Failure("cannot read \"" + path + "\": its OpenEXR attribute \"" + name +
                      "\" claims " + std::to_string(bytes) +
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
        // A channel list ends at an empty name, not after a given number of bytes; 16 bytes follow
        // each name.
        while (word(&channel) && !channel.empty()) {
          if (std::fseek(file, 16, SEEK_CUR) != 0) return;
        }
      } else if (fixed != kFixed.end()) {
        if (std::fseek(file, fixed->second, SEEK_CUR) != 0) return;
      } else if (type == "preview") {
        unsigned char sizes[8];
        if (std::fread(sizes, 1, 8, file) != 8) return;
        const auto at = [&](int i) {
          return uint64_t{sizes[i]} | uint64_t{sizes[i + 1]} << 8 | uint64_t{sizes[i + 2]} << 16 |
                 uint64_t{sizes[i + 3]} << 24;
        };
        // Taken from the preview's two dimensions at four bytes a pixel, not from the attribute's
        // size: 100 by 100 claims 40000 bytes.
        const uint64_t previewBytes = at(0) * at(4) * 4;
        if (previewBytes > static_cast<uint64_t>(end - std::ftell(file))) {
          throw Failure("cannot read \"" + path + "\": its OpenEXR preview claims " +
                        std::to_string(previewBytes) +
                        " bytes, more than the rest of the file holds");
        }
        if (std::fseek(file, static_cast<long>(previewBytes), SEEK_CUR) != 0) return;
      } else if (std::fseek(file, static_cast<long>(bytes), SEEK_CUR) != 0) {
        return;
      }
      ++attributes;
    }
    // Seeking past the end succeeds, so a file cut short shows up when the next name cannot be
    // read; the end-of-file flag then stops the walk. A single-part file has one header and is
    // done after it.
    if (!multipart || attributes == 0 || std::feof(file)) return;
  }
}

// The convention mode names, or the file's own.
void ResolveConvention(FileImage& image, AlphaMode mode) {
  image.convention = mode == AlphaMode::Straight     ? AlphaConvention::Straight
                     : mode == AlphaMode::Associated ? AlphaConvention::Associated
                                                     : FileConvention(image);
}

// The whole of a file.
std::vector<uint8_t> Contents(std::FILE* file, const std::string& path) {
  std::vector<uint8_t> contents;
  uint8_t block[1 << 16];
  size_t got;
  // fread gives 0 both at the end and on an error, so the error flag is asked for afterwards.
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    contents.insert(contents.end(), block, block + got);
  }
  if (std::ferror(file)) {
    throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  }
  return contents;
}

}  // namespace

// With bytes given, the image comes from them and path serves only for messages; otherwise path is
// opened. The first look at the file picks out WebP and tests OpenEXR headers, then the library
// reads the pixels. A caller's check runs once the size is known and has passed maxPixels, and may
// throw to stop the reading.
FileImage ReadImage(const std::string& path, uint64_t maxPixels, AlphaMode mode,
                    const std::vector<uint8_t>* bytes, const SizeCheck& check) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  const auto tooLarge = [&](int width, int height) {
    return fail(std::to_string(width) + " x " + std::to_string(height) +
                " is more than the limit of " + std::to_string(maxPixels) +
                " pixels; raise the limit with --max-pixels");
  };
  const SizeCheck sized = [&](int width, int height) {
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, too much for an int.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > maxPixels) {
      throw tooLarge(width, height);
    }
    if (check) check(width, height);
  };
  std::FILE* file = bytes != nullptr
                        ? fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb")
                        : std::fopen(path.c_str(), "rb");
  // A file that cannot be opened is no error yet: the library's own attempt below fails as well
  // and supplies the reason.
  if (file != nullptr) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
    uint8_t head[12];
    if (std::fread(head, 1, sizeof head, file) == sizeof head && IsWebp(head, sizeof head)) {
      // The test has consumed the first bytes, and both the WebP path and the OpenEXR check read
      // from the start.
      std::rewind(file);
      FileImage image = ReadWebp(bytes != nullptr ? *bytes : Contents(file, path), path, sized);
      ResolveConvention(image, mode);
      return image;
    }
    std::rewind(file);
    CheckExrAttributes(file, path);
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the stored values, never premultiplied
  // Readers find a file's format by its contents only through a name they can open, and not
  // every reader takes bytes from memory: standard input is handed over as a memory file.
  std::string readPath = path;
  // Closes the descriptor on every way out, exceptions included. It is declared before the reader
  // and so destroyed after it, which keeps the /proc path valid for as long as the reader may use
  // it.
  std::unique_ptr<int, void (*)(int*)> memoryFile(nullptr, [](int* fd) {
    close(*fd);
    delete fd;
  });
  if (bytes != nullptr) {
    const int fd = memfd_create("standard input", MFD_CLOEXEC);
    if (fd < 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
    memoryFile.reset(new int(fd));
    for (size_t done = 0; done < bytes->size();) {
      const ssize_t wrote = write(fd, bytes->data() + done, bytes->size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
      done += static_cast<size_t>(wrote);
    }
    // Opening a /proc/self/fd path gives a new file position at the start, so the descriptor need
    // not be rewound after the writing above.
    readPath = "/proc/self/fd/" + std::to_string(fd);
  }
  auto input = OIIO::ImageInput::open(readPath, &config);
  if (!input) {
    // Puts the caller's name back in place of the /proc/self/fd one, which would mean nothing to
    // the user.
    const std::string why = OIIO::Strutil::replace(OIIO::geterror(), readPath, path, true);
    throw fail("not an image any reader takes" + (why.empty() ? std::string() : ": " + why));
  }
  FileImage image;
  image.spec = input->spec();
  image.formatName = input->format_name();
  OIIO::ImageSpec& spec = image.spec;
  const uint64_t pixels = static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
  if (spec.depth > 1) throw tooLarge(spec.width, spec.height);
  // Has to come before the resize below: the size is only what the header claims, and the limit
  // keeps that claim from deciding how much memory is taken.
  sized(spec.width, spec.height);
  if (spec.deep) throw fail("deep (several samples a pixel) images are not supported");
  if (!Supported(spec.format)) {
    throw fail("its channels are " + std::string(spec.format.c_str()) +
               "; accepted: unsigned 8, 16 or 32-bit integers, half or float");
  }
  image.pixels.resize(spec.image_bytes());
  // All channels are converted to the one type in spec.format. Where a file mixes types,
  // channelformats still records what each was, and ApplyToImage looks up the alpha's there.
  if (!input->read_image(0, 0, 0, spec.nchannels, spec.format, image.pixels.data())) {
    throw fail(input->geterror());
  }
  // What the library adds for its own bookkeeping is not the file's metadata.
  spec.erase_attribute("oiio:subimages");
  const auto refuseMipLevels = [&](int subimage) {
    // Level 0 is the image itself, so being able to reach level 1 means there are smaller copies.
    if (!input->seek_subimage(subimage, 1)) return;
    throw fail("subimage " + std::to_string(subimage) +
               " is MIP-mapped, and a rendered top level would no longer match the levels "
               "below it; accepted: one level a subimage (oiiotool -a IN --unmip -o FILE keeps "
               "the top levels)");
  };
  refuseMipLevels(0);
  // Every other subimage is kept as stored, as a compositor keeps the parts it does not touch.
  uint64_t allPixels = pixels;
  // Seeking fails once there are no more subimages, which ends the loop.
  for (int subimage = 1; input->seek_subimage(subimage, 0); ++subimage) {
    StoredPart part{input->spec(), {}};
    allPixels += static_cast<uint64_t>(part.spec.width) * static_cast<uint64_t>(part.spec.height);
    // The limit covers the sum: with a limit of 100 million pixels, subimages of 60 and 50 million
    // are refused although each alone would fit.
    if (allPixels > maxPixels || part.spec.depth > 1) {
      throw fail("its subimages together are more than the limit of " + std::to_string(maxPixels) +
                 " pixels; raise the limit with --max-pixels");
    }
    if (part.spec.deep) {
      throw fail("subimage " + std::to_string(subimage) +
                 " is deep (several samples a pixel), which is not supported");
    }
    refuseMipLevels(subimage);
    // Sized for, and read in, each channel's own type, so nothing is converted. WriteImage hands
    // the bytes back in the same layout.
    part.pixels.resize(part.spec.image_bytes(true));
    if (!input->read_image(subimage, 0, 0, part.spec.nchannels, OIIO::TypeUnknown,
                           part.pixels.data())) {
      throw fail(input->geterror());
    }
    part.spec.erase_attribute("oiio:subimages");
    image.otherParts.push_back(std::move(part));
  }
  input->close();
  // Noted before the channel is added, since alpha_channel is no longer negative afterwards and
  // the convention below depends on it.
  const bool opaque = spec.alpha_channel < 0;
  if (opaque) AddOpaqueAlpha(image);
  // Colour stored without alpha is the colour itself, whatever the format's convention.
  ResolveConvention(image, opaque && mode == AlphaMode::Auto ? AlphaMode::Straight : mode);
  return image;
}

std::string WriterFormat(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == "webp") return "webp";  // written by libwebp itself
  if (!extension.empty()) {
    // The list of every writer costs a moment to build: only a refusal needs it.
    const auto output = OIIO::ImageOutput::create(extension);
    // An extension can name a writer directly, as "exr" does. A writer without alpha goes on to
    // the lookup below, which words the refusal.
    if (output && output->supports("alpha") && std::string(output->format_name()) != "null") {
      if (const char* lossy = LossyWriter(output->format_name())) {
        throw UsageError("OUT \"" + path +
                         "\" names a format that cannot keep the values written (" + lossy +
                         "); accepted: " + KnownWriters().withAlpha);
      }
      // The library's name rather than the extension, "tiff" for "out.tif", because WriteImage
      // compares it with such names.
      return output->format_name();
    }
    // Clears the message a failed create leaves behind, so that it does not turn up in a later,
    // unrelated error.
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
  // Settled before any per-pixel work. Two of the plans leave the image as it was read, and one
  // clears every byte of the first subimage, colour and alpha alike; the other subimages are not
  // touched under any plan.
  switch (PlanFrame(settings)) {
    case FramePlan::CopyInput:
    case FramePlan::LeaveOutput:
      return;
    case FramePlan::FillOutput:
      std::fill(image.pixels.begin(), image.pixels.end(), std::byte{0});
      return;
    case FramePlan::Render:
      break;
  }
  const OIIO::ImageSpec& spec = image.spec;
  // This layout is already the frame the effect takes, so it runs on the buffer directly with rows
  // of 4 * width bytes. Associated colour cannot go this way, because it has to follow the alpha.
  if (spec.format == TypeDesc::UINT8 && spec.nchannels == 4 && spec.alpha_channel == 3 &&
      image.convention == AlphaConvention::Straight) {
    const Image frame{reinterpret_cast<uint8_t*>(image.pixels.data()), 4 * spec.width, spec.width,
                      spec.height};
    ApplyInPlace(settings, AlphaPosition::Last, frame, bands);
    return;
  }
  const TypeDesc alphaType = spec.channelformat(spec.alpha_channel);
  if (spec.format == TypeDesc::UINT8) {
    ApplyDeep(settings, AlphaRule<uint8_t>{}, image, bands);
  } else if (spec.format == TypeDesc::UINT16) {
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", 16);
    // A 10-bit DPX gives 10 here. Values outside 1 to 15 count as the full 16.
    ApplyDeep(settings, AlphaRule<uint16_t>{bits > 0 && bits < 16 ? bits : 16}, image, bands);
  } else if (spec.format == TypeDesc::UINT32) {
    ApplyDeep(settings, AlphaRule<uint32_t>{}, image, bands);
  } else if (spec.format == TypeDesc::HALF) {
    ApplyDeep(settings, AlphaRule<Half>{}, image, bands);
  } else {
    ApplyDeep(settings, AlphaRule<float>{alphaType == TypeDesc::HALF}, image, bands);
  }
}

// Expects format from WriterFormat and leaves image unchanged. Refusals for subimages come before
// the output file is set up, and Commit is the last step, so no failure above it gets that far.
void WriteImage(const std::string& path, const std::string& format, const FileImage& image,
                const std::string& compression) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot write \"" + path + "\": " + why);
  };
  const auto refuseParts = [&](bool holdsMany) {
    if (image.otherParts.empty() || holdsMany) return;
    throw fail("the input has " + std::to_string(image.otherParts.size() + 1) + " subimages and " +
               format +
               " holds only one; accepted for such files: .exr, .tif (the first gets the "
               "effect, the others are copied)");
  };
  if (format == "webp") {
    refuseParts(false);
    WriteWebp(path, image, compression);
    return;
  }
  auto output = OIIO::ImageOutput::create(format);
  if (!output) throw fail(OIIO::geterror());
  OIIO::ImageSpec spec = image.spec;
  // A compression name belongs to its format, so one read from another format is dropped. The
  // caller's choice comes after this and wins over a kept one.
  if (format != image.formatName) spec.erase_attribute("compression");
  if (!compression.empty()) spec.attribute("compression", compression);
  if (format == "png") {
    if (spec.find_attribute("compression") == nullptr) spec.attribute("compression", "zip:1");
    // The reader names a gamma by its value rounded ("Gamma1.5" for 1.52), and the writer takes
    // the gamma from the name; this name makes it take the exact value.
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    if (space.starts_with("Gamma") && spec.find_attribute("oiio:Gamma") != nullptr) {
      spec.attribute("oiio:ColorSpace", "GammaCorrected");
    }
  }
  const bool associatedOut =
      format == "openexr" || (format == "tiff" && image.convention == AlphaConvention::Associated);
  const bool associatedIn = image.convention == AlphaConvention::Associated;
  const void* pixels = image.pixels.data();
  OIIO::ImageBuf converted;
  // A straight PNG going to OpenEXR is multiplied by alpha, an associated OpenEXR going to PNG
  // divided: colour 0.25 at alpha 0.5 becomes 0.5. TIFF holds both conventions, so it keeps the
  // image's own and never gets here.
  if (associatedIn != associatedOut) {
    // One convention to the other in float, as any compositing tool does between such files.
    OIIO::ImageSpec bufferSpec = spec;
    // The buffer holds every channel in the one type spec.format, so the per-channel types must
    // not describe it. The spec for the file keeps them.
    bufferSpec.channelformats.clear();
    const OIIO::ImageBuf source(bufferSpec, const_cast<std::byte*>(image.pixels.data()));
    const bool done = associatedOut ? OIIO::ImageBufAlgo::premult(converted, source)
                                    : OIIO::ImageBufAlgo::unpremult(converted, source);
    if (!done) throw fail(converted.geterror());
    // Points into converted, which is declared outside this block so that it lives until the
    // pixels are written.
    pixels = converted.localpixels();
  }
  if (associatedOut) {
    spec.erase_attribute("oiio:UnassociatedAlpha");
  } else {
    spec.attribute("oiio:UnassociatedAlpha", 1);  // the writer must not divide by alpha again
  }
  // OpenEXR needs the headers of all parts when the file is opened, so the specs are gathered
  // first; the pixels then follow in the same order.
  std::vector<OIIO::ImageSpec> specs = {spec};
  for (const StoredPart& part : image.otherParts) specs.push_back(part.spec);
  refuseParts(output->supports("multiimage") != 0);
  OutputFile file(path);
  if (!output->open(file.WritePath(), static_cast<int>(specs.size()), specs.data()) ||
      !output->write_image(spec.format, pixels)) {
    throw fail(output->geterror());
  }
  for (const StoredPart& part : image.otherParts) {
    // Each further subimage is started by opening again in append mode. TypeUnknown tells the
    // writer that the samples are in the part's own types, as ReadImage stored them.
    if (!output->open(file.WritePath(), part.spec, OIIO::ImageOutput::AppendSubimage) ||
        !output->write_image(OIIO::TypeUnknown, part.pixels.data())) {
      throw fail(output->geterror());
    }
  }
  if (!output->close()) throw fail(output->geterror());
  // Some writers report a failed encode and still close successfully (JPEG 2000 on an image of
  // fewer than 32 rows leaves a header and no pixels), while others leave harmless errors behind:
  // the file written must at least open as the image it is meant to be.
  const auto written = OIIO::ImageInput::open(file.WritePath());
  if (!written || written->spec().width != spec.width || written->spec().height != spec.height) {
    // The writer's own message explains more, if it left one; the general wording is for writers
    // that reported nothing.
    const std::string writer = output->geterror();
    OIIO::geterror();
    throw fail(!writer.empty()
                   ? writer
                   : "the " + format + " writer made a file that does not read back as the " +
                         std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                         " image written");
  }
  written->close();
  // Drops any harmless message the check left in the library's global error.
  OIIO::geterror();
  file.Commit();
}

}  // namespace spallow::cli
