#include "imageio/pixel_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "imageio/byte_order.h"

namespace spallow::imageio {
namespace {

// Whether runs from data fill planes of size bytes each exactly, no run crossing a plane's end.
bool RunsFill(const uint8_t* data, size_t size, uint64_t planes, uint64_t plane) {
  size_t in = 0;
  for (uint64_t p = 0; p < planes; ++p) {
    for (uint64_t out = 0; out < plane;) {
      if (in >= size) return false;
      const uint8_t head = data[in++];
      const uint64_t count = (head & 0x7Fu) + 1;
      const uint64_t literal = (head & 0x80u) == 0 ? count : 1;
      if (count > plane - out || literal > size - in) return false;
      in += literal;
      out += count;
    }
  }
  return true;
}

}  // namespace

void CheckIffTiles(std::FILE* file, const std::string& path) {
  uint8_t head[12];
  if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "FOR4", 4) != 0 ||
      std::memcmp(head + 8, "CIMG", 4) != 0) {
    return;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) return;
  const long end = std::ftell(file);
  if (std::fseek(file, 12, SEEK_SET) != 0) return;
  const auto fail = [&](const std::string& why) {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  uint32_t width = 0, height = 0;
  uint64_t channels = 0, bytes = 1;
  bool header = false;
  // Chunks are padded to 4 bytes; FOR4 groups (the tiles' TBMP) are entered.
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, file) != 8) return;
    const uint32_t size = BigEndian32(chunk + 4);
    const auto left = static_cast<uint64_t>(std::max<long>(end - std::ftell(file), 0));
    if (size > left) {
      // The library's reader decodes a cut tile from memory past its end.
      throw fail("its IFF " + std::string(reinterpret_cast<const char*>(chunk), 4) +
                 " chunk says " + std::to_string(size) + " bytes, but only " +
                 std::to_string(left) + " follow (truncated)");
    }
    if (std::memcmp(chunk, "FOR4", 4) == 0) {
      if (std::fseek(file, 4, SEEK_CUR) != 0) return;  // the group's type
      continue;
    }
    const bool tbhd = std::memcmp(chunk, "TBHD", 4) == 0;
    const bool tile = std::memcmp(chunk, "RGBA", 4) == 0;
    if (!tbhd && !tile) {
      if (std::fseek(file, static_cast<long>((uint64_t{size} + 3) & ~uint64_t{3}), SEEK_CUR) != 0)
        return;
      continue;
    }
    std::vector<uint8_t> data(size);
    if (std::fread(data.data(), 1, size, file) != size) return;
    if (std::fseek(file, static_cast<long>((4 - size % 4) % 4), SEEK_CUR) != 0) return;
    // The reader trusts the header it finds last and sizes a tile's data as its chunk less 8.
    if (tbhd) {
      if (header || size < 32) {
        throw fail(header ? "it holds more than one IFF image header"
                          : "its IFF image header is " + std::to_string(size) +
                                " bytes, fewer than 32 (damaged)");
      }
      width = BigEndian32(&data[0]);
      height = BigEndian32(&data[4]);
      const uint32_t flags = BigEndian32(&data[12]);
      channels = ((flags & 1u) != 0 ? 3 : 0) + ((flags & 2u) != 0 ? 1 : 0);
      bytes = BigEndian16(&data[16]) != 0 ? 2 : 1;
      header = true;
      // Other flags (black, a depth buffer) and an origin away from 0 the reader asserts on or
      // copies tiles by; the writers of these files set neither.
      const uint32_t x = BigEndian32(&data[24]), y = BigEndian32(&data[28]);
      if ((flags & ~3u) != 0 || x != 0 || y != 0) {
        throw fail("its IFF image header has flags " + std::to_string(flags) + " and origin (" +
                   std::to_string(x) + ", " + std::to_string(y) +
                   "); accepted: RGB (1) or RGBA (3) at (0, 0)");
      }
      if (width == 0 || height == 0 || channels == 0) {
        throw fail("its IFF image header says " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels of " + std::to_string(channels) +
                   " colour channels (damaged)");
      }
      continue;
    }
    if (!header || size < 8) {
      throw fail(header ? "its IFF tile chunk is " + std::to_string(size) +
                              " bytes, too few for its corners (damaged)"
                        : "its IFF tiles come before its image header (damaged)");
    }
    const uint32_t x1 = BigEndian16(&data[0]), y1 = BigEndian16(&data[2]);
    const uint32_t x2 = BigEndian16(&data[4]), y2 = BigEndian16(&data[6]);
    const std::string corners = "a tile from (" + std::to_string(x1) + ", " + std::to_string(y1) +
                                ") to (" + std::to_string(x2) + ", " + std::to_string(y2) + ")";
    if (x1 > x2 || y1 > y2 || x2 >= width || y2 >= height) {
      throw fail("its IFF image is " + std::to_string(width) + " x " + std::to_string(height) +
                 " and " + corners + " lies outside it (damaged)");
    }
    const uint64_t plane = uint64_t{x2 - x1 + 1} * (y2 - y1 + 1);
    const uint64_t raw = plane * channels * bytes;
    // Run-length coded wherever it is smaller than raw, whatever the header's compression says.
    if (size - 8 < raw && !RunsFill(&data[8], size - 8, channels * bytes, plane)) {
      throw fail("its IFF " + corners + " holds runs that do not fill its " +
                 std::to_string(channels) + " channels (damaged or cut short)");
    }
  }
}

}  // namespace spallow::imageio
