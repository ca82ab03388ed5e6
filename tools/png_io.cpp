/*
 * Decodes PNG streams to 8-bit RGBA and encodes such images again through libpng. Reading goes
 * from the signature through the header, where limits and pixel format are judged, to the pixel
 * rows and then, if asked for, the ancillary chunks. Writing builds the row pointers and chunk
 * entries first, encodes, and commits the output only on success. A libpng error lands in a
 * PngError and jumps back into the helper that was running, which returns false; the caller then
 * throws a Failure with the saved text. CheckPngChunks and IsEightBitPng look at the raw bytes
 * without decoding them.
 */
#include "tools/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/cli_error.h"
#include "tools/output_file.h"

namespace spallow::cli {
namespace {

// libpng reports errors by a long jump. The functions that set the jump point below own no
// object with a destructor; everything that needs one lives in their callers.
struct PngError {
  char message[256] = "";
  bool overLimit = false;  // libpng says why only in a warning before "Invalid IHDR data"
};

// libpng requires an error handler not to return, hence the jump. The text is copied first, cut to
// 255 characters if longer, so that it can be read after the jump.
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

// A short read has to end in png_error, or libpng would go on to parse bytes that were never
// filled in. ferror tells a failing device from a file that simply stops.
void ReadData(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, file) != length) {
    png_error(png, std::ferror(file) ? std::strerror(errno) : "the file ends early (truncated)");
  }
}

void WriteData(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, file) != length) png_error(png, std::strerror(errno));
}

// Empty on purpose: given a null pointer, libpng would install its own flush function instead.
void FlushData(png_structp) {}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  // A flag rather than an exception, so that ReadPng can word the refusal with the dimensions in
  // it.
  bool tooLarge = false;
};

// Reads the chunks up to the image data and sets up the widening to 8-bit RGBA.
bool ReadHeader(png_structp png, png_infop info, uint64_t maxPixels, Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colorType,
               nullptr, nullptr, nullptr);
  const int colorType = header->colorType;
  if (header->bitDepth == 16) return true;
  // The product is taken in 64 bits, since 100000 x 100000 would wrap in 32. The limit on each
  // side set in ReadPng is not enough: with 100000000 pixels allowed, 20000 x 20000 passes it but
  // holds 400000000.
  if (static_cast<uint64_t>(header->width) * header->height > maxPixels) {
    header->tooLarge = true;
    return true;
  }
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_gray_to_rgb(png);
  // The expansion above already makes an alpha channel out of tRNS, so opaque alpha is added only
  // where neither source exists. All accepted color types then end up with four channels.
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // Has to follow the transformations: from here on png_get_rowbytes reports the widened row,
  // which ReadPng compares with its buffer.
  png_read_update_info(png, info);
  return true;
}

bool ReadBody(png_structp png, png_infop info, png_bytepp rows) {
  // A jump point dies with the function that set it, so the one from ReadHeader cannot serve here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads on past the pixels, so that chunks stored after them are in info when KeptChunks looks.
  png_read_end(png, info);
  return true;
}

// Known chunks kept byte for byte: libpng hands them over as unknown ones instead of parsing them.
constexpr png_byte kKeptChunks[] =
    "gAMA\0cHRM\0sRGB\0iCCP\0tEXt\0zTXt\0iTXt\0pHYs\0tIME\0eXIf\0sCAL\0oFFs\0pCAL";

// Has to run before the header is read, because libpng decides how to treat a chunk when it meets
// it. The first call sets the default for unlisted chunks: kept if their name marks them safe to
// copy. The second keeps the listed ones regardless.
void KeepChunks(png_structp png) {
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
  // A name takes five bytes, four letters and a null, and the literal's own null closes the last
  // one: 65 bytes / 5 = 13 names.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks,
                              static_cast<int>(sizeof kKeptChunks / 5));
}

PngChunks KeptChunks(png_structp png, png_infop info, bool grey) {
  png_unknown_chunkp entries = nullptr;
  const int count = png_get_unknown_chunks(png, info, &entries);
  PngChunks chunks;
  for (int i = 0; i < count; ++i) {
    const png_unknown_chunk& entry = entries[i];
    const std::string name(reinterpret_cast<const char*>(entry.name), 4);
    if (grey && name == "iCCP") continue;  // a grey profile does not describe RGB
    // The bytes are copied because the entries belong to info, which is freed when ReadPng
    // returns.
    chunks.push_back(AncillaryChunk{name, std::vector<uint8_t>(entry.data, entry.data + entry.size),
                                    (entry.location & PNG_AFTER_IDAT) != 0});
  }
  return chunks;
}

