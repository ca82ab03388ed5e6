#include "imageio/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/errors.h"
#include "imageio/exif.h"
#include "imageio/output_file.h"
#include "imageio/png_decoder.h"

namespace spallow::imageio {
namespace {

// libpng reports errors by a long jump. The functions that set the jump point below own no
// object with a destructor; everything that needs one lives in their callers.
struct PngError {
  char message[256] = "";
  bool overLimit = false;  // libpng says why only in a warning before "Invalid IHDR data"
};

void OnError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp message) {
  if (std::strstr(message, "exceeds user limit") != nullptr) {
    static_cast<PngError*>(png_get_error_ptr(png))->overLimit = true;
  }
}

// What libpng reads: the bytes already taken from the stream, then the rest of the stream.
struct Source {
  std::vector<uint8_t> taken;
  size_t at = 0;
  std::FILE* stream = nullptr;
};

void ReadData(png_structp png, png_bytep data, size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  const size_t copied = std::min(length, source->taken.size() - source->at);
  std::memcpy(data, source->taken.data() + source->at, copied);
  source->at += copied;
  if (copied < length &&
      std::fread(data + copied, 1, length - copied, source->stream) != length - copied) {
    png_error(png, std::ferror(source->stream) ? std::strerror(errno)
                                               : "the file ends early (truncated)");
  }
}

// Appends up to `limit` more bytes of the stream (all of it by default); false on a read error.
bool Take(std::FILE* stream, std::vector<uint8_t>* bytes, size_t limit = SIZE_MAX) {
  constexpr size_t kBlock = size_t{1} << 20;
  while (limit > 0) {
    const size_t want = std::min(kBlock, limit);
    const size_t before = bytes->size();
    bytes->resize(before + want);
    const size_t got = std::fread(bytes->data() + before, 1, want, stream);
    bytes->resize(before + got);
    limit -= got;
    if (got < want) return !std::ferror(stream);
  }
  return true;
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  bool tooLarge = false;
};

// Reads the chunks up to the image data and sets up the widening to 8-bit RGBA. A streamed image
// holds a band of rows at a time, so only its row counts against maxPixels.
bool ReadHeader(png_structp png, png_infop info, uint64_t maxPixels, bool streamed,
                Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colorType,
               nullptr, nullptr, nullptr);
  const int colorType = header->colorType;
  if (header->bitDepth == 16) return true;
  const uint64_t held = static_cast<uint64_t>(header->width) * (streamed ? 1 : header->height);
  if (held > maxPixels) {
    header->tooLarge = true;
    return true;
  }
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_gray_to_rgb(png);
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool ReadBody(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

// Known chunks kept byte for byte: libpng hands them over as unknown ones instead of parsing them.
constexpr png_byte kKeptChunks[] =
    "gAMA\0cHRM\0sRGB\0iCCP\0tEXt\0zTXt\0iTXt\0pHYs\0tIME\0eXIf\0sCAL\0oFFs\0pCAL";

void KeepChunks(png_structp png) {
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks,
                              static_cast<int>(sizeof kKeptChunks / 5));
}

// Whether a chunk of the input is kept: the list above, and the chunks libpng does not know that
// are marked safe to copy.
bool Kept(const std::string& name) {
  for (size_t i = 0; i + 4 < sizeof kKeptChunks; i += 5) {
    if (name.compare(0, 4, reinterpret_cast<const char*>(kKeptChunks + i), 4) == 0) return true;
  }
  constexpr std::string_view kKnownNotKept[] = {"bKGD", "hIST", "sBIT", "sPLT", "tRNS"};
  for (const std::string_view known : kKnownNotKept) {
    if (name == known) return false;
  }
  return (name[3] & 0x20) != 0;
}

// A kept chunk as the output stores it: an EXIF thumbnail would show the image before the effect.
AncillaryChunk Scrubbed(AncillaryChunk chunk) {
  if (chunk.type == "eXIf") DropExifThumbnail(chunk.data);
  return chunk;
}

PngChunks KeptChunks(png_structp png, png_infop info) {
  png_unknown_chunkp entries = nullptr;
  const int count = png_get_unknown_chunks(png, info, &entries);
  PngChunks chunks;
  for (int i = 0; i < count; ++i) {
    const png_unknown_chunk& entry = entries[i];
    const std::string name(reinterpret_cast<const char*>(entry.name), 4);
    // libpng's "if safe" keeps every ancillary chunk; one not safe to copy must go when the
    // image data changes.
    if (!Kept(name)) continue;
    chunks.push_back(
        Scrubbed(AncillaryChunk{name, std::vector<uint8_t>(entry.data, entry.data + entry.size),
                                (entry.location & PNG_AFTER_IDAT) != 0}));
  }
  return chunks;
}

}  // namespace

