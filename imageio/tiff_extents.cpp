/*
 * Refuses a TIFF in which a strip or tile lies partly or wholly beyond the end of the file.
 * CheckTiffExtents knows the format by its first four bytes, opens the stream in libtiff through
 * the stdio callbacks, which share one Source, and compares each block's offset and length with
 * the file's size, page by page. No pixels are decoded. Only a proven overrun throws; a file that
 * cannot be opened or judged here returns quietly. The stream stays open, its position moved.
 */
#include "imageio/pixel_blocks.h"

#include <sys/types.h>
#include <tiffio.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/errors.h"

namespace spallow::imageio {
namespace {

// The handle libtiff passes back to the callbacks. It borrows the stream, and size is measured
// once, before the open.
struct Source {
  std::FILE* file;
  uint64_t size;
};

tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(
      std::fread(buffer, 1, static_cast<size_t>(size), static_cast<Source*>(handle)->file));
}

tmsize_t Write(thandle_t, void*, tmsize_t) {
  return 0;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  std::FILE* file = static_cast<Source*>(handle)->file;
  // toff_t is unsigned and off_t signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<toff_t>(INT64_MAX) ||
      fseeko(file, static_cast<off_t>(offset), whence) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(file));
}

// TIFFClose calls this; the stream belongs to the caller and must survive it.
int Close(thandle_t) {
  return 0;
}

toff_t Size(thandle_t handle) {
  return static_cast<Source*>(handle)->size;
}

// The reader reports what libtiff finds wrong in its own words, when it reads the file.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
  return 1;  // handled: libtiff's global handlers, which the library set, are not called
}

struct Closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

void CheckTiffExtents(std::FILE* file, const std::string& path) {
  std::array<unsigned char, 4> head{};
  if (std::fread(head.data(), 1, head.size(), file) != head.size()) return;
  // Classic (42) and BigTIFF (43), either byte order.
  const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] & ~1) == 42;
  // Clearing the lowest bit turns 43 into 42 and leaves 42 alone, so one comparison takes both
  // versions.
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] & ~1) == 42;
  if ((!little && !big) || fseeko(file, 0, SEEK_END) != 0) return;
  Source source{file, static_cast<uint64_t>(ftello(file))};
  std::rewind(file);

  // Declared after source and before tiff: destruction runs in reverse, so the TIFF closes while
  // both still exist.
  const std::unique_ptr<TIFFOpenOptions, Closer> options(TIFFOpenOptionsAlloc());
  if (!options) return;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &Quiet, nullptr);
  // A header can claim any number of blocks; their tables are not worth more than this here.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t{256} << 20);
  // "m": no memory mapping; "O": block tables read as they are asked for.
  const std::unique_ptr<TIFF, Closer> tiff(TIFFClientOpenExt(path.c_str(), "rmO", &source, &Read,
                                                             &Write, &Seek, &Close, &Size, nullptr,
                                                             nullptr, options.get()));
  if (!tiff) return;
  for (int page = 1;; ++page) {
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    for (uint32_t block = 0; block < blocks; ++block) {
      int error = 0;
      const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff.get(), block, &error);
      const uint64_t bytes =
          error == 0 ? TIFFGetStrileByteCountWithErr(tiff.get(), block, &error) : 0;
      // Leaves this page's remaining blocks unjudged; the pages after it are still checked.
      if (error != 0) break;
      // Subtracting after the first test avoids a sum that could wrap. With a size of 1000, offset
      // 900 and 200 bytes, 200 exceeds the 100 left and the file is refused.
      if (offset <= source.size && bytes <= source.size - offset) continue;
      throw Failure("cannot read \"" + path + "\": " +
                    (page > 1 ? "page " + std::to_string(page) + "'s " : std::string("its ")) +
                    (tiled ? "tile " : "strip ") + std::to_string(block + 1) + " of " +
                    std::to_string(blocks) + " (" + std::to_string(bytes) + " bytes from byte " +
                    std::to_string(offset) + ") runs past the end of the file at " +
                    std::to_string(source.size) + " bytes (truncated)");
    }
    // Zero means no further directory or one that cannot be read; either ends the check.
    if (!TIFFReadDirectory(tiff.get())) break;
  }
}

}  // namespace spallow::imageio
