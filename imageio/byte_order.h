// Fixed-width integers as file headers and rows store them, for our own decoders and for the
// checks and fix-ups the tool makes on headers beside the library.
#ifndef SPALLOW_IMAGEIO_BYTE_ORDER_H
#define SPALLOW_IMAGEIO_BYTE_ORDER_H

#include <cstdint>

namespace spallow::imageio {

inline uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint16_t BigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint16_t LittleEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline void StoreLittleEndian32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_BYTE_ORDER_H
