// What a host hands to Render: the parameter records, the input layer and the output world,
// laid out in buffers with padding and guard bytes so stray reads and writes show.
#ifndef SPALLOW_TESTS_HOST_FRAME_H
#define SPALLOW_TESTS_HOST_FRAME_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "render/noise_sources.h"
#include "render/render_pass.h"

namespace spallow::testing {

inline constexpr uint8_t kGuard = 0xA5;

// Rows of 4-byte pixels with `padding` bytes after each row and guard bytes around the lot.
// Bottom-up buffers start at the last row in memory and have a negative rowBytes.
class PixelBuffer {
 public:
  PixelBuffer(int32_t width, int32_t height, int32_t padding = 0, bool bottomUp = false)
      : width_(width), height_(height), stride_(4 * std::max(width, 0) + padding) {
    const size_t rows = static_cast<size_t>(std::max(height, 0));
    storage_.assign(2 * kGuardBytes + rows * static_cast<size_t>(stride_), kGuard);
    uint8_t* first = storage_.data() + kGuardBytes;
    if (bottomUp && rows > 0) {
      row0_ = first + (rows - 1) * static_cast<size_t>(stride_);
      rowBytes_ = -stride_;
    } else {
      row0_ = first;
      rowBytes_ = stride_;
    }
  }

  uint8_t* Pixel(int32_t x, int32_t y) {
    return row0_ + static_cast<ptrdiff_t>(y) * rowBytes_ + 4 * static_cast<ptrdiff_t>(x);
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

  PixelWorld World() {
    PixelWorld world{};
    world.data = row0_;
    world.rowBytes = static_cast<int32_t>(rowBytes_);
    world.width = width_;
    world.height = height_;
    return world;
  }

  // True when every byte outside the pixels still holds the guard value.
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

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  ptrdiff_t rowBytes() const { return rowBytes_; }

 private:
  static constexpr size_t kGuardBytes = 64;
  int32_t width_;
  int32_t height_;
  ptrdiff_t stride_;
  std::vector<uint8_t> storage_;
  uint8_t* row0_ = nullptr;
  ptrdiff_t rowBytes_ = 0;
};

// The codes of the noise types that render, or of the animated ones, as the settings carry them.
inline std::vector<int32_t> RenderedNoiseCodes(bool animatedOnly = false) {
  std::vector<int32_t> codes;
  for (const NoiseType type : kRenderedNoiseTypes) {
    const auto code = static_cast<int32_t>(type);
    if (!animatedOnly || IsAnimatedNoise(code)) codes.push_back(code);
  }
  return codes;
}

// The noise type's name for test names: UniformRandom, SquaredRandom, ...
inline std::string NoiseTypeName(const ::testing::TestParamInfo<int32_t>& info) {
  return VisitNoiseSource(info.param, std::string("Unrendered"),
                          []<class Source>() { return std::string(Source::kName); });
}

// The buffer as the render pass takes it.
inline ConstImage ImageOf(const PixelBuffer& buffer) {
  return ConstImage{buffer.Pixel(0, 0), buffer.rowBytes(), buffer.width(), buffer.height()};
}
inline Image ImageOf(PixelBuffer& buffer) {
  return Image{buffer.Pixel(0, 0), buffer.rowBytes(), buffer.width(), buffer.height()};
}

// Padded and bottom-up rows for the input and the output, each combination a frame can meet.
struct RowLayout {
  int32_t inPadding;
  bool inBottomUp;
  int32_t outPadding;
  bool outBottomUp;

  PixelBuffer Input(int32_t width, int32_t height) const {
    return PixelBuffer(width, height, inPadding, inBottomUp);
  }
  PixelBuffer Output(int32_t width, int32_t height) const {
    return PixelBuffer(width, height, outPadding, outBottomUp);
  }
  friend std::ostream& operator<<(std::ostream& out, const RowLayout& l) {
    return out << "padding " << l.inPadding << "/" << l.outPadding << ", bottom-up " << l.inBottomUp
               << "/" << l.outBottomUp;
  }
};
inline constexpr RowLayout kRowLayouts[] = {
    {0, false, 0, false}, {12, false, 4, false}, {0, true, 0, false},
    {8, false, 0, true},  {20, true, 36, true},
};

// The ten parameter records with the controls' values, as the host stores them.
class ParamSet {
 public:
  ParamSet() {
    for (size_t i = 0; i < records_.size(); ++i) {
      records_[i] = ParamRecord{};
      records_[i].id = static_cast<int32_t>(i);
      pointers_[i] = &records_[i];
    }
    Noise(1).Overflow(2).OriginalAlpha(2).SeedPhase(0).Cycle(false, 1);
  }
  // The records a host made from what the effect declared.
  explicit ParamSet(const std::array<ParamRecord, kParamCount>& records) : records_(records) {
    for (size_t i = 0; i < records_.size(); ++i) pointers_[i] = &records_[i];
  }
  ParamSet(const ParamSet&) = delete;
  ParamSet& operator=(const ParamSet&) = delete;
  ParamSet& Input(const PixelWorld& world) {
    records_[kParamInputLayer].value.world = world;
    return *this;
  }
  ParamSet& Noise(int32_t v) { return Popup(kParamNoise, v); }
  ParamSet& OriginalAlpha(int32_t v) { return Popup(kParamOriginalAlpha, v); }
  ParamSet& Overflow(int32_t v) { return Popup(kParamOverflow, v); }
  ParamSet& CurrentAmount(double v) {
    records_[kParamAmount].value.floatSlider.value = v;
    return *this;
  }
  ParamSet& LegacyAmount(int32_t raw) {
    records_[kParamAmount].value.slider.value = raw;
    return *this;
  }
  ParamSet& SeedPhase(int32_t raw) {
    records_[kParamSeedPhase].value.angle.value = raw;
    return *this;
  }
  ParamSet& Cycle(bool on, int32_t revolutions) {
    records_[kParamCycleNoise].value.checkbox.value = on ? 1 : 0;
    records_[kParamCycleRevolutions].value.slider.value = revolutions;
    return *this;
  }
  ParamRecord** Array() { return pointers_.data(); }
  ParamRecord& operator[](size_t index) { return records_[index]; }

 private:
  ParamSet& Popup(int index, int32_t v) {
    records_[static_cast<size_t>(index)].value.popup.value = v;
    return *this;
  }
  std::array<ParamRecord, kParamCount> records_{};
  std::array<ParamRecord*, kParamCount> pointers_{};
};

// The built plug-in module, loaded once for the test program.
inline void* LoadedModule() {
  static void* handle = dlopen(SPALLOW_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class Fn>
Fn ModuleSymbol(const char* name) {
  void* module = LoadedModule();
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load the module: " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<Fn>(dlsym(module, name));
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_HOST_FRAME_H
