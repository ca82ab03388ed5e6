/*
 * Reads a few fields of a DPX, PSD, DDS or OpenEXR header with plain stdio and throws Failure when
 * they ask for more than the file or the pixel limit allows, or would keep the reader from
 * returning. The four checks share no state, and each returns quietly when its signature is absent
 * or a read comes up short, so that the reader gives its own report. PSD sections are walked by
 * one function that hands the image resources to another. The OpenEXR check gathers an ExrPart
 * from each header, tests its width, and adds up its blocks of pixels for one last test.
 */
#include "imageio/header_checks.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "base/errors.h"
#include "imageio/byte_order.h"

namespace spallow::imageio {
namespace {

// What the OpenEXR library sizes its buffers and tables by, as one part's header gives it.
struct ExrPart {
  int64_t width = 0, height = 0;  // of the data window; 0 without one
  // A header without a compression attribute counts as 0, one row at a time.
  int compression = 0;
  bool tiled = false;
  int64_t tileWidth = 0, tileHeight = 0;  // 0 without a tile description
};

// Rows the library decompresses at a time, by compression (none, RLE, ZIPS, ZIP, PIZ, PXR24,
// B44, B44A, DWAA, DWAB); an unknown one the library refuses itself.
int64_t RowsAtATime(int compression) {
  // Indexed by the compression byte: 3 (ZIP) gives 16 rows, 9 (DWAB) gives 256. A value outside
  // 0..9 gives 1, the smallest count, so it does not bring about a refusal by itself.
  static constexpr int64_t kRows[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  return compression >= 0 && compression < 10 ? kRows[compression] : 1;
}

}  // namespace

void CheckDpxHeader(std::FILE* file, const std::string& path) {
  // 36 bytes reach just past the four-byte field at byte 32.
  std::array<uint8_t, 36> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size()) return;
  const bool big = std::memcmp(head.data(), "SDPX", 4) == 0;
  if (!big && std::memcmp(head.data(), "XPDS", 4) != 0) return;
  uint32_t claimed = 0;
  for (int i = 0; i < 4; ++i) {
    // i runs from the most significant byte down: byte 32 + i in a big-endian file, 35 - i in a
    // little-endian one. Little-endian 00 08 00 00 gets its 8 at i = 2, from byte 33, shifted by
    // 8: 2048.
    claimed |= uint32_t{head[static_cast<size_t>(32 + (big ? i : 3 - i))]} << (8 * (3 - i));
  }
  if (claimed == 0xFFFFFFFFu || std::fseek(file, 0, SEEK_END) != 0) return;  // undefined
  const long size = std::ftell(file);
  // A failed ftell gives -1, which the cast would turn into a huge size, so the sign is tested
  // first. The claim is held against the whole file, headers included, and one equal to it passes.
  if (size >= 0 && claimed > static_cast<uint64_t>(size)) {
    throw Failure("cannot read \"" + path + "\": its DPX header claims " + std::to_string(claimed) +
                  " bytes of user data, more than the " + std::to_string(size) +
                  " bytes of the file (damaged or truncated)");
  }
}

namespace {

// Each image resource block of a PSD, from..end: "8BIM", an id, a name padded to an even length,
// and a length the reader allocates before it reads: one beyond the section is refused.
void CheckPsdResources(std::FILE* file, const std::string& path, uint64_t from, uint64_t end) {
  // 12 bytes are the smallest block: signature 4, id 2, an empty name padded to 2, length 4. Fewer
  // bytes left over at the end are ignored. The step is at the foot of the loop, because a block's
  // length is known only once it is read.
  for (uint64_t at = from; at + 12 <= end;) {
    std::array<uint8_t, 7> head{};  // signature, id, the name's length
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(head.data(), 1, head.size(), file) != head.size() ||
        std::memcmp(head.data(), "8BIM", 4) != 0) {
      return;  // the reader says what is wrong
    }
    // Adding 2 and clearing the low bit counts the length byte and rounds up to even: a name of 0
    // takes 2 bytes, one of 4 or 5 takes 6.
    const uint64_t name = (uint64_t{head[6]} + 2) & ~uint64_t{1};  // with its length byte
    const uint64_t lengthAt = at + 6 + name;
    std::array<uint8_t, 4> field{};
    // A long name can push the length field over the section's end. Stopping here also keeps the
    // subtraction below from wrapping under zero.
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
    // Data is padded to an even length too: 5 bytes take 6. After an odd last block this may land
    // one past end, which the loop's condition takes as finished. Each pass moves on by at least
    // 12 bytes, so the walk ends.
    at = lengthAt + 4 + ((claimed + 1) & ~uint64_t{1});
  }
}

}  // namespace

