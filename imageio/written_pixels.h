// What the tool checks on every file a library writer made: that it reads back, pixel for pixel,
// as the pixels handed to the writer. Writers of this library have reported success for files a
// full disk cut short or left with holes, and one stores the last pixel of some rows wrong; the
// header alone shows none of it.
#ifndef SPALLOW_IMAGEIO_WRITTEN_PIXELS_H
#define SPALLOW_IMAGEIO_WRITTEN_PIXELS_H

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace spallow::imageio {

// A checksum of each band of rows handed to a writer, so the streamed path, which no longer holds
// the bands it wrote, is checked as the whole-image path is.
class WrittenPixels {
 public:
  // Rows of spec's width and channels, all in spec.format, checked in bands of bandRows rows: a
  // multiple of the file's tile height and strip rows, so each is decoded once on reading back.
  // writer is the spec the writer opened with: where it stores one type narrower than the rows'
  // (half into a 16-bit PNG), the rows are compared as it converts them, and where it stores
  // fewer bits than its type's (12-bit TIFF), in those bits: readers widen them each their own
  // way (bit replication in DPX's, rounded scaling in TIFF's).
  WrittenPixels(const OIIO::ImageSpec& spec, const OIIO::ImageSpec& writer, int32_t bandRows);

  // The next count rows handed to the writer.
  void Add(const void* rows, int32_t count);

  // For a compression that keeps values only approximately, asked for by name or kept from the
  // input: every row must still read back, but its values are not compared.
  void ReadOnly() { compare_ = false; }

  // Why the file at path does not read back as every row added ("rows 0 to 63 of 200x200
  // differ"); empty when it does. A 10-bit DPX's rows that the library's reader gets wrong are
  // decoded by the tool's own (imageio/dpx_rows.h), as the tool reads such a file.
  std::string Difference(const std::string& path) const;

  int32_t bandRows() const { return bandRows_; }
  OIIO::TypeDesc format() const { return spec_.format; }

 private:
  OIIO::ImageSpec spec_;  // the rows as compared
  OIIO::TypeDesc handed_;
  std::vector<uint8_t> converted_;
  int bits_ = 0;  // the values' top bits that the file holds; 0: all
  bool compare_ = true;
  bool native_ = false;  // the rows in the writer's own type for each channel
  int32_t bandRows_;
  size_t rowBytes_;
  std::vector<uint32_t> bands_;
  uint32_t current_ = 0;
  int32_t rowsInCurrent_ = 0;
  int32_t rows_ = 0;
};

// The bands the tool checks in: large enough for the readers to decode several strips or blocks
// at once on their threads (OpenEXR's and TIFF's checks took about twice as long in bands of a
// megabyte), small beside the image.
inline constexpr size_t kCheckBandBytes = size_t{16} << 20;

// Bands of about bandBytes of rowBytes rows each, whole units of unitRows rows, at most height.
int32_t CheckBandRows(size_t rowBytes, int32_t unitRows, int32_t height, size_t bandBytes);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_WRITTEN_PIXELS_H
