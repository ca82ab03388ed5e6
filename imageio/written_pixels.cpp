/*
 * Checks a written file against the rows handed to its writer without keeping those rows. Add
 * brings them to the form the file can hold, in the type and top bits the constructor settled, and
 * folds them into one CRC-32 for each band. Difference reads the file back in the same bands,
 * brings them to the same form and compares the sums. The two sides must agree on type, bits,
 * channel order and band height, or equal pixels would give different sums. Add every row before
 * calling Difference, which takes their count as the image's height.
 */
#include "imageio/written_pixels.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "imageio/dpx_rows.h"

namespace spallow::imageio {

int32_t CheckBandRows(size_t rowBytes, int32_t unitRows, int32_t height, size_t bandBytes) {
  const int64_t unit = std::max(unitRows, 1);
  // Both divisions round down, and at least one unit is kept even where it is larger than
  // bandBytes. Rows of 8000 bytes in 16 MiB give 2097 rows; with units of 64 that is 32 units, so
  // 2048 rows, or the whole image where it is lower than that.
  const int64_t units =
      std::max<int64_t>(static_cast<int64_t>(bandBytes / std::max<size_t>(rowBytes, 1)) / unit, 1);
  return static_cast<int32_t>(std::clamp<int64_t>(units * unit, 1, std::max(height, 1)));
}

namespace {

// Whether every value of type from is one of type to, as the library converts between them.
bool Holds(OIIO::TypeDesc to, OIIO::TypeDesc from) {
  using OIIO::TypeDesc;
  if (to == from) return true;
  // Float's 24 significant bits take every 8-bit and 16-bit value apart from its neighbours. Half
  // has only 11, so it is trusted with 8-bit integers but not 16-bit ones; wider integers count as
  // not held by any other type.
  const bool small = from == TypeDesc::UINT8 || from == TypeDesc::INT8 ||
                     from == TypeDesc::UINT16 || from == TypeDesc::INT16 || from == TypeDesc::HALF;
  if (to == TypeDesc::FLOAT || to == TypeDesc::DOUBLE) return small;
  return to == TypeDesc::HALF && (from == TypeDesc::UINT8 || from == TypeDesc::INT8);
}

// Each value of data (size bytes of type) cut to its top bits.
void KeepTopBits(OIIO::TypeDesc type, int bits, uint8_t* data, size_t size) {
  if (type == OIIO::TypeDesc::UINT16) {
    // For 12 bits the mask is 0xFFF0, so 0xABCD becomes 0xABC0. The caller keeps bits between 1
    // and the type's width less one.
    const auto mask = static_cast<uint16_t>(0xFFFFu << (16 - bits));
    for (size_t i = 0; i + 1 < size; i += 2) {
      uint16_t v;
      // The bytes carry no promise of 16-bit alignment, hence memcpy both ways.
      std::memcpy(&v, data + i, 2);
      v = static_cast<uint16_t>(v & mask);
      std::memcpy(data + i, &v, 2);
    }
  } else {
    const auto mask = static_cast<uint8_t>(0xFFu << (8 - bits));
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(data[i] & mask);
  }
}

}  // namespace

WrittenPixels::WrittenPixels(const OIIO::ImageSpec& spec, const OIIO::ImageSpec& writer,
                             int32_t bandRows)
    : spec_(spec), handed_(spec.format), bandRows_(std::max(bandRows, 1)) {
  // UNKNOWN asks the library for each channel's own type, and the row size is the sum of those
  // types' sizes. Returning here leaves bits_ at 0, so native rows are never converted or masked,
  // which Add relies on.
  if (!spec.channelformats.empty()) {  // each channel in the writer's own type: compared so
    native_ = true;
    handed_ = OIIO::TypeDesc::UNKNOWN;
    rowBytes_ = spec_.scanline_bytes(true);
    return;
  }
  // Channels of several types are each held by the rows' one type, as the tool plans them.
  if (writer.channelformats.empty() && !Holds(writer.format, handed_)) spec_.format = writer.format;
  // Taken after spec_.format may have changed, so it measures a row as compared, not as handed
  // over: 100 RGBA pixels handed in float but stored as 16-bit integers take 800 bytes here
  // against 1600 in the caller's rows.
  rowBytes_ = spec_.scanline_bytes();
  const int bits = writer.get_int_attribute("oiio:BitsPerSample", 0);
  const bool integer =
      spec_.format == OIIO::TypeDesc::UINT8 || spec_.format == OIIO::TypeDesc::UINT16;
  // A depth equal to the type's full width needs no mask, and bits_ stays 0.
  if (integer && bits > 0 && static_cast<size_t>(bits) < 8 * spec_.format.size()) bits_ = bits;
}

// Calls need not line up with the bands: a call may fill several or leave one part full for the
// next to continue. With bands of 64 rows, calls of 40 and 40 rows close one band after 24 rows of
// the second call and leave 16 in the next.
void WrittenPixels::Add(const void* rows, int32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(rows);
  // The step through the caller's rows, which differs from rowBytes_ where the rows are converted
  // to a type of another size.
  const size_t handedRowBytes = native_ ? rowBytes_
                                        : static_cast<size_t>(spec_.width) *
                                              static_cast<size_t>(spec_.nchannels) * handed_.size();
  while (count > 0) {
    const int32_t take = std::min(count, bandRows_ - rowsInCurrent_);
    const size_t size = rowBytes_ * static_cast<size_t>(take);
    const uint8_t* sum = bytes;
    if (!native_ && spec_.format != handed_) {
      converted_.resize(size);
      OIIO::convert_pixel_values(
          handed_, bytes, spec_.format, converted_.data(),
          static_cast<int>(static_cast<size_t>(take) * static_cast<size_t>(spec_.width) *
                           static_cast<size_t>(spec_.nchannels)));
      sum = converted_.data();
    } else if (bits_ != 0) {
      // Masking happens in place, so it needs a copy: the caller's rows are const and may be used
      // again.
      converted_.assign(bytes, bytes + size);
      sum = converted_.data();
    }
    // bits_ is set only when the rows are not native, so one of the branches above has filled
    // converted_.
    if (bits_ != 0) KeepTopBits(spec_.format, bits_, converted_.data(), size);
    // The sum so far is passed back in, so a band added in pieces gets the same CRC as one added
    // whole.
    current_ = libdeflate_crc32(current_, sum, size);
    bytes += handedRowBytes * static_cast<size_t>(take);
    count -= take;
    rows_ += take;
    rowsInCurrent_ += take;
    if (rowsInCurrent_ == bandRows_) {
      bands_.push_back(current_);
      current_ = 0;
      rowsInCurrent_ = 0;
    }
  }
}

std::string WrittenPixels::Difference(const std::string& path) const {
  std::vector<uint32_t> expected = bands_;
  // The last band is usually shorter and was never closed by Add; it is added to a copy, leaving
  // the object unchanged.
  if (rowsInCurrent_ > 0) expected.push_back(current_);
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the stored values, as they were handed over
  const auto input = OIIO::ImageInput::open(path, &config);
  if (!input) return "it cannot be opened: " + OIIO::geterror();
  const OIIO::ImageSpec& file = input->spec();
  const std::string size = std::to_string(spec_.width) + "x" + std::to_string(rows_);
  // Sizes come first because the buffers and offsets below are laid out from spec_ and the reads
  // ask for the file's own width and channels.
  if (file.width != spec_.width || file.height != rows_ || file.nchannels != spec_.nchannels) {
    return "it is " + std::to_string(file.width) + "x" + std::to_string(file.height) + " with " +
           std::to_string(file.nchannels) + " channels, not " + size + " with " +
           std::to_string(spec_.nchannels);
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> dpxFile(
      input->format_name() == std::string("dpx") ? std::fopen(path.c_str(), "rb") : nullptr,
      &std::fclose);
  std::optional<DpxLayout> dpx;
  // The layout stays set only for 10-bit files the library's reader gets wrong; otherwise dpx is
  // empty and the library's values are compared. The type must be UINT16, as the decoder writes
  // uint16_t values.
  if (dpxFile && !native_ && spec_.format == OIIO::TypeDesc::UINT16 &&
      file.get_int_attribute("oiio:BitsPerSample") == 10) {
    dpx = ReadDpxLayout(dpxFile.get());
    if (dpx && !DpxReaderMisreads(*dpx, spec_.nchannels)) dpx.reset();
    if (dpx) {
      const std::string undecoded = DpxRowsUndecoded(*dpx, spec_.nchannels);
      if (!undecoded.empty()) return "its 10-bit rows cannot be read exactly: " + undecoded;
    }
  }
  // A reader may give the channels in another order than they were written (OpenEXR's puts A
  // before a depth channel Z): where the names are the same, each is found by its name.
  std::vector<int> from(static_cast<size_t>(spec_.nchannels));
  // from[c] is the file's channel holding written channel c. Rows written as R, G, B, Z, A and
  // read as R, G, B, A, Z give 0, 1, 2, 4, 3.
  bool reordered = false;
  for (int c = 0; c < spec_.nchannels; ++c) {
    const auto found =
        std::find(file.channelnames.begin(), file.channelnames.end(), spec_.channel_name(c));
    from[static_cast<size_t>(c)] = static_cast<int>(found - file.channelnames.begin());
    reordered = reordered || from[static_cast<size_t>(c)] != c;
    if (found == file.channelnames.end()) {
      reordered = false;  // other names: compared in the order read
      std::iota(from.begin(), from.end(), 0);
      break;
    }
  }
  const auto sizeOf = [&](const OIIO::ImageSpec& s, int c) {
    return native_ ? s.channelformat(c).size() : spec_.format.size();
  };
  std::vector<size_t> fileAt, specAt;
  // Byte offsets within a pixel, in the file's order and in the written one. With half colour and
  // alpha and a float Z in that example, the file has A at 6 and Z at 8, while the written rows
  // have Z at 6 and A at 10.
  for (size_t c = 0, f = 0, w = 0; c < from.size(); ++c) {
    fileAt.push_back(f);
    specAt.push_back(w);
    f += sizeOf(file, static_cast<int>(c));
    w += sizeOf(spec_, static_cast<int>(c));
  }
  const size_t pixelBytes = rowBytes_ / static_cast<size_t>(std::max(spec_.width, 1));
  const OIIO::TypeDesc type = native_ ? OIIO::TypeDesc(OIIO::TypeDesc::UNKNOWN) : spec_.format;
  std::vector<uint8_t> band(rowBytes_ * static_cast<size_t>(bandRows_));
  std::vector<uint8_t> shuffled(reordered ? band.size() : 0);
  std::vector<uint8_t>& raw = reordered ? shuffled : band;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int32_t first = static_cast<int32_t>(i) * bandRows_;
    const int32_t count = std::min(bandRows_, rows_ - first);
    // The rows added count from 0, but the library addresses them from the file's own origin,
    // which may not be 0.
    const int y = file.y + first;
    // Tiled reads have to start on a tile boundary, which holds when bandRows_ is a multiple of
    // the tile height.
    const bool read = file.tile_width > 0 ? input->read_tiles(0, 0, file.x, file.x + file.width, y,
                                                              y + count, file.z, file.z + 1, 0,
                                                              file.nchannels, type, raw.data())
                                          : input->read_scanlines(0, 0, y, y + count, file.z, 0,
                                                                  file.nchannels, type, raw.data());
    const std::string rows = "rows " + std::to_string(first) + " to " +
                             std::to_string(first + count - 1) + " of " + size;
    if (!read || (dpx && !DecodeDpxRows(dpxFile.get(), *dpx, spec_.nchannels,
                                        static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                                        reinterpret_cast<uint16_t*>(band.data())))) {
      const std::string why = input->geterror();
      return rows + " cannot be read" + (why.empty() ? "" : ": " + why);
    }
    const size_t bytes = rowBytes_ * static_cast<size_t>(count);
    for (size_t p = 0; reordered && p < bytes / pixelBytes; ++p) {
      for (size_t c = 0; c < from.size(); ++c) {
        const auto f = static_cast<size_t>(from[c]);
        std::memcpy(&band[p * pixelBytes + specAt[c]], &raw[p * pixelBytes + fileAt[f]],
                    sizeOf(spec_, static_cast<int>(c)));
      }
    }
    // Readers fill the bits below the stored ones in their own way, so these are cleared here just
    // as Add cleared them before summing.
    if (bits_ != 0) KeepTopBits(spec_.format, bits_, band.data(), bytes);
    // With ReadOnly set the values are skipped, but the read above has still had to succeed for
    // this band.
    if (compare_ && libdeflate_crc32(0, band.data(), bytes) != expected[i]) {
      return rows + " differ";
    }
  }
  return {};
}

}  // namespace spallow::imageio
