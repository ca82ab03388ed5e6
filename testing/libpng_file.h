// A PNG file written by libpng itself into memory, the reference our own encoder and decoder are
// measured and checked against.
#ifndef SPALLOW_TESTING_LIBPNG_FILE_H
#define SPALLOW_TESTING_LIBPNG_FILE_H

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace spallow::testing {

// setup gives the file its header and options (png_set_IHDR and the like); rows are libpng's
// rows for that header, one after the other, written once for each interlace pass.
inline std::vector<uint8_t> LibpngFile(const uint8_t* rows,
                                       const std::function<void(png_structp, png_infop)>& setup) {
  std::vector<uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, size_t size) {
        auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + size);
      },
      nullptr);
  setup(png, info);
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
      png_write_row(png, rows + y * rowBytes);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTING_LIBPNG_FILE_H