void ToGreyAlpha(const uint8_t* rgba, size_t pixels, uint8_t* greyAlpha) {
  for (size_t p = 0; p < pixels; ++p) {
    greyAlpha[2 * p] = rgba[4 * p];
    greyAlpha[2 * p + 1] = rgba[4 * p + 3];
  }
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

std::vector<png_bytep> RowPointers(const RgbaImage& image) {
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) {
    rows[y] =
        const_cast<png_bytep>(image.pixels.data()) + y * static_cast<size_t>(image.rowBytes());
  }
  return rows;
}

}  // namespace

RgbaImage ReadPng(const std::string& path, uint64_t maxPixels, PngChunks* chunks, bool* grey) {
  if (path == "-") return ReadPng(stdin, "standard input", maxPixels, chunks, grey);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  return ReadPng(file.get(), path, maxPixels, chunks, grey);
}

// The most an ancillary chunk may hold here; the libpng reader has the same limit.
constexpr uint64_t kMaxAncillaryChunk = 8u << 20;

void CheckPngChunks(std::FILE* file, const std::string& path) {
  png_byte signature[8];
  if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) return;
  if (std::fseek(file, 0, SEEK_END) != 0) return;
  const long size = std::ftell(file);
  uint64_t at = 8;
  while (at + 12 <= static_cast<uint64_t>(size)) {
    png_byte head[8];
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(head, 1, 8, file) != 8) {
      return;
    }
    const uint64_t length = png_get_uint_32(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    const uint64_t left = static_cast<uint64_t>(size) - at - 12;
    const auto fail = [&](const std::string& why) {
      return Failure("cannot read \"" + path + "\": not a valid PNG: its " + type + " chunk says " +
                     std::to_string(length) + " bytes, " + why);
    };
    if (length > left) throw fail("but only " + std::to_string(left) + " follow (truncated)");
    if ((head[4] & 0x20) != 0 && length > kMaxAncillaryChunk) {
      throw fail("more than the " + std::to_string(kMaxAncillaryChunk >> 20) +
                 " MB an ancillary chunk may hold here");
    }
    if (type == "IEND") return;
    at += 12 + length;
  }
  // Cut short: libpng would jump out of the read at the file's end (and the library's reader
  // leak its message), or give only the rows it has.
  throw Failure("cannot read \"" + path + "\": not a valid PNG: the file ends at byte " +
                std::to_string(size) + ", before its IEND chunk (truncated)");
}

