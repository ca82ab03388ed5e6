/*
 * Follows the directory chain of a TIFF block just far enough to cut the link after the first
 * directory and zero the JPEG data the second one points to, all within the block's existing
 * length.
 */
#include "imageio/exif.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace spallow::imageio {

void DropExifThumbnail(std::span<uint8_t> exif) {
  // Offsets in the block count from the TIFF header, so the prefix has to go before any is used.
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 8) return;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return;
  const auto read = [&](size_t at, int bytes) -> std::optional<uint32_t> {
    // Subtracting after the first test avoids a sum that could wrap.
    if (at > exif.size() || exif.size() - at < static_cast<size_t>(bytes)) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint32_t byte = exif[at + static_cast<size_t>(little ? bytes - 1 - i : i)];
      value = value << 8 | byte;
    }
    return value;
  };
  // Gives where the link to the next directory sits: one at 8 with 3 entries ends at 8 + 2 + 36 =
  // 46.
  const auto entriesEnd = [&](uint32_t directory) -> std::optional<size_t> {
    const std::optional<uint32_t> count = read(directory, 2);
    if (!count) return std::nullopt;
    return size_t{directory} + 2 + 12 * size_t{*count};
  };
  const std::optional<uint32_t> first = read(4, 4);
  const std::optional<size_t> link = first ? entriesEnd(*first) : std::nullopt;
  const std::optional<uint32_t> second = link ? read(*link, 4) : std::nullopt;
  if (!second) return;
  // The link is cut before the second directory is checked, so a damaged one is unlinked too.
  std::fill_n(exif.begin() + static_cast<std::ptrdiff_t>(*link), 4, uint8_t{0});
  const std::optional<size_t> end = entriesEnd(*second);
  // Past this point every entry lies inside the block, which lets the loop dereference read's
  // result.
  if (*second == 0 || !end || *end > exif.size()) return;
  // JPEGInterchangeFormat and its length; an uncompressed thumbnail's strips are rare enough
  // that unlinking it is all they get.
  std::optional<uint32_t> offset, length;
  for (size_t entry = size_t{*second} + 2; entry < *end; entry += 12) {
    const uint32_t tag = *read(entry, 2);
    if (tag == 0x0201) offset = read(entry + 8, 4);
    if (tag == 0x0202) length = read(entry + 8, 4);
  }
  if (offset && length && *offset <= exif.size() && *length <= exif.size() - *offset) {
    std::fill_n(exif.begin() + static_cast<std::ptrdiff_t>(*offset), *length, uint8_t{0});
  }
}

}  // namespace spallow::imageio