void CheckPsdSections(std::FILE* file, const std::string& path) {
  // The fixed PSD header is 26 bytes long, and the first section's length field follows it
  // directly.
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
    // In a PSB just the third section has the wide length; the first two keep 4 bytes as in a PSD.
    const int width = big && i == 2 ? 8 : 4;
    std::array<uint8_t, 8> field{};
    // Seeks afresh for each section, as the walk through the resources leaves the position
    // elsewhere. A full read also proves that at + width lies within the file, so size - at below
    // cannot wrap.
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(field.data(), 1, static_cast<size_t>(width), file) !=
            static_cast<size_t>(width)) {
      return;  // the reader says what is missing
    }
    uint64_t claimed = 0;
    // Big-endian, the first byte highest: 00 00 03 00 gives 768.
    for (int b = 0; b < width; ++b) claimed = claimed << 8 | field[static_cast<size_t>(b)];
    at += static_cast<uint64_t>(width);
    if (claimed > size - at) {
      throw Failure("cannot read \"" + path + "\": its PSD header claims " +
                    std::to_string(claimed) + " bytes of " + sections[i] + " at byte " +
                    std::to_string(at) + ", more than the " + std::to_string(size) +
                    " bytes of the file hold there (damaged or truncated)");
    }
    // Comes after the section's own claim has passed, so the end given to the walk lies inside the
    // file.
    if (i == 1) CheckPsdResources(file, path, at, at + claimed);
    at += claimed;
  }
}