bool IsEightBitPng(const uint8_t* bytes, size_t size) {
  // Signature, then the header chunk's length and name, width, height and bit depth.
  return size >= 25 && png_sig_cmp(bytes, 0, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0 &&
         bytes[24] <= 8;
}

bool StreamsPng(std::span<const uint8_t> head, uint64_t maxPixels, uint64_t streamFrom) {
  if (head.size() < kPngHeadBytes || !IsEightBitPng(head.data(), head.size())) return false;
  const uint64_t pixels =
      uint64_t{png_get_uint_32(head.data() + 16)} * png_get_uint_32(head.data() + 20);
  const bool interlaced = head[28] != 0;
  return !interlaced && (pixels >= streamFrom || pixels > maxPixels);
}

std::string BandOverLimit(const std::string& unit, uint64_t width, uint64_t rows,
                          uint64_t maxPixels) {
  const std::string size =
      rows == 1 ? std::to_string(width) + " pixels"
                : std::to_string(rows) + " rows of " + std::to_string(width) + " pixels";
  return unit + " of " + size + " is more than the limit of " + std::to_string(maxPixels) +
         " pixels held at once (the image streams through in bands, each at least " + unit +
         "); raise the limit with --max-pixels";
}

bool BeyondLibraryPngReader(std::span<const uint8_t> head) {
  constexpr uint32_t kLimit = 1000000;
  return IsEightBitPng(head.data(), head.size()) &&
         (png_get_uint_32(head.data() + 16) > kLimit || png_get_uint_32(head.data() + 20) > kLimit);
}

namespace {

// libpng set up to read the rows of source as 8-bit RGBA, its header checked against the limit:
// the whole image, or one row where it streams.
template <class Fail>
void StartReading(ReadStructs& structs, PngError& error, Source& source, uint64_t maxPixels,
                  bool streamed, bool keepChunks, Header& header, const Fail& fail) {
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, &OnError, &OnWarning);
  if (structs.png != nullptr) structs.info = png_create_info_struct(structs.png);
  if (structs.info == nullptr) throw fail("out of memory");
  // Guards against images that claim more than they should: no dimension above the pixel
  // limit (a streamed one's rows are checked below, and its height is what the file holds), and
  // bounded memory for the chunks that carry compressed text and profiles.
  const auto dimensionLimit = static_cast<png_uint_32>(std::min<uint64_t>(
      streamed ? PNG_UINT_31_MAX : std::max<uint64_t>(maxPixels, 1), PNG_UINT_31_MAX));
  png_set_user_limits(structs.png, dimensionLimit, dimensionLimit);
  png_set_chunk_cache_max(structs.png, 128);
  png_set_chunk_malloc_max(structs.png, kMaxAncillaryChunk);
  if (keepChunks) KeepChunks(structs.png);
  png_set_read_fn(structs.png, &source, &ReadData);
  png_set_sig_bytes(structs.png, 8);

  const std::string limitAdvice = "; raise the limit with --max-pixels";
  if (!ReadHeader(structs.png, structs.info, maxPixels, streamed, &header)) {
    if (error.overLimit || std::strstr(error.message, "exceeds user limit") != nullptr) {
      throw fail("the image is larger than the limit of " + std::to_string(maxPixels) + " pixels" +
                 limitAdvice);
    }
    throw fail(std::string("not a valid PNG: ") + error.message);
  }
  if (header.bitDepth == 16) {
    throw fail(
        "16 bits a channel: the effect works on 8-bit channels and would have to drop "
        "half of every value; convert the image to 8 bits first");
  }
  if (header.tooLarge && streamed) throw fail(BandOverLimit("a row", header.width, 1, maxPixels));
  if (header.tooLarge) {
    throw fail(std::to_string(header.width) + " x " + std::to_string(header.height) +
               " is more than the limit of " + std::to_string(maxPixels) + " pixels" + limitAdvice);
  }
  if (png_get_rowbytes(structs.png, structs.info) != 4 * static_cast<size_t>(header.width)) {
    throw fail("its pixel format cannot be widened to 8-bit RGBA");
  }
}

}  // namespace

