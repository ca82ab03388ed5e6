/*
 * Turns a DPX header into a DpxLayout, then measures, decodes and encodes rows from that layout
 * alone. The functions that name a reason are the gate: DecodeDpxRows and EncodeDpxRows check no
 * layout themselves, so DpxRowsUndecoded or DpxRowsUnencoded must have returned an empty string
 * first. Products of width, channels and rows are taken in 64 bits, because the header's 32-bit
 * fields can claim any size.
 */
#include "imageio/dpx_rows.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "imageio/byte_order.h"

namespace spallow::imageio {
namespace {

// Offsets in the header: the file information at 0, the image information at 768, its first
// element at 780.
constexpr size_t kHeaderBytes = 780 + 72;

uint32_t Word(const uint8_t* p, bool bigEndian) {
  return bigEndian ? BigEndian32(p) : LittleEndian32(p);
}

uint16_t Half(const uint8_t* p, bool bigEndian) {
  return bigEndian ? BigEndian16(p) : LittleEndian16(p);
}

// Rounds up to whole words: 4 samples take (4 + 2) / 3 = 2 words, the second holding one sample.
uint64_t WordsPerRow(const DpxLayout& layout, int channels) {
  return (uint64_t{layout.width} * static_cast<uint64_t>(channels) + 2) / 3;
}

}  // namespace

std::optional<DpxLayout> ReadDpxLayout(std::FILE* file) {
  std::array<uint8_t, kHeaderBytes> head{};
  const bool read = std::fread(head.data(), 1, head.size(), file) == head.size();
  std::rewind(file);
  // A file shorter than the 852 bytes read here counts as no DPX, whatever its first bytes are.
  if (!read) return std::nullopt;
  DpxLayout layout;
  // The magic number tells the byte order, so it has to be settled before any other field is read.
  if (std::memcmp(head.data(), "SDPX", 4) == 0) {
    layout.bigEndian = true;
  } else if (std::memcmp(head.data(), "XPDS", 4) != 0) {
    return std::nullopt;
  }
  const bool be = layout.bigEndian;
  layout.elements = Half(&head[770], be);
  layout.width = Word(&head[772], be);
  layout.height = Word(&head[776], be);
  layout.descriptor = head[800];
  layout.bits = head[803];
  layout.packing = Half(&head[804], be);
  layout.encoding = Half(&head[806], be);
  layout.dataOffset = Word(&head[808], be);
  // An element's own offset may be left undefined (all ones); the file's then holds.
  if (layout.dataOffset == 0xFFFFFFFFu) layout.dataOffset = Word(&head[4], be);
  const uint32_t padding = Word(&head[812], be);
  // All ones mark the field as undefined; taken literally they would add almost 4 GiB to each row.
  layout.rowPadding = padding == 0xFFFFFFFFu ? 0 : padding;
  return layout;
}

// Multiplies out the bytes of a row and the height. A 1920 x 1080 RGB image of 10 filled bits has
// 5760 samples a row, so 1920 words or 7680 bytes, and ends 8294400 bytes after dataOffset. Row
// padding is left out, which keeps the result a lower bound.
uint64_t DpxElementEnd(const DpxLayout& layout) {
  // Samples a pixel, on average for the subsampled chroma layouts.
  const int d = layout.descriptor;
  const int samples = d >= 1 && d <= 8                  ? 1
                      : d == 50 || d == 102 || d == 101 ? 3
                      : d == 51 || d == 52 || d == 103  ? 4
                      : d == 100                        ? 2
                      : d >= 150 && d <= 156            ? d - 148
                                                        : 0;
  // DpxCutShort takes 0 as nothing to compare, so a layout not understood here is never called
  // truncated.
  if (samples == 0 || layout.encoding != 0 || layout.bits <= 0) return 0;
  const uint64_t perRow = uint64_t{layout.width} * static_cast<uint64_t>(samples);
  const bool filled = layout.packing == 1 || layout.packing == 2;
  uint64_t bits = 0;
  if (layout.bits == 10 && filled) {
    bits = (perRow + 2) / 3 * 32;  // three samples a word
  } else if (layout.bits == 12 && filled) {
    // A filled 12-bit sample takes 16 bits of its own.
    bits = perRow * 16;
  } else if (layout.bits % 8 == 0) {
    bits = perRow * static_cast<uint64_t>(layout.bits);
  } else {  // packed rows may run on into the next one's first word
    // The bits are rounded up once for the whole image, not for each row: 3 rows of 5 samples at
    // 10 bits make 150 bits, so 19 bytes.
    return layout.dataOffset +
           (perRow * layout.height * static_cast<uint64_t>(layout.bits) + 7) / 8;
  }
  // Each branch that gets here gives a whole number of bytes, so the division loses nothing.
  return layout.dataOffset + bits / 8 * layout.height;
}

int DpxDecodedChannels(const DpxLayout& layout) {
  switch (layout.descriptor) {
    case 1:  // red
    case 2:  // green
    case 3:  // blue
    case 4:  // alpha
    case 6:  // luma
      return 1;
    case 50:  // RGB
      return 3;
    case 51:  // RGBA
      return 4;
    default:  // ABGR and the chroma layouts are reordered or resampled by the reader
      return 0;
  }
}

// RGB rows are multiples of three and never match. RGBA of width 1024 does, as 4096 leaves 1,
// while width 1920 leaves 0.
bool DpxReaderMisreads(const DpxLayout& layout, int channels) {
  return layout.bits == 10 && (layout.packing == 1 || layout.packing == 2) &&
         uint64_t{layout.width} * static_cast<uint64_t>(channels) % 3 == 1;
}

// The first test that fails names the reason, worded to follow "it is" in the message
// DpxRowsToDecode throws.
std::string DpxRowsUndecoded(const DpxLayout& layout, int channels) {
  if (layout.bits != 10) return "not 10 bits a sample";
  if (layout.packing != 1 && layout.packing != 2) return "not filled three samples to a word";
  if (layout.encoding != 0) return "run-length encoded";
  if (layout.elements != 1) return "of " + std::to_string(layout.elements) + " image elements";
  const int decoded = DpxDecodedChannels(layout);
  if (decoded == 0) return "of descriptor " + std::to_string(layout.descriptor);
  if (decoded != channels) {
    return "of " + std::to_string(channels) + " channels read for descriptor " +
           std::to_string(layout.descriptor);
  }
  return {};
}

bool DecodeDpxRows(std::FILE* file, const DpxLayout& layout, int channels, uint32_t firstRow,
                   uint32_t rows, uint16_t* out) {
  const uint64_t words = WordsPerRow(layout, channels);
  const uint64_t rowBytes = words * 4 + layout.rowPadding;
  const uint64_t start = layout.dataOffset + uint64_t{firstRow} * rowBytes;
  // long may have 32 bits, so a start beyond its range is refused before the cast could change it.
  if (start > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
      std::fseek(file, static_cast<long>(start), SEEK_SET) != 0) {
    return false;
  }
  // Method A keeps the two padding bits below the samples, method B above them.
  const int low = layout.packing == 1 ? 2 : 0;
  const uint64_t samples = uint64_t{layout.width} * static_cast<uint64_t>(channels);
  // The padding is skipped, never held: a header may claim any amount of it.
  std::vector<uint8_t> row(words * 4);
  for (uint32_t r = 0; r < rows; ++r) {
    // Skipping before each row but the first means that the last row's padding need not be in the
    // file.
    if (r > 0 && layout.rowPadding > 0 && std::fseek(file, layout.rowPadding, SEEK_CUR) != 0) {
      return false;
    }
    // On a short read the rows already decoded stay in out, so a caller must not take out as
    // complete after false.
    if (std::fread(row.data(), 1, row.size(), file) != row.size()) return false;
    for (uint64_t s = 0; s < samples; ++s) {
      // Sample 4 lies in the second word, at byte 4; with method A it is shifted down by 2 + 10 =
      // 12. Widening repeats the top bits below, so that 1023 becomes 65535 and 0 stays 0.
      const uint32_t word = Word(&row[s / 3 * 4], layout.bigEndian);
      // The first sample of a word is its highest.
      const auto v = static_cast<uint16_t>(word >> (low + 10 * (2 - int(s % 3))) & 0x3FFu);
      *out++ = static_cast<uint16_t>(v << 6 | v >> 4);
    }
  }
  return true;
}

std::string DpxRowsUnencoded(const DpxLayout& layout, int channels) {
  // The library packs 12-bit samples however its header names their packing.
  const bool filled = layout.packing == 1 || layout.packing == 2;
  if (layout.bits != 8 && layout.bits != 16 && layout.bits != 32 &&
      !(layout.bits == 10 && filled)) {
    return std::to_string(layout.bits) + " bits a sample, packing " +
           std::to_string(layout.packing);
  }
  if (layout.encoding != 0) return "run-length encoded";
  if (layout.elements != 1) return "of " + std::to_string(layout.elements) + " image elements";
  // EncodeDpxRows puts each row straight after the last and has no place for padding.
  if (layout.rowPadding != 0) return "with padding after each row";
  if (DpxDecodedChannels(layout) != channels) {
    return "of " + std::to_string(channels) + " channels for descriptor " +
           std::to_string(layout.descriptor);
  }
  return {};
}

// The default stands for 32 bits, the one depth left once DpxRowsUnencoded has passed the layout.
// Five samples take 8 bytes at 10 bits, two whole words, but 10 bytes at 16 bits.
uint64_t DpxRowBytes(const DpxLayout& layout, int channels) {
  const uint64_t samples = uint64_t{layout.width} * static_cast<uint64_t>(channels);
  switch (layout.bits) {
    case 8:
      return samples;
    case 10:
      return (samples + 2) / 3 * 4;
    case 16:
      return samples * 2;
    default:
      return samples * 4;
  }
}

void EncodeDpxRows(const DpxLayout& layout, int channels, const void* samples, uint32_t rows,
                   uint8_t* out) {
  const uint64_t count = uint64_t{layout.width} * static_cast<uint64_t>(channels);
  const uint64_t rowBytes = DpxRowBytes(layout, channels);
  const bool be = layout.bigEndian;
  // Writes value by shifts, lowest byte first or mirrored, so the result does not depend on the
  // machine's own byte order.
  const auto put = [be](uint8_t* at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      at[be ? size - 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  // Three views of one buffer; the layout's bits decide which is read, so the samples must really
  // be of that type.
  const auto* bytes = static_cast<const uint8_t*>(samples);
  const auto* words = static_cast<const uint16_t*>(samples);
  const auto* floats = static_cast<const float*>(samples);
  for (uint32_t r = 0; r < rows; ++r, out += rowBytes) {
    std::memset(out, 0, rowBytes);
    const uint64_t first = uint64_t{r} * count;
    switch (layout.bits) {
      case 8:
        std::memcpy(out, bytes + first, count);
        break;
      case 10: {
        // Three to a word, the first highest; method A keeps the two spare bits lowest.
        const int low = layout.packing == 1 ? 2 : 0;
        for (uint64_t s = 0; s < count; s += 3) {
          uint32_t word = 0;
          // The second bound ends a partly filled last word: with 4 samples, its word holds sample
          // 3 at the top and zeros in the other two places.
          for (uint64_t k = s; k < s + 3 && k < count; ++k) {
            // Dropping the low 6 bits exactly undoes the decoder's widening, so 10-bit values
            // survive a round trip.
            word |= uint32_t{static_cast<uint16_t>(words[first + k] >> 6)}
                    << (low + 10 * (2 - int(k - s)));
          }
          put(out + s / 3 * 4, word, 4);
        }
        break;
      }
      case 16:
        for (uint64_t s = 0; s < count; ++s) put(out + 2 * s, words[first + s], 2);
        break;
      default:
        for (uint64_t s = 0; s < count; ++s) {
          uint32_t bits;
          // The float's bit pattern is copied, not its value converted, so that put can order its
          // bytes.
          std::memcpy(&bits, &floats[first + s], 4);
          put(out + 4 * s, bits, 4);
        }
        break;
    }
  }
}

}  // namespace spallow::imageio
