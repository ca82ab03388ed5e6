// What the PNG encoder and decoder share of the format: the signature and the Paeth predictor.
#ifndef SPALLOW_IMAGEIO_PNG_FORMAT_H
#define SPALLOW_IMAGEIO_PNG_FORMAT_H

#include <cstdint>
#include <cstdlib>

namespace spallow::imageio {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// a the byte one pixel to the left, b the byte above, c the byte above a; ties go to a, then b.
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PNG_FORMAT_H
