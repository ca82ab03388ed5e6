// Inside the image-file module: the channel types the effect takes, the one type a file's pixels
// are held in, and conversions between types that keep every value where the library's own,
// through float, would round them.
#ifndef SPALLOW_IMAGEIO_PIXEL_TYPES_H
#define SPALLOW_IMAGEIO_PIXEL_TYPES_H

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spallow::imageio {

// Unsigned integers of 8, 16 and 32 bits, half, float and double.
bool Supported(OIIO::TypeDesc type);

// The one type the first image's channels are read in, which holds each of them exactly: the
// file's, or double for 32-bit integers beside half or float, which the library would read as
// float, rounding them.
OIIO::ImageSpec InBufferType(OIIO::ImageSpec spec);

// A 32-bit integer as a double buffer holds it, and back, as the library converts them.
uint32_t FromUnitDouble(double v);
double ToUnitDouble(uint32_t v);

// Whether pixels in the buffer's type go to the writer through ExactlyConverted.
bool ConvertedHere(OIIO::TypeDesc buffer);

// pixels of from's channel types (all in from.format where it has none of its own) in to's, the
// colour channels multiplied by alpha (premult) or divided by it where it is above 0 (unpremult),
// as the library's premult and unpremult do, in double; ids, depth and the like are left as they
// are, as the effect leaves them.
enum class Premult { None, Multiply, Divide };
std::vector<std::byte> ExactlyConverted(const std::byte* pixels, size_t count,
                                        const OIIO::ImageSpec& from, const OIIO::ImageSpec& to,
                                        Premult premult);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PIXEL_TYPES_H