RgbaImage ReadPng(std::FILE* stream, const std::string& path, uint64_t maxPixels, PngChunks* chunks,
                  bool* grey) {
  if (grey != nullptr) *grey = false;
  const auto fail = [&](const std::string& why) -> Failure {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  Source source;
  source.stream = stream;
  if (!Take(stream, &source.taken, kPngHeadBytes)) throw fail(std::strerror(errno));
  if (source.taken.size() < 8 || png_sig_cmp(source.taken.data(), 0, 8) != 0) {
    throw fail("not a PNG file (its first bytes are not the PNG signature)");
  }
  // The kind of file most sequences are made of decodes faster through libdeflate; libpng
  // reads every other kind, and says what is wrong with a file the fast way does not take.
  if (IsCommonPng(source.taken, maxPixels)) {
    if (!Take(stream, &source.taken)) throw fail(std::strerror(errno));
    std::optional<DecodedPng> decoded = DecodeCommonPng(source.taken, maxPixels);
    // libpng's limits on ancillary chunks give its messages.
    if (decoded && decoded->chunks.size() <= 128 &&
        std::all_of(decoded->chunks.begin(), decoded->chunks.end(),
                    [](const auto& chunk) { return chunk.data.size() <= kMaxAncillaryChunk; })) {
      if (chunks != nullptr) {
        chunks->clear();
        for (AncillaryChunk& chunk : decoded->chunks) {
          if (Kept(chunk.type)) chunks->push_back(Scrubbed(std::move(chunk)));
        }
      }
      RgbaImage image;
      image.width = decoded->width;
      image.height = decoded->height;
      image.pixels = std::move(decoded->rgba);
      return image;
    }
  }
  source.at = 8;
  PngError error;
  ReadStructs structs;
  Header header;
  StartReading(structs, error, source, maxPixels, false, chunks != nullptr, header, fail);
  RgbaImage image;
  image.width = static_cast<int32_t>(header.width);
  image.height = static_cast<int32_t>(header.height);
  image.pixels.resize(static_cast<size_t>(image.rowBytes()) * header.height);
  std::vector<png_bytep> rows = RowPointers(image);
  if (!ReadBody(structs.png, structs.info, rows.data())) {
    throw fail(std::string("not a valid PNG: ") + error.message);
  }
  if (chunks != nullptr) *chunks = KeptChunks(structs.png, structs.info);
  if (grey != nullptr) *grey = (header.colorType & PNG_COLOR_MASK_COLOR) == 0;
  return image;
}

void WritePng(const std::string& path, const RgbaImage& image, int compression,
              const PngChunks& chunks, int threads, bool grey) {
  OutputFile output(path);
  std::vector<uint8_t> greyAlpha;
  if (grey) {
    greyAlpha.resize(image.pixels.size() / 2);
    ToGreyAlpha(image.pixels.data(), greyAlpha.size() / 2, greyAlpha.data());
  }
  const PngRows rows =
      grey ? PngRows{greyAlpha.data(), 2 * ptrdiff_t{image.width}, image.width, image.height, 2, 8}
           : PngRows{image.pixels.data(), image.rowBytes(), image.width, image.height, 4, 8};
  std::FILE* stream = output.stream();
  try {
    EncodePng(rows, chunks, {.level = compression, .threads = threads},
              [&](const uint8_t* data, size_t size) {
                if (std::fwrite(data, 1, size, stream) != size) {
                  throw Failure("cannot write \"" + path + "\": " + std::strerror(errno));
                }
              });
  } catch (const std::invalid_argument& e) {
    throw Failure("cannot write \"" + path + "\": " + e.what());
  }
  output.Commit();
}

namespace {

// Streaming writes rows as they come, which the encoder's whole-image interface cannot: libpng
// writes these, with the encoder's filter choice for the level.
void WriteData(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, file) != length) png_error(png, std::strerror(errno));
}

void FlushData(png_structp) {}

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

void SetChunks(png_structp png, png_infop info, std::vector<png_unknown_chunk>& chunks) {
  if (chunks.empty()) return;
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks,
                              static_cast<int>(sizeof kKeptChunks / 5));
  png_set_unknown_chunks(png, info, chunks.data(), static_cast<int>(chunks.size()));
}

std::vector<png_unknown_chunk> Entries(const PngChunks& chunks, bool afterImageData) {
  std::vector<png_unknown_chunk> entries;
  for (const AncillaryChunk& chunk : chunks) {
    if (chunk.afterImageData != afterImageData) continue;
    png_unknown_chunk entry{};
    std::memcpy(entry.name, chunk.type.c_str(), 5);
    entry.data = const_cast<png_bytep>(chunk.data.data());
    entry.size = chunk.data.size();
    entry.location = afterImageData ? PNG_AFTER_IDAT : PNG_HAVE_IHDR;
    entries.push_back(entry);
  }
  return entries;
}

bool EncodeStart(png_structp png, png_infop info, std::FILE* file, png_uint_32 width,
                 png_uint_32 height, int colorType, int compression,
                 std::vector<png_unknown_chunk>& chunks) {
  if (setjmp(png_jmpbuf(png))) return false;
  SetChunks(png, info, chunks);
  png_set_write_fn(png, file, &WriteData, &FlushData);
  // What can be read can be written: libpng's default limit is a million pixels a row.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, compression);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 compression == 0   ? PNG_FILTER_NONE
                 : compression <= 3 ? PNG_FILTER_UP
                                    : PNG_ALL_FILTERS);
  png_write_info(png, info);
  return true;
}

