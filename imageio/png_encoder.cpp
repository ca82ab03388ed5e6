#include "imageio/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "imageio/png_format.h"
#include "render/parallel_for.h"

namespace spallow::imageio {
namespace {

// Well below the format's 2^31 - 1 bytes a chunk.
constexpr size_t kMaxChunkData = size_t{1} << 30;
constexpr size_t kWindow = 32768;  // deflate's, the most a dictionary can hold

// Bytes that are written before they are read: no time spent clearing them first.
struct Bytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;

  explicit Bytes(size_t n = 0) : data(std::make_unique_for_overwrite<uint8_t[]>(n)), size(n) {}
  std::span<const uint8_t> first(size_t n) const { return {data.get(), n}; }
};

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

void PutBigEndian(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// A chunk from pieces, so the image data is never copied to be framed.
void WriteChunk(const PngSink& sink, const char* type,
                std::initializer_list<std::span<const uint8_t>> pieces) {
  size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  uint8_t head[8];
  PutBigEndian(head, static_cast<uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  sink(head, sizeof head);
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    crc = libdeflate_crc32(crc, piece.data(), piece.size());
    sink(piece.data(), piece.size());
  }
  uint8_t tail[4];
  PutBigEndian(tail, crc);
  sink(tail, sizeof tail);
}

void WriteImageData(const PngSink& sink, std::span<const uint8_t> data) {
  do {
    const size_t size = std::min(data.size(), kMaxChunkData);
    WriteChunk(sink, "IDAT", {data.first(size)});
    data = data.subspan(size);
  } while (!data.empty());
}

void FilterRow(Filter filter, const uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp,
               uint8_t* out) {
  switch (filter) {
    case kNone:
      std::memcpy(out, row, bytes);
      return;
    case kSub:
      std::memcpy(out, row, std::min(bpp, bytes));
      for (size_t i = bpp; i < bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      return;
    case kUp:
      for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
      return;
    case kAverage:
      for (size_t i = 0; i < bytes; ++i) {
        const unsigned a = i >= bpp ? row[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(row[i] - ((a + prior[i]) >> 1));
      }
      return;
    case kPaeth:
      for (size_t i = 0; i < bytes; ++i) {
        const uint8_t a = i >= bpp ? row[i - bpp] : 0;
        const uint8_t c = i >= bpp ? prior[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(row[i] - Paeth(a, prior[i], c));
      }
      return;
  }
}

// The sum of the filtered bytes read as signed, the usual measure of what deflates best.
uint64_t Cost(const uint8_t* filtered, size_t bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i)
    sum += static_cast<uint64_t>(std::abs(int{static_cast<int8_t>(filtered[i])}));
  return sum;
}

struct Layout {
  size_t bpp = 0;        // bytes a pixel
  size_t rowBytes = 0;   // a row's samples, without its filter byte
  size_t lineBytes = 0;  // a filtered row: its filter byte and samples
};

// Filters rows [begin, end) into out, lineBytes each. The lowest levels take one filter for
// every row: at those levels choosing per row costs more time than the smaller file saves.
class RowFilter {
 public:
  RowFilter(const PngRows& rows, const Layout& layout, int level)
      : rows_(rows), layout_(layout), level_(level) {
    const size_t scratch = level_ >= 4 ? 4 : 0;
    if (rows_.bitDepth == 16)
      scratch_.resize(layout_.rowBytes * (2 + scratch));
    else
      scratch_.resize(layout_.rowBytes * scratch);
    zeros_.assign(layout_.rowBytes, 0);
  }

  void Run(int32_t begin, int32_t end, uint8_t* out) {
    for (int32_t y = begin; y < end; ++y, out += layout_.lineBytes) {
      const uint8_t* row = Samples(y, 0);
      const uint8_t* prior = y > 0 ? Samples(y - 1, 1) : zeros_.data();
      if (level_ < 4) {
        const Filter filter = level_ == 0 ? kNone : kUp;
        out[0] = filter;
        FilterRow(filter, row, prior, layout_.rowBytes, layout_.bpp, out + 1);
        continue;
      }
      ChooseAndFilter(row, prior, out);
    }
  }

 private:
  // Row y as big-endian samples; slot keeps two converted rows apart.
  const uint8_t* Samples(int32_t y, int slot) {
    const auto* base = static_cast<const uint8_t*>(rows_.pixels) + rows_.rowBytes * y;
    if (rows_.bitDepth == 8) return base;
    uint8_t* converted = scratch_.data() + layout_.rowBytes * static_cast<size_t>(slot);
    for (size_t i = 0; i < layout_.rowBytes; i += 2) {
      uint16_t sample;
      std::memcpy(&sample, base + i, 2);
      converted[i] = static_cast<uint8_t>(sample >> 8);
      converted[i + 1] = static_cast<uint8_t>(sample);
    }
    return converted;
  }

  void ChooseAndFilter(const uint8_t* row, const uint8_t* prior, uint8_t* out) {
    const size_t bytes = layout_.rowBytes;
    // The first candidate goes straight to out; a better one is filtered into scratch and
    // copied over, so out ends with the cheapest.
    uint8_t* trial = scratch_.data() + (rows_.bitDepth == 16 ? 2 * bytes : 0);
    out[0] = kNone;
    FilterRow(kNone, row, prior, bytes, layout_.bpp, out + 1);
    uint64_t best = Cost(out + 1, bytes);
    for (const Filter filter : {kSub, kUp, kAverage, kPaeth}) {
      FilterRow(filter, row, prior, bytes, layout_.bpp, trial);
      const uint64_t cost = Cost(trial, bytes);
      if (cost < best) {
        best = cost;
        out[0] = filter;
        std::memcpy(out + 1, trial, bytes);
      }
    }
  }

  const PngRows& rows_;
  const Layout& layout_;
  int level_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> zeros_;
};

void Validate(const PngRows& rows, std::span<const AncillaryChunk> chunks,
              const PngEncoding& encoding) {
  const auto fail = [](const std::string& why) { throw std::invalid_argument("PNG: " + why); };
  if (rows.width <= 0 || rows.height <= 0) {
    fail(std::to_string(rows.width) + " x " + std::to_string(rows.height) +
         " pixels: width and height must be at least 1");
  }
  if (rows.channels < 1 || rows.channels > 4) {
    fail(std::to_string(rows.channels) +
         " channels: accepted are 1 (grey), 2 (grey and alpha), 3 (RGB) and 4 (RGBA)");
  }
  if (rows.bitDepth != 8 && rows.bitDepth != 16) {
    fail(std::to_string(rows.bitDepth) + " bits a sample: accepted are 8 and 16");
  }
  if (rows.pixels == nullptr) fail("no pixels");
  const size_t rowBytes = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.channels) *
                          static_cast<size_t>(rows.bitDepth / 8);
  if (static_cast<size_t>(std::abs(rows.rowBytes)) < rowBytes) {
    fail("rows " + std::to_string(rows.rowBytes) + " bytes apart overlap: a row holds " +
         std::to_string(rowBytes) + " bytes");
  }
  if (encoding.level < 0 || encoding.level > 9) {
    fail("compression level " + std::to_string(encoding.level) + ": accepted are 0 to 9");
  }
  for (const AncillaryChunk& chunk : chunks) {
    const std::string& type = chunk.type;
    const bool letters = type.size() == 4 && std::all_of(type.begin(), type.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                         });
    if (!letters || !(type[0] >= 'a' && type[0] <= 'z')) {
      fail("chunk \"" + type +
           "\": accepted are ancillary chunks, four ASCII letters with the first in lower "
           "case (gAMA, iCCP, tEXt, ...)");
    }
    if (chunk.data.size() > kMaxChunkData) {
      fail("chunk " + type + " of " + std::to_string(chunk.data.size()) + " bytes: at most " +
           std::to_string(kMaxChunkData) + " are accepted");
    }
  }
}

uint8_t ColorType(int channels) {
  constexpr uint8_t kTypes[] = {0, 4, 2, 6};  // grey, grey + alpha, RGB, RGBA
  return kTypes[channels - 1];
}

void WriteChunks(const PngSink& sink, std::span<const AncillaryChunk> chunks, bool after) {
  for (const AncillaryChunk& chunk : chunks) {
    if (chunk.afterImageData == after) WriteChunk(sink, chunk.type.c_str(), {chunk.data});
  }
}

void WriteHeader(const PngSink& sink, const PngRows& rows, std::span<const AncillaryChunk> chunks) {
  sink(kPngSignature, sizeof kPngSignature);
  uint8_t header[13] = {};
  PutBigEndian(header, static_cast<uint32_t>(rows.width));
  PutBigEndian(header + 4, static_cast<uint32_t>(rows.height));
  header[8] = static_cast<uint8_t>(rows.bitDepth);
  header[9] = ColorType(rows.channels);
  WriteChunk(sink, "IHDR", {header});
  WriteChunks(sink, chunks, false);
}

// The zlib stream's two leading bytes as zlib writes them for the level.
std::array<uint8_t, 2> ZlibHeader(int level) {
  const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned cmf = 0x78;  // deflate with a 32 KiB window
  unsigned flg = flevel << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  return {static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg)};
}

// Runs work on `threads` threads at once, each call taking items until none is left; on this
// thread alone where threads cannot start, which gives the same bytes.
template <class Work>
void OnThreads(unsigned threads, const Work& work) {
  try {
    ParallelFor(threads, threads, [&](size_t, unsigned) { work(); });
  } catch (const ThreadStartError&) {
    work();
  }
}

struct Segment {
  int32_t rowBegin = 0;
  int32_t rowEnd = 0;
  Bytes deflated;
  size_t deflatedSize = 0;
  uint32_t adler = 1;
};

// Deflates each segment on its own, with the 32 KiB of filtered data before it as dictionary so
// the cut costs little; all but the last end at a full flush, on a byte boundary with no final
// block, so the pieces concatenate into one stream.
void DeflateSegments(std::span<Segment> segments, const uint8_t* filtered, size_t lineBytes,
                     int level, unsigned threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> outOfMemory{false}, failed{false};
  OnThreads(threads, [&] {
    z_stream stream{};
    // Filtered rows deflate better with zlib's strategy for them, as libpng chooses it.
    const int strategy = level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
      outOfMemory = failed = true;
      return;
    }
    for (size_t i = next++; i < segments.size() && !failed; i = next++) {
      Segment& segment = segments[i];
      const size_t begin = static_cast<size_t>(segment.rowBegin) * lineBytes;
      const size_t size = static_cast<size_t>(segment.rowEnd - segment.rowBegin) * lineBytes;
      const bool last = i + 1 == segments.size();
      deflateReset(&stream);
      const size_t dictionary = std::min(begin, kWindow);
      if (dictionary > 0) {
        deflateSetDictionary(&stream, filtered + begin - dictionary, static_cast<uInt>(dictionary));
      }
      segment.adler = static_cast<uint32_t>(libdeflate_adler32(1, filtered + begin, size));
      try {
        // The bound leaves room for the flush's empty stored block too.
        segment.deflated = Bytes(deflateBound(&stream, size) + 16);
      } catch (const std::bad_alloc&) {
        outOfMemory = failed = true;
        break;
      }
      stream.next_in = const_cast<Bytef*>(filtered + begin);
      stream.avail_in = static_cast<uInt>(size);
      stream.next_out = segment.deflated.data.get();
      stream.avail_out = static_cast<uInt>(segment.deflated.size);
      const int result = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
      if ((last ? result != Z_STREAM_END : result != Z_OK) || stream.avail_in != 0 ||
          stream.avail_out == 0) {
        failed = true;
        break;
      }
      segment.deflatedSize = segment.deflated.size - stream.avail_out;
    }
    deflateEnd(&stream);
  });
  if (outOfMemory) throw std::bad_alloc();
  if (failed) throw std::runtime_error("PNG: zlib could not compress the image data");
}

