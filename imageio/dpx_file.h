// Inside the image-file module: DPX through the library, mended where its reader and writer go
// wrong: files cut short refused, 10-bit rows its reader misreads decoded again (dpx_rows.h),
// rows of the common layouts stored as they come, and OUT's own name in the header.
#ifndef SPALLOW_IMAGEIO_DPX_FILE_H
#define SPALLOW_IMAGEIO_DPX_FILE_H

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "imageio/dpx_rows.h"

namespace spallow::imageio {

// A DPX whose first element's rows end past the end of its file: the library's reader gives
// zeros for what is missing, whole and in bands alike. file is left at its start.
std::optional<Failure> DpxCutShort(const std::string& path, std::FILE* file,
                                   const OIIO::ImageSpec& spec);

// The layout of a 10-bit DPX whose rows the library's reader misreads (see imageio/dpx_rows.h),
// for its rows to be decoded again from the file; nothing for every other file. One we cannot
// decode is refused rather than read with wrong values.
std::optional<DpxLayout> DpxRowsToDecode(const std::string& path, std::FILE* file,
                                         const std::string& formatName,
                                         const OIIO::ImageSpec& spec);

// The DPX writer stores the name it was opened with in the file's header (100 bytes from byte 36):
// here the temporary's, a hidden name with its folder. The header gets OUT as given instead, as
// when a file is written in place.
template <class Fail>
void StoreDpxFileName(const std::string& written, const std::string& name, const Fail& fail) {
  std::array<char, 100> field{};
  std::memcpy(field.data(), name.data(), std::min(name.size(), field.size() - 1));
  std::FILE* file = std::fopen(written.c_str(), "r+b");
  const bool done = file != nullptr && std::fseek(file, 36, SEEK_SET) == 0 &&
                    std::fwrite(field.data(), 1, field.size(), file) == field.size();
  const int error = errno;
  if ((file != nullptr && std::fclose(file) != 0) || !done) throw fail(std::strerror(error));
}

// The DPX layouts whose rows the tool stores itself, as the spec the writer is given names them
// (the header it then writes is checked again): 8, 10 filled, 16 bits, 32-bit float; RGB, RGBA or
// one channel. The library packs one channel of 10 bits, and its big-endian floats are not the
// values: those files stay its own.
bool DpxRowsWritable(const OIIO::ImageSpec& spec);

// DPX rows stored by the tool as they come: the library's DPX writer holds the whole image until
// it closes (a 16384 x 8192 16-bit frame took 1.3 GB to .dpx, 0.27 GB to .tif). The header is the
// library's, written for one row and then given the image's height and file size.
class DpxRows {
 public:
  // Null, having written nothing that stays, where the library's header is for a layout the tool
  // does not store: the library's writer then writes the image.
  template <class Fail>
  static std::unique_ptr<DpxRows> Open(const std::string& path, const OIIO::ImageSpec& spec,
                                       OIIO::ImageOutput& output, const Fail& fail) {
    if (!DpxRowsWritable(spec)) return nullptr;
    OIIO::ImageSpec one = spec;
    one.height = 1;
    const std::vector<std::byte> row(one.scanline_bytes());
    if (!output.open(path, one) || !output.write_image(spec.format, row.data()) ||
        !output.close()) {
      throw fail(output.geterror());
    }
    auto rows = std::unique_ptr<DpxRows>(new DpxRows(std::fopen(path.c_str(), "r+b")));
    if (rows->file_ == nullptr) throw fail(std::strerror(errno));
    const std::optional<DpxLayout> layout = ReadDpxLayout(rows->file_.get());
    if (!layout || !DpxRowsUnencoded(*layout, spec.nchannels).empty() || layout->height != 1 ||
        layout->width != static_cast<uint32_t>(spec.width)) {
      return nullptr;
    }
    const uint64_t rowBytes = DpxRowBytes(*layout, spec.nchannels);
    if (std::fseek(rows->file_.get(), 0, SEEK_END) != 0 ||
        static_cast<uint64_t>(std::ftell(rows->file_.get())) != layout->dataOffset + rowBytes) {
      return nullptr;
    }
    rows->layout_ = *layout;
    rows->channels_ = spec.nchannels;
    rows->row_.resize(rowBytes);
    rows->sampleBytes_ = spec.format.size();
    const uint64_t size = layout->dataOffset + rowBytes * static_cast<uint64_t>(spec.height);
    if (size > 0xFFFFFFFFu)
      throw fail("a DPX file holds at most 4 GiB; this image takes " + std::to_string(size) +
                 " bytes");
    if (!rows->Put(16, static_cast<uint32_t>(size)) ||
        !rows->Put(776, static_cast<uint32_t>(spec.height)) ||
        std::fseek(rows->file_.get(), static_cast<long>(layout->dataOffset), SEEK_SET) != 0) {
      throw fail(std::strerror(errno));
    }
    return rows;
  }

  // The next count rows, in the spec's type; false with errno set where they cannot be written.
  bool Write(const void* rows, int32_t count) {
    const auto* at = static_cast<const std::byte*>(rows);
    const size_t rowSamples = size_t{layout_.width} * static_cast<size_t>(channels_);
    for (int32_t r = 0; r < count; ++r, at += rowSamples * sampleBytes_) {
      EncodeDpxRows(layout_, channels_, at, 1, row_.data());
      if (std::fwrite(row_.data(), 1, row_.size(), file_.get()) != row_.size()) return false;
    }
    return true;
  }

  bool Close() {
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed) errno = error;
    return flushed && closed;
  }

 private:
  explicit DpxRows(std::FILE* file) : file_(file, &std::fclose) {}

  bool Put(long at, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
      bytes[layout_.bigEndian ? 3 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return std::fseek(file_.get(), at, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file_.get()) == 4;
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  DpxLayout layout_;
  int channels_ = 0;
  size_t sampleBytes_ = 1;
  std::vector<uint8_t> row_;
};

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_DPX_FILE_H
