// What a host hands to Render: the parameter records, the input layer and the output world,
// in guarded buffers; frame layouts.
#ifndef SPALLOW_TESTS_HOST_FRAME_H
#define SPALLOW_TESTS_HOST_FRAME_H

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
#include "testing/noise_codes.h"
#include "testing/pixel_buffer.h"

namespace spallow::testing {

// The noise type's name for test names: UniformRandom, SquaredRandom, ...
inline std::string NoiseTypeName(const ::testing::TestParamInfo<int32_t>& info) {
  return VisitNoiseSource(info.param, std::string("Unrendered"),
                          []<class Source>() { return std::string(Source::kName); });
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

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_HOST_FRAME_H