// libdeflate is four to five times zlib's speed on one thread and deflates 5 % smaller from level
// 6, but in one call only; zlib's segments overtake it from about 4 threads at the low levels, 8
// at the others.
bool UseLibdeflate(const PngEncoding& encoding, unsigned threads, size_t segments) {
  switch (encoding.deflater) {
    case PngDeflater::ZlibSegments:
      return false;
    case PngDeflater::Libdeflate:
      return true;
    case PngDeflater::Fastest:
      break;
  }
  return segments == 1 || threads < (encoding.level <= 3 ? 4u : 8u);
}

}  // namespace

void EncodePng(const PngRows& rows, std::span<const AncillaryChunk> chunks,
               const PngEncoding& encoding, const PngSink& sink) {
  Validate(rows, chunks, encoding);
  Layout layout;
  layout.bpp = static_cast<size_t>(rows.channels) * static_cast<size_t>(rows.bitDepth / 8);
  layout.rowBytes = layout.bpp * static_cast<size_t>(rows.width);
  layout.lineBytes = layout.rowBytes + 1;
  const auto height = static_cast<size_t>(rows.height);
  const unsigned threads =
      encoding.threads > 0 ? static_cast<unsigned>(encoding.threads) : AllCores();
  const size_t segmentBytes =
      encoding.segmentBytes > 0 ? encoding.segmentBytes : kDefaultSegmentBytes;
  const size_t segmentRows =
      std::clamp<size_t>((segmentBytes + layout.lineBytes - 1) / layout.lineBytes, 1, height);

  std::vector<Segment> segments((height + segmentRows - 1) / segmentRows);
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].rowBegin = static_cast<int32_t>(i * segmentRows);
    segments[i].rowEnd = static_cast<int32_t>(std::min(height, (i + 1) * segmentRows));
  }
  Bytes filtered(layout.lineBytes * height);
  const unsigned filterJobs = static_cast<unsigned>(std::min<size_t>(threads, segments.size()));
  std::atomic<size_t> nextFilter{0};
  std::atomic<bool> outOfMemory{false};
  OnThreads(filterJobs, [&] {
    try {
      RowFilter filter(rows, layout, encoding.level);
      for (size_t i = nextFilter++; i < segments.size(); i = nextFilter++) {
        filter.Run(
            segments[i].rowBegin, segments[i].rowEnd,
            filtered.data.get() + static_cast<size_t>(segments[i].rowBegin) * layout.lineBytes);
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  });
  if (outOfMemory) throw std::bad_alloc();

  if (UseLibdeflate(encoding, threads, segments.size())) {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(encoding.level), &libdeflate_free_compressor);
    if (compressor == nullptr) throw std::bad_alloc();
    const Bytes stream(libdeflate_zlib_compress_bound(compressor.get(), filtered.size));
    const size_t size = libdeflate_zlib_compress(compressor.get(), filtered.data.get(),
                                                 filtered.size, stream.data.get(), stream.size);
    if (size == 0) throw std::runtime_error("PNG: libdeflate could not compress the image data");
    WriteHeader(sink, rows, chunks);
    WriteImageData(sink, stream.first(size));
  } else {
    DeflateSegments(segments, filtered.data.get(), layout.lineBytes, encoding.level,
                    std::min<unsigned>(threads, static_cast<unsigned>(segments.size())));
    uLong adler = segments[0].adler;
    for (size_t i = 1; i < segments.size(); ++i) {
      const size_t size =
          static_cast<size_t>(segments[i].rowEnd - segments[i].rowBegin) * layout.lineBytes;
      adler = adler32_combine(adler, segments[i].adler, static_cast<z_off_t>(size));
    }
    WriteHeader(sink, rows, chunks);
    const std::array<uint8_t, 2> zlibHeader = ZlibHeader(encoding.level);
    uint8_t trailer[4];
    PutBigEndian(trailer, static_cast<uint32_t>(adler));
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::span<const uint8_t> data = segments[i].deflated.first(segments[i].deflatedSize);
      const bool first = i == 0, last = i + 1 == segments.size();
      if (data.size() <= kMaxChunkData) {
        WriteChunk(sink, "IDAT",
                   {first ? std::span<const uint8_t>(zlibHeader) : std::span<const uint8_t>(), data,
                    last ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>()});
        continue;
      }
      // Rows wider than a chunk holds.
      if (first) WriteChunk(sink, "IDAT", {zlibHeader});
      WriteImageData(sink, data);
      if (last) WriteChunk(sink, "IDAT", {trailer});
    }
  }
  WriteChunks(sink, chunks, true);
  WriteChunk(sink, "IEND", {});
}

std::vector<uint8_t> EncodePng(const PngRows& rows, std::span<const AncillaryChunk> chunks,
                               const PngEncoding& encoding) {
  std::vector<uint8_t> file;
  EncodePng(rows, chunks, encoding,
            [&](const uint8_t* data, size_t size) { file.insert(file.end(), data, data + size); });
  return file;
}

}  // namespace spallow::imageio