bool EncodeRows(png_structp png, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_rows(png, rows, count);
  return true;
}

bool EncodeEnd(png_structp png, png_infop info, std::vector<png_unknown_chunk>& after) {
  if (setjmp(png_jmpbuf(png))) return false;
  SetChunks(png, info, after);
  png_write_end(png, info);
  return true;
}

bool ReadRows(png_structp png, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_rows(png, rows, nullptr, count);
  return true;
}

bool ReadEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

}  // namespace

bool StreamPng(const std::string& in, const std::string& out, uint64_t maxPixels,
               uint64_t streamFrom, int compression, const BandRender& render, size_t bandBytes) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(in.c_str(), "rb"));
  const auto failRead = [&](const std::string& why) -> Failure {
    return Failure("cannot read \"" + in + "\": " + why);
  };
  if (!file) throw failRead(std::strerror(errno));
  Source source;
  source.stream = file.get();
  if (!Take(file.get(), &source.taken, kPngHeadBytes)) throw failRead(std::strerror(errno));
  if (!StreamsPng(source.taken, maxPixels, streamFrom)) return false;
  // Before libpng reads on, which may stop first at what a bogus header leaves out.
  if (const uint32_t width = png_get_uint_32(source.taken.data() + 16); width > maxPixels) {
    throw failRead(BandOverLimit("a row", width, 1, maxPixels));
  }
  source.at = 8;
  PngError error;
  ReadStructs reader;
  Header header;
  StartReading(reader, error, source, maxPixels, true, true, header, failRead);
  // The header chunk said otherwise than libpng read it.
  if (png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE) return false;
  const bool grey = (header.colorType & PNG_COLOR_MASK_COLOR) == 0;
  const auto invalid = [&] { return failRead(std::string("not a valid PNG: ") + error.message); };

  OutputFile output(out);
  PngError writeError;
  WriteStructs writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writeError, &OnError, &OnWarning);
  if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
  const auto failWrite = [&] {
    return Failure("cannot write \"" + out +
                   "\": " + (writer.info == nullptr ? "out of memory" : writeError.message));
  };
  if (writer.info == nullptr) throw failWrite();
  const PngChunks leading = KeptChunks(reader.png, reader.info);
  std::vector<png_unknown_chunk> before = Entries(leading, false);  // points into leading
  if (!EncodeStart(writer.png, writer.info, output.stream(), header.width, header.height,
                   grey ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA, compression,
                   before)) {
    throw failWrite();
  }
  const auto height = static_cast<int32_t>(header.height);
  const auto bandRows = static_cast<int32_t>(
      std::clamp<uint64_t>(bandBytes / (4 * uint64_t{header.width}), 1, header.height));
  RgbaImage band{static_cast<int32_t>(header.width), bandRows, {}};
  band.pixels.resize(static_cast<size_t>(band.rowBytes()) * static_cast<size_t>(bandRows));
  // Grey is read as RGBA for the effect and written back as grey+alpha, two bytes a pixel.
  std::vector<uint8_t> greyBand(grey ? band.pixels.size() / 2 : 0);
  for (int32_t first = 0; first < height; first += bandRows) {
    band.height = std::min(bandRows, height - first);
    std::vector<png_bytep> rows = RowPointers(band);
    const auto count = static_cast<png_uint_32>(rows.size());
    if (!ReadRows(reader.png, rows.data(), count)) throw invalid();
    render(band.View(), first);
    if (grey) {
      ToGreyAlpha(band.pixels.data(), static_cast<size_t>(band.width) * count, greyBand.data());
      for (size_t y = 0; y < rows.size(); ++y) rows[y] = greyBand.data() + 2 * y * header.width;
    }
    if (!EncodeRows(writer.png, rows.data(), count)) throw failWrite();
  }
  if (!ReadEnd(reader.png, reader.info)) throw invalid();
  const PngChunks all = KeptChunks(reader.png, reader.info);
  std::vector<png_unknown_chunk> after = Entries(all, true);  // points into all
  if (!EncodeEnd(writer.png, writer.info, after)) throw failWrite();
  output.Commit();
  return true;
}

}  // namespace spallow::imageio
