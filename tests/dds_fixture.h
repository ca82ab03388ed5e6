// DDS files made byte by byte, for pixel formats no writer at hand makes.
#ifndef SPALLOW_TESTS_DDS_FIXTURE_H
#define SPALLOW_TESTS_DDS_FIXTURE_H

#include <array>
#include <cstdint>
#include <string>

namespace spallow::testing {

// A DDS pixel format: its flags, bits a pixel, red, green, blue and alpha masks, and the
// compression's code where flags name one (0x4).
struct DdsFormat {
  uint32_t flags = 0;
  uint32_t bits = 0;
  std::array<uint32_t, 4> masks{};
  const char* fourCC = "\0\0\0\0";
};

// A width x height texture of one level: the header, then pixels as given.
inline std::string DdsFile(uint32_t width, uint32_t height, const DdsFormat& format,
                           const std::string& pixels) {
  std::string dds = "DDS ";
  const auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) dds += static_cast<char>(v >> (8 * i));
  };
  // Size, flags (caps, height, width, pixel format), height, width, pitch, depth, levels.
  for (const uint32_t v : {124u, 0x100Fu, height, width, 0u, 0u, 0u}) word(v);
  for (int i = 0; i < 11; ++i) word(0);  // reserved
  word(32);
  word(format.flags);
  dds.append(format.fourCC, 4);
  word(format.bits);
  for (const uint32_t mask : format.masks) word(mask);
  for (const uint32_t v : {0x1000u, 0u, 0u, 0u, 0u}) word(v);  // caps: a texture
  return dds + pixels;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_DDS_FIXTURE_H
