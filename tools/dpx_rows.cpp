#include "tools/dpx_rows.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace spallow::cli {
namespace {

// Offsets in the header: the file information at 0, the image information at 768, its first
// element at 780.
constexpr size_t kHeaderBytes = 780 + 72;

uint32_t Word(const uint8_t* p, bool bigEndian) {
  return bigEndian ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                   : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint16_t Half(const uint8_t* p, bool bigEndian) {
  return static_cast<uint16_t>(bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

uint64_t WordsPerRow(const DpxLayout& layout, int channels) {
  return (uint64_t{layout.width} * static_cast<uint64_t>(channels) + 2) / 3;
}

}  // namespace

std::optional<DpxLayout> ReadDpxLayout(std::FILE* file) {
  std::array<uint8_t, kHeaderBytes> head{};
  const bool read = std::fread(head.data(), 1, head.size(), file) == head.size();
  std::rewind(file);
  if (!read) return std::nullopt;
  DpxLayout layout;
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
  layout.rowPadding = padding == 0xFFFFFFFFu ? 0 : padding;
  return layout;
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

bool DpxReaderMisreads(const DpxLayout& layout, int channels) {
  return layout.bits == 10 && (layout.packing == 1 || layout.packing == 2) &&
         uint64_t{layout.width} * static_cast<uint64_t>(channels) % 3 == 1;
}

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
    if (r > 0 && layout.rowPadding > 0 && std::fseek(file, layout.rowPadding, SEEK_CUR) != 0) {
      return false;
    }
    if (std::fread(row.data(), 1, row.size(), file) != row.size()) return false;
    for (uint64_t s = 0; s < samples; ++s) {
      const uint32_t word = Word(&row[s / 3 * 4], layout.bigEndian);
      // The first sample of a word is its highest.
      const auto v = static_cast<uint16_t>(word >> (low + 10 * (2 - int(s % 3))) & 0x3FFu);
      *out++ = static_cast<uint16_t>(v << 6 | v >> 4);
    }
  }
  return true;
}

}  // namespace spallow::cli
