// One render case drawn from arbitrary bytes: settings (out-of-range values included), frame
// sizes, padded and bottom-up layouts, smaller inputs, in-place rendering and band splits. The
// render pass must give exactly the reference renderer's bytes and touch nothing else.
#ifndef SPALLOW_TESTING_RENDER_CASE_H
#define SPALLOW_TESTING_RENDER_CASE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "render/render_pass.h"
#include "testing/noise_codes.h"
#include "testing/pixel_buffer.h"
#include "testing/reference_render.h"

namespace spallow::testing {

// Reads the input front to back; past its end every read gives 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The position stops at the size, so an input of any length, even none, makes a complete case.
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  // Built low byte first, so the same input gives the same case whatever the machine's byte order.
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }
  int32_t Int() { return static_cast<int32_t>(Word()); }
  // Uses up a whole byte for its one bit.
  bool Bit() { return (Byte() & 1u) != 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// The first byte picks one of four ranges. An exhausted input picks the first and yields 0, for
// which the reference draws nothing.
inline float Amount(ByteReader& r) {
  switch (r.Byte() % 4) {
    case 0: {  // any float at all: NaN, infinities, subnormals, -0
      const uint32_t bits = r.Word();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case 1:
      return static_cast<float>(r.Byte()) / 64.0f;
    case 2:
      // The remainder keeps the sign of the number drawn, so this spans -100 to 100.
      return static_cast<float>(r.Int() % 10001) / 100.0f;
    default:
      // Very small but never 0: from 0.00001 to 0.00256.
      return static_cast<float>(r.Byte() + 1) * 1e-5f;
  }
}

// Empty when the render pass agrees with the reference; otherwise what differed.
inline std::string CheckRenderCase(const uint8_t* data, size_t size) {
  // The order of the reads is the input's format: moving, adding or dropping one changes the case
  // that a given input describes.
  ByteReader r(data, size);
  NoiseSettings s;
  // Reaches from 0 to one past the last code, so unknown types come up at both ends.
  s.noise = static_cast<int32_t>(r.Byte() % (LastNoiseCode() + 2));
  s.originalAlpha = static_cast<int32_t>(r.Byte() % 6);
  s.overflow = static_cast<int32_t>(r.Byte() % 5);
  s.amount = Amount(r);
  // Either any angle at all or a multiple of 45 degrees; every second multiple falls exactly where
  // the keys move on.
  s.seedPhase = r.Bit() ? r.Int() : static_cast<int32_t>(r.Byte()) * 65536 * 45;
  s.cycleNoise = r.Bit();
  // Read as signed, this gives -128 to 127, which covers counts that turn cycling off and counts
  // above the cap of 88.
  s.cycleRevolutions = static_cast<int32_t>(static_cast<int8_t>(r.Byte()));
  const AlphaPosition alpha = r.Bit() ? AlphaPosition::Last : AlphaPosition::First;
  const int32_t width = r.Byte() % 71;
  const int32_t height = r.Byte() % 10;
  const bool smaller = r.Bit();
  // The + 1 lets the input shrink to nothing and avoids a remainder by zero when the width is 0.
  const int32_t inWidth = smaller ? width - r.Byte() % (width + 1) : width;
  const int32_t inHeight = smaller ? height - r.Byte() % (height + 1) : height;
  // One buffer then serves as input and output, so size, padding and direction have to be shared.
  const bool inPlace = !smaller && r.Bit();
  const int32_t inPadding = r.Byte() % 17, outPadding = inPlace ? inPadding : r.Byte() % 17;
  const bool inBottomUp = r.Bit(), outBottomUp = inPlace ? inBottomUp : r.Bit();
  const int32_t bands = 1 + r.Byte() % 4;

  PixelBuffer in(inWidth, inHeight, inPadding, inBottomUp);
  for (int32_t y = 0; y < inHeight; ++y)
    for (int32_t x = 0; x < inWidth; ++x)
      for (int b = 0; b < 4; ++b) in.Pixel(x, y)[b] = r.Byte();
  const Bytes inputBefore = in.AllBytes();

  // Both separate outputs start filled with the guard value, so bytes that neither renderer writes
  // compare equal.
  PixelBuffer expected(width, height, outPadding, outBottomUp);
  PixelBuffer actual = inPlace ? in : PixelBuffer(width, height, outPadding, outBottomUp);
  const PixelBuffer referenceIn = in;
  if (inPlace) {
    expected = in;
    reference::Render(s, alpha, expected.View(), expected.View());
  } else {
    reference::Render(s, alpha, referenceIn.View(), expected.View());
  }
  const ConstImage source = inPlace ? actual.View() : in.View();
  // The bands meet without gaps: 9 rows in 4 bands split at 2, 4 and 6. With fewer rows than
  // bands, some bands are empty.
  for (int32_t b = 0; b < bands; ++b) {
    RenderRows(s, alpha, source, actual.View(), height * b / bands, height * (b + 1) / bands);
  }

  std::ostringstream why;
  // Guards and padding are compared as well, so a stray write counts as a difference.
  if (actual.AllBytes() != expected.AllBytes()) {
    why << "output differs from the reference";
    for (size_t i = 0; i < actual.AllBytes().size(); ++i) {
      // The index counts from the start of the storage, so the first pixel of a top-down buffer is
      // byte 64.
      if (actual.AllBytes()[i] != expected.AllBytes()[i]) {
        why << " first at byte " << i << " (" << int{actual.AllBytes()[i]} << " instead of "
            << int{expected.AllBytes()[i]} << ")";
        break;
      }
    }
  } else if (!inPlace && in.AllBytes() != inputBefore) {
    // Reported only when the output agrees; an in-place case has no separate input to protect.
    why << "the input was written";
  }
  if (why.str().empty()) return {};
  why << "; noise " << s.noise << ", original alpha " << s.originalAlpha << ", overflow "
      << s.overflow << ", amount " << s.amount << ", angle " << s.seedPhase << ", cycle "
      << s.cycleNoise << "/" << s.cycleRevolutions << ", alpha byte " << static_cast<int>(alpha)
      << ", " << width << "x" << height << " from " << inWidth << "x" << inHeight << ", padding "
      << inPadding << "/" << outPadding << ", bottom-up " << inBottomUp << "/" << outBottomUp
      << ", in place " << inPlace << ", bands " << bands;
  return why.str();
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTING_RENDER_CASE_H
