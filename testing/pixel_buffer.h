// Frame buffers for tests, fuzz targets and benchmarks: rows of 4-byte pixels with padding after
// each row and guard bytes around the lot, so stray reads and writes show.
#ifndef SPALLOW_TESTING_PIXEL_BUFFER_H
#define SPALLOW_TESTING_PIXEL_BUFFER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "host/host_records.h"
#include "render/render_pass.h"

namespace spallow::testing {

inline constexpr uint8_t kGuard = 0xA5;

// Storage on 64-byte boundaries, as hosts and image libraries allocate frames; copies keep it.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

using Bytes = std::vector<uint8_t, CacheLineAllocator<uint8_t>>;

// Bottom-up buffers start at the last row in memory and have a negative rowBytes. Without
// padding, row 0 of a top-down buffer starts on a 64-byte boundary. Copies are independent
// buffers of the same bytes.
class PixelBuffer {
 public:
  static constexpr size_t kGuardBytes = 64;

  PixelBuffer(int32_t width, int32_t height, int32_t padding = 0, bool bottomUp = false)
      : width_(width), height_(height), stride_(4 * std::max(width, 0) + padding) {
    const size_t rows = static_cast<size_t>(std::max(height, 0));
    storage_.assign(2 * kGuardBytes + rows * static_cast<size_t>(stride_), kGuard);
    if (bottomUp && rows > 0) {
      row0_ = kGuardBytes + (rows - 1) * static_cast<size_t>(stride_);
      rowBytes_ = -stride_;
    } else {
      row0_ = kGuardBytes;
      rowBytes_ = stride_;
    }
  }

  uint8_t* Pixel(int32_t x, int32_t y) {
    return storage_.data() + row0_ + static_cast<ptrdiff_t>(y) * rowBytes_ +
           4 * static_cast<ptrdiff_t>(x);
  }
  const uint8_t* Pixel(int32_t x, int32_t y) const {
    return const_cast<PixelBuffer*>(this)->Pixel(x, y);
  }

  // Fills every pixel from a function of its position.
  template <class F>
  void Fill(F pixelAt) {
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x) {
        const std::array<uint8_t, 4> p = pixelAt(x, y);
        std::memcpy(Pixel(x, y), p.data(), 4);
      }
  }

  Image View() { return Image{Pixel(0, 0), rowBytes_, width_, height_}; }
  ConstImage View() const { return ConstImage{Pixel(0, 0), rowBytes_, width_, height_}; }

  // The buffer as a host's world record.
  PixelWorld World() {
    PixelWorld world{};
    world.data = Pixel(0, 0);
    world.rowBytes = static_cast<int32_t>(rowBytes_);
    world.width = width_;
    world.height = height_;
    return world;
  }

  // True when every byte outside the pixels, padding included, still holds the guard value.
  bool GuardsIntact() const {
    std::vector<bool> isPixel(storage_.size(), false);
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x)
        for (int b = 0; b < 4; ++b)
          isPixel[static_cast<size_t>(Pixel(x, y) - storage_.data()) + static_cast<size_t>(b)] =
              true;
    for (size_t i = 0; i < storage_.size(); ++i)
      if (!isPixel[i] && storage_[i] != kGuard) return false;
    return true;
  }

  std::vector<uint8_t> Pixels() const {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < height_; ++y) out.insert(out.end(), Pixel(0, y), Pixel(width_, y));
    return out;
  }

  std::vector<uint8_t> Alphas(int alphaByte = 0) const {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x) out.push_back(Pixel(x, y)[alphaByte]);
    return out;
  }

  // Every byte: the guards, the pixels and the padding between rows.
  Bytes& AllBytes() { return storage_; }
  const Bytes& AllBytes() const { return storage_; }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  ptrdiff_t rowBytes() const { return rowBytes_; }

 private:
  int32_t width_;
  int32_t height_;
  ptrdiff_t stride_;
  Bytes storage_;
  size_t row0_ = 0;  // offset of row 0 in storage_, so that copies point into their own bytes
  ptrdiff_t rowBytes_ = 0;
};

// The buffer as the render pass takes it.
inline ConstImage ImageOf(const PixelBuffer& buffer) {
  return buffer.View();
}
inline Image ImageOf(PixelBuffer& buffer) {
  return buffer.View();
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTING_PIXEL_BUFFER_H