// The vectors belong to WritePng and are only borrowed here, so a jump out of libpng skips no
// destructor.
bool Encode(png_structp png, png_infop info, std::FILE* file, const RgbaImage& image,
            png_bytepp rows, int compression, std::vector<png_unknown_chunk>& chunks) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (!chunks.empty()) {
    // On writing, libpng leaves out unknown chunks whose names mark them unsafe to copy, such as
    // gAMA with its capital last letter, unless they are set to be kept always.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks,
                                static_cast<int>(sizeof kKeptChunks / 5));
    png_set_unknown_chunks(png, info, chunks.data(), static_cast<int>(chunks.size()));
  }
  png_set_write_fn(png, file, &WriteData, &FlushData);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, compression);
  // Level 0 stores the data uncompressed, so filtering could not shrink it. From level 4 up libpng
  // chooses among all filters row by row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 compression == 0   ? PNG_FILTER_NONE
                 : compression <= 3 ? PNG_FILTER_UP
                                    : PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Used for files opened by name; standard input is passed on as a bare pointer and stays open.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Frees the libpng structures on every way out of ReadPng, including a throw halfway through
// setting up.
struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

// The pointers lead into image.pixels and go stale if that vector is resized. For a width of 3 a
// row takes 12 bytes, so row 2 starts at byte 24. The const_cast serves both directions: encoding
// only reads through the pointers, while ReadPng passes an image it owns and may fill.
std::vector<png_bytep> RowPointers(const RgbaImage& image) {
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) {
    rows[y] =
        const_cast<png_bytep>(image.pixels.data()) + y * static_cast<size_t>(image.rowBytes());
  }
  return rows;
}

}  // namespace

RgbaImage ReadPng(const std::string& path, uint64_t maxPixels, PngChunks* chunks) {
  if (path == "-") return ReadPng(stdin, "standard input", maxPixels, chunks);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  return ReadPng(file.get(), path, maxPixels, chunks);
}

// The most an ancillary chunk may hold here; the libpng reader has the same limit.
constexpr uint64_t kMaxAncillaryChunk = 8u << 20;

// Walks the chunk headers and throws where a stated length cannot be right. It returns quietly if
// the file is no PNG or cannot be sought. The file must be at its start on entry, and its position
// is not restored, so a caller that reads on has to seek first.
void CheckPngChunks(std::FILE* file, const std::string& path) {
  png_byte signature[8];
  if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) return;
  if (std::fseek(file, 0, SEEK_END) != 0) return;
  const long size = std::ftell(file);
  uint64_t at = 8;
  // A chunk takes 12 bytes besides its data: length, type and checksum, four each.
  while (at + 12 <= static_cast<uint64_t>(size)) {
    png_byte head[8];
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(head, 1, 8, file) != 8) {
      return;
    }
    const uint64_t length = png_get_uint_32(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    // Cannot go below zero, thanks to the loop condition. In a 100-byte file a chunk at 33 has 100
    // - 33 - 12 = 55 bytes left, so a stated length of 60 throws.
    const uint64_t left = static_cast<uint64_t>(size) - at - 12;
    const auto fail = [&](const std::string& why) {
      return Failure("cannot read \"" + path + "\": not a valid PNG: its " + type + " chunk says " +
                     std::to_string(length) + " bytes, " + why);
    };
    if (length > left) throw fail("but only " + std::to_string(left) + " follow (truncated)");
    // A lower-case first letter, bit 0x20, marks a chunk as ancillary; IDAT and the other critical
    // ones are not held to this limit.
    if ((head[4] & 0x20) != 0 && length > kMaxAncillaryChunk) {
      throw fail("more than the " + std::to_string(kMaxAncillaryChunk >> 20) +
                 " MB an ancillary chunk may hold here");
    }
    // Bytes after the end chunk are not looked at.
    if (type == "IEND") return;
    at += 12 + length;
  }
}

