// The rows of a 10-bit DPX image whose samples are filled three to a 32-bit word, decoded from
// the file's own bytes. OpenImageIO's reader gets the last sample of such a row wrong when the
// row ends in a word it only partly fills (width x channels one more than a multiple of three).
#ifndef SPALLOW_IMAGEIO_DPX_ROWS_H
#define SPALLOW_IMAGEIO_DPX_ROWS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace spallow::imageio {

// Where and how the first image element's samples are stored.
struct DpxLayout {
  bool bigEndian = false;
  int bits = 0;        // bits a sample
  int packing = 0;     // 0 packed, 1 filled with the padding low (method A), 2 padding high (B)
  int encoding = 0;    // 0 none, 1 run-length
  int descriptor = 0;  // 50 RGB, 51 RGBA, ...
  int elements = 0;
  uint32_t width = 0, height = 0;
  uint64_t dataOffset = 0;
  uint32_t rowPadding = 0;  // bytes after each row's last word
};

// The header at the start of file (left at its start), or nothing when it is not a DPX header.
std::optional<DpxLayout> ReadDpxLayout(std::FILE* file);

// Where the first element's rows end, from the file's start, as its header lays them out: at
// least there (packed rows may share words); 0 where the header does not say (run-length
// encoded, a descriptor of unknown samples).
uint64_t DpxElementEnd(const DpxLayout& layout);

// The channels a sample set of layout's descriptor holds, in the order the reader gives them,
// where we decode that descriptor; 0 otherwise.
int DpxDecodedChannels(const DpxLayout& layout);

// Whether the library's reader gets rows of this layout, read as channels channels, wrong.
bool DpxReaderMisreads(const DpxLayout& layout, int channels);

// Why DecodeDpxRows cannot decode this layout as channels channels; empty where it can.
std::string DpxRowsUndecoded(const DpxLayout& layout, int channels);

// rows rows from firstRow of a layout DpxRowsUndecoded has no reason against, each sample widened
// to 16 bits as the reader widens it (v << 6 | v >> 4), into out (rows x width x channels values).
// False where the file ends early or cannot be read.
bool DecodeDpxRows(std::FILE* file, const DpxLayout& layout, int channels, uint32_t firstRow,
                   uint32_t rows, uint16_t* out);

// Why EncodeDpxRows cannot store rows of this layout as channels channels; empty where it can:
// one element, uncompressed, without padding, of a descriptor decoded above, in 8 bits, 10 filled
// (method A or B), 16 bits, or 32-bit float.
std::string DpxRowsUnencoded(const DpxLayout& layout, int channels);

// The bytes of one row of layout as channels channels, as the library's writer lays it out (10-bit
// rows end in a whole word, the others where their last sample does).
uint64_t DpxRowBytes(const DpxLayout& layout, int channels);

// rows rows of samples (8-bit for 8 bits a sample, 16-bit for 10 and 16, float for 32; each
// row width x channels) stored as the library's writer stores them: a deeper sample's top bits,
// the file's byte order. out gets rows x DpxRowBytes bytes.
void EncodeDpxRows(const DpxLayout& layout, int channels, const void* samples, uint32_t rows,
                   uint8_t* out);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_DPX_ROWS_H