void CheckDdsHeader(std::FILE* file, const std::string& path) {
  // 108 bytes end with the last field read here, the alpha mask at 104.
  std::array<uint8_t, 108> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size() ||
      std::memcmp(head.data(), "DDS ", 4) != 0) {
    return;
  }
  // Offsets count from the start of the file, with the four signature bytes: the header's size is
  // at 4, the pixel format's at 76, its flags at 80, and the masks at 92, 96, 100 and 104.
  const auto word = [&](size_t at) { return LittleEndian32(&head[at]); };
  // Headers and pixel formats of other sizes the reader refuses itself.
  if (word(4) != 124 || word(76) != 32) return;
  constexpr uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCC = 0x4, kRgb = 0x40,
                     kLuminance = 0x20000;
  const uint32_t flags = word(80);
  if ((flags & kFourCC) != 0) return;
  constexpr const char* kMasks[] = {"red", "green", "blue", "alpha"};
  // Indices into kMasks, in the order the message names them. Flags that match no branch leave it
  // empty, and the file passes.
  std::vector<int> read;
  // The order of the branches matters, since the first match decides. Flags 0x41 (RGB with alpha
  // pixels) give 0, 1, 2 and then 3 from the test below; 0x3 gives 3 and 1, and the search keeps 3
  // from being added twice.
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
  // The first empty mask in use throws; the loops inside merely build its message.
  for (const int mask : read) {
    if (word(92 + 4 * static_cast<size_t>(mask)) != 0) continue;
    std::string used, masks;
    for (size_t i = 0; i < read.size(); ++i) {
      // Joins the names as a sentence does: "red, green and blue", or "alpha and green" for two.
      used += std::string(i == 0 ? "" : i + 1 == read.size() ? " and " : ", ") + kMasks[read[i]];
    }
    // Lists the four masks whether in use or not, so the message shows the header as it stands.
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
    // False means the file ended inside the name. True with an empty text is a lone zero byte,
    // which closes a list of attributes or channels; callers test for both. After 256 characters
    // without a terminator the next byte belongs to the next field.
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
    return static_cast<int32_t>(LittleEndian32(b));
  };
  // Bit 0x10 of this byte marks a multi-part file, 0x02 a tiled one of a single part.
  const bool multipart = (head[5] & 0x10) != 0;
  int parts = 0;
  // The library allocates a table of every part's chunks (and a few words a row) on opening;
  // the file holds an offset and a chunk header of at least 8 bytes for each.
  uint64_t chunks = 0;
  // The window of the first part that has pixels, kept for the message after the loop.
  std::string claim;
  while (true) {  // a multi-part file's headers end with an empty one
    ExrPart part;
    // In a multi-part file each part's "type" attribute tells instead, further down.
    part.tiled = (head[5] & 0x02) != 0 && !multipart;
    std::string name, type;
    // Still 0 after the inner loop when a header is empty or the file has ended; either stops the
    // outer loop.
    int attributes = 0;
    while (word(&name) && !name.empty()) {
      unsigned char size[4];
      if (!word(&type) || !read(size, 4)) return;
      // The size is signed, so a negative one is refused as well. Once this test passes, skipping
      // bytes stays within the file.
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
        // Channels are followed to their empty name and not by the attribute's size, for the same
        // reason as the fixed types.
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
        // Holds the longest entry of kFixed, m44d with 128 bytes; a longer type added there needs
        // a larger buffer.
        unsigned char value[128];
        if (!read(value, static_cast<size_t>(fixed->second))) return;
        if (name == "dataWindow" && type == "box2i") {
          // The box holds x and y of its first corner, then of its last, both inclusive: 0 to 1919
          // is 1920 wide. Widening before the subtraction keeps corners at the two ends of the
          // 32-bit range from overflowing.
          part.width = int64_t{int32At(value + 8)} - int32At(value) + 1;
          part.height = int64_t{int32At(value + 12)} - int32At(value + 4) + 1;
        } else if (name == "compression" && type == "compression") {
          part.compression = value[0];
        } else if (name == "tiles" && type == "tiledesc") {
          // Read as unsigned, so a size with its top bit set is large and not negative.
          part.tileWidth = static_cast<uint32_t>(int32At(value));
          part.tileHeight = static_cast<uint32_t>(int32At(value + 4));
          // The low four bits hold the level mode, the high four the rounding. Without a tile
          // description *levelMode keeps the caller's value, so the caller must set it beforehand.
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
    // An empty or inverted window adds no blocks and is left to the reader.
    if (part.width > 0 && part.height > 0) {
      if (static_cast<uint64_t>(part.width) * static_cast<uint64_t>(rows) > maxPixels) {
        throw fail(window + ", read " + std::to_string(rows) +
                   " rows at a time by its compression: more than the limit of " +
                   std::to_string(maxPixels) + " pixels; raise the limit with --max-pixels");
      }
      // Rounds up, for a last block that is partly filled: 1080 rows by 16 make 68.
      const auto across = [](int64_t size, int64_t unit) {
        return static_cast<uint64_t>((size + unit - 1) / unit);
      };
      // 1920 x 1080 in tiles of 64 x 64 makes 30 * 17 = 510 blocks. Smaller MIP levels are not
      // counted, so the sum stays a lower bound. A tiled part without usable tile sizes counts one
      // block a row, since rows is 1 there.
      chunks += part.tiled && part.tileWidth > 0 && part.tileHeight > 0
                    ? across(part.width, part.tileWidth) * across(part.height, part.tileHeight)
                    : across(part.height, rows);
      if (claim.empty()) claim = window;
    }
    ++parts;
    // A single-part file has one header and no empty one behind it.
    if (!multipart || std::feof(file)) break;
  }
  constexpr uint64_t kLeastChunkBytes = 16;
  // The position is now just behind the headers, so this is what remains for the tables and the
  // blocks.
  const auto rest = static_cast<uint64_t>(std::max<long>(end - std::ftell(file), 0));
  // Dividing the rest avoids multiplying a large count: with 1000 bytes left, 62 blocks pass and
  // 63 are refused.
  if (chunks > rest / kLeastChunkBytes) {
    throw fail((parts > 1 ? "its OpenEXR parts' data windows make" : claim + ":") + " " +
               std::to_string(chunks) +
               " blocks of pixels, whose table and headers alone take more than the " +
               std::to_string(rest) + " bytes the rest of the file holds (truncated)");
  }
}

}  // namespace spallow::imageio