// The bit depth is byte 24, after 8 + 4 + 4 + 4 + 4 bytes, so 25 bytes have to be there before it
// is read.
bool IsEightBitPng(const uint8_t* bytes, size_t size) {
  // Signature, then the header chunk's length and name, width, height and bit depth.
  return size >= 25 && png_sig_cmp(bytes, 0, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0 &&
         bytes[24] <= 8;
}

RgbaImage ReadPng(std::FILE* stream, const std::string& path, uint64_t maxPixels,
                  PngChunks* chunks) {
  const auto fail = [&](const std::string& why) -> Failure {
    return Failure("cannot read \"" + path + "\": " + why);
  };
  png_byte signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, stream);
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    if (std::ferror(stream)) throw fail(std::strerror(errno));
    throw fail("not a PNG file (its first bytes are not the PNG signature)");
  }
  // Declared before structs so that it is destroyed after them, since libpng holds a pointer to
  // it.
  PngError error;
  ReadStructs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, &OnError, &OnWarning);
  if (structs.png != nullptr) structs.info = png_create_info_struct(structs.png);
  // One test covers both allocations: info stays null if png could not be made.
  if (structs.info == nullptr) throw fail("out of memory");
  // Guards against images that claim more than they should: no dimension above the pixel
  // limit, and bounded memory for the chunks that carry compressed text and profiles.
  const auto dimensionLimit = static_cast<png_uint_32>(
      std::min<uint64_t>(std::max<uint64_t>(maxPixels, 1), PNG_UINT_31_MAX));
  png_set_user_limits(structs.png, dimensionLimit, dimensionLimit);
  png_set_chunk_cache_max(structs.png, 128);
  png_set_chunk_malloc_max(structs.png, kMaxAncillaryChunk);
  if (chunks != nullptr) KeepChunks(structs.png);
  png_set_read_fn(structs.png, stream, &ReadData);
  // The signature was read by hand above, and a pipe cannot be rewound, so libpng is told to start
  // after it.
  png_set_sig_bytes(structs.png, sizeof signature);

  Header header;
  const std::string limitAdvice = "; raise the limit with --max-pixels";
  if (!ReadHeader(structs.png, structs.info, maxPixels, &header)) {
    if (error.overLimit || std::strstr(error.message, "exceeds user limit") != nullptr) {
      throw fail("the image is larger than the limit of " + std::to_string(maxPixels) + " pixels" +
                 limitAdvice);
    }
    throw fail(std::string("not a valid PNG: ") + error.message);
  }
  // This and the size test come before the row check below, because ReadHeader returns early in
  // both cases, with the rows not yet widened.
  if (header.bitDepth == 16) {
    throw fail(
        "16 bits a channel: the effect works on 8-bit channels and would have to drop "
        "half of every value; convert the image to 8 bits first");
  }
  if (header.tooLarge) {
    throw fail(std::to_string(header.width) + " x " + std::to_string(header.height) +
               " is more than the limit of " + std::to_string(maxPixels) + " pixels" + limitAdvice);
  }
  // The row buffers hold exactly 4 x width bytes; a longer decoded row would be written past their
  // end.
  if (png_get_rowbytes(structs.png, structs.info) != 4 * static_cast<size_t>(header.width)) {
    throw fail("its pixel format cannot be widened to 8-bit RGBA");
  }
  RgbaImage image;
  image.width = static_cast<int32_t>(header.width);
  image.height = static_cast<int32_t>(header.height);
  image.pixels.resize(static_cast<size_t>(image.rowBytes()) * header.height);
  std::vector<png_bytep> rows = RowPointers(image);
  if (!ReadBody(structs.png, structs.info, rows.data())) {
    throw fail(std::string("not a valid PNG: ") + error.message);
  }
  // Only now has ReadBody gone through the chunks behind the pixels. A color type without the
  // color bit is grey, with or without alpha.
  if (chunks != nullptr) {
    *chunks = KeptChunks(structs.png, structs.info, (header.colorType & PNG_COLOR_MASK_COLOR) == 0);
  }
  return image;
}

void WritePng(const std::string& path, const RgbaImage& image, int compression,
              const PngChunks& chunks) {
  OutputFile output(path);
  PngError error;
  WriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, &OnError, &OnWarning);
  if (structs.png != nullptr) structs.info = png_create_info_struct(structs.png);
  if (structs.info == nullptr) throw Failure("cannot write \"" + path + "\": out of memory");
  std::vector<png_bytep> rows = RowPointers(image);
  std::vector<png_unknown_chunk> entries;
  for (const AncillaryChunk& chunk : chunks) {
    png_unknown_chunk entry{};
    // Five bytes are the four letters and the closing null, so the type must be four characters
    // long.
    std::memcpy(entry.name, chunk.type.c_str(), 5);
    entry.data = const_cast<png_bytep>(chunk.data.data());
    entry.size = chunk.data.size();
    entry.location = chunk.afterImageData ? PNG_AFTER_IDAT : PNG_HAVE_IHDR;
    entries.push_back(entry);
  }
  if (!Encode(structs.png, structs.info, output.stream(), image, rows.data(), compression,
              entries)) {
    throw Failure("cannot write \"" + path + "\": " + error.message);
  }
  // Failures throw before this point, so an image that was not fully encoded is never committed.
  output.Commit();
}

}  // namespace spallow::cli
