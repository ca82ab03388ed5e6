#include "imageio/png_decoder.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "imageio/byte_order.h"
#include "imageio/png_format.h"

namespace spallow::imageio {
namespace {

#if defined(__SSE2__)
// Paeth on four-byte pixels, the bytes of a pixel side by side in 16-bit lanes: each pixel
// depends on the one before, its bytes not on each other. The most common filter of RGBA files,
// and byte by byte the slowest step of decoding them.
void PaethRgba(uint8_t* row, const uint8_t* prior, size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  const auto load = [&](const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
  };
  const auto abs = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const auto select = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  __m128i a = zero, c = zero;  // the pixel to the left and the one above it
  for (size_t i = 0; i < bytes; i += 4) {
    const __m128i b = load(prior + i);
    const __m128i pa = abs(_mm_sub_epi16(b, c));
    const __m128i pb = abs(_mm_sub_epi16(a, c));
    const __m128i pc = abs(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    const __m128i useA = _mm_and_si128(_mm_cmpeq_epi16(_mm_min_epi16(pa, pb), pa),
                                       _mm_cmpeq_epi16(_mm_min_epi16(pa, pc), pa));
    const __m128i useB = _mm_cmpeq_epi16(_mm_min_epi16(pb, pc), pb);
    const __m128i predicted = select(useA, a, select(useB, b, c));
    const __m128i sum = _mm_add_epi16(load(row + i), predicted);
    const __m128i bytesOut = _mm_packus_epi16(_mm_and_si128(sum, _mm_set1_epi16(0xFF)), zero);
    const int32_t word = _mm_cvtsi128_si32(bytesOut);
    std::memcpy(row + i, &word, 4);
    a = _mm_unpacklo_epi8(bytesOut, zero);
    c = b;
  }
}
#endif

// Undoes a row's filter in place; prior is the row above, already undone (zeros for the first).
// False for a filter type the format does not have.
bool Unfilter(uint8_t type, uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      return true;
    case 3:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (prior[i] >> 1));
      for (size_t i = bpp; i < bytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      }
      return true;
    case 4:
#if defined(__SSE2__)
      if (bpp == 4) {
        PaethRgba(row, prior, bytes);
        return true;
      }
#endif
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      for (size_t i = bpp; i < bytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      }
      return true;
    default:
      return false;
  }
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t channels = 0;  // 3 or 4
};

// The header chunk's body, if it is of an image this decoder takes.
std::optional<Header> CommonHeader(const uint8_t* body, uint64_t maxPixels) {
  Header header;
  header.width = BigEndian32(body);
  header.height = BigEndian32(body + 4);
  const uint8_t depth = body[8], colour = body[9];
  // 8 bits, RGB or RGBA, deflate, the one filter method, no interlacing.
  if (depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 ||
      body[12] != 0) {
    return std::nullopt;
  }
  if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFF ||
      header.height > 0x7FFFFFFF || uint64_t{header.width} * header.height > maxPixels) {
    return std::nullopt;
  }
  header.channels = colour == 6 ? 4 : 3;
  return header;
}

bool HeadIsCommon(std::span<const uint8_t> head) {
  return head.size() >= kPngHeadBytes && std::memcmp(head.data(), kPngSignature, 8) == 0 &&
         BigEndian32(head.data() + 8) == 13 && std::memcmp(head.data() + 12, "IHDR", 4) == 0;
}

}  // namespace

bool IsCommonPng(std::span<const uint8_t> head, uint64_t maxPixels) {
  return HeadIsCommon(head) && CommonHeader(head.data() + 16, maxPixels).has_value();
}

std::optional<DecodedPng> DecodeCommonPng(std::span<const uint8_t> file, uint64_t maxPixels) {
  if (file.size() < 8 || std::memcmp(file.data(), kPngSignature, 8) != 0) return std::nullopt;
  Header header;
  std::vector<uint8_t> joined;  // the image data when it spans several chunks
  std::span<const uint8_t> data;
  size_t idatChunks = 0;
  bool ended = false, afterData = false;
  DecodedPng image;
  for (size_t at = 8; !ended;) {
    if (file.size() - at < 12) return std::nullopt;
    const uint32_t length = BigEndian32(file.data() + at);
    if (length > file.size() - at - 12) return std::nullopt;
    const uint8_t* type = file.data() + at + 4;
    const uint8_t* body = type + 4;
    if (libdeflate_crc32(0, type, length + 4) != BigEndian32(body + length)) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (at == 8) {
      if (name != "IHDR" || length != 13) return std::nullopt;
      const std::optional<Header> common = CommonHeader(body, maxPixels);
      if (!common) return std::nullopt;
      header = *common;
    } else if (name == "IDAT") {
      if (afterData) return std::nullopt;  // image data split by other chunks
      ++idatChunks;
      if (idatChunks == 1) {
        data = {body, length};
      } else {
        if (idatChunks == 2) joined.assign(data.begin(), data.end());
        joined.insert(joined.end(), body, body + length);
      }
    } else if (name == "IEND") {
      ended = true;
    } else if (name == "tRNS" || (type[0] & 0x20) == 0) {
      // A colour key to turn into alpha, or a critical chunk (a palette among them): the
      // general reader knows what to do with them.
      if (name != "PLTE") return std::nullopt;
    } else {
      afterData = afterData || idatChunks > 0;
      image.chunks.push_back(
          {std::string(name), std::vector<uint8_t>(body, body + length), idatChunks > 0});
    }
    at += size_t{length} + 12;
  }
  if (idatChunks == 0) return std::nullopt;
  if (idatChunks > 1) data = joined;

  const size_t rowBytes = header.channels * header.width;
  const size_t lineBytes = rowBytes + 1;
  const size_t filteredSize = lineBytes * header.height;
  const auto filtered = std::make_unique_for_overwrite<uint8_t[]>(filteredSize);
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>
      decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (decompressor == nullptr) throw std::bad_alloc();
  size_t got = 0;
  if (libdeflate_zlib_decompress(decompressor.get(), data.data(), data.size(), filtered.get(),
                                 filteredSize, &got) != LIBDEFLATE_SUCCESS ||
      got != filteredSize) {
    return std::nullopt;
  }

  image.width = static_cast<int32_t>(header.width);
  image.height = static_cast<int32_t>(header.height);
  image.rgba.resize(size_t{4} * header.width * header.height);
  const std::vector<uint8_t> zeros(rowBytes, 0);
  const uint8_t* prior = zeros.data();
  for (size_t y = 0; y < header.height; ++y) {
    uint8_t* line = filtered.get() + y * lineBytes;
    if (!Unfilter(line[0], line + 1, prior, rowBytes, header.channels)) return std::nullopt;
    prior = line + 1;
    uint8_t* out = image.rgba.data() + y * 4 * header.width;
    if (header.channels == 4) {
      std::memcpy(out, line + 1, rowBytes);
      continue;
    }
    for (size_t x = 0; x < header.width; ++x) {
      std::memcpy(out + 4 * x, line + 1 + 3 * x, 3);
      out[4 * x + 3] = 0xFF;
    }
  }
  return image;
}

}  // namespace spallow::imageio
