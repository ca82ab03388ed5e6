// The noise types' codes as the settings carry them, taken from the renderer's one list.
#ifndef SPALLOW_TESTING_NOISE_CODES_H
#define SPALLOW_TESTING_NOISE_CODES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/noise_sources.h"

namespace spallow::testing {

// The codes of the noise types that render, or of the animated ones only.
inline std::vector<int32_t> RenderedNoiseCodes(bool animatedOnly = false) {
  std::vector<int32_t> codes;
  for (const NoiseType type : kRenderedNoiseTypes) {
    const auto code = static_cast<int32_t>(type);
    if (!animatedOnly || IsAnimatedNoise(code)) codes.push_back(code);
  }
  return codes;
}

// The highest code that renders: codes above it are unknown types.
constexpr int32_t LastNoiseCode() {
  int32_t last = 0;
  for (const NoiseType type : kRenderedNoiseTypes)
    last = std::max(last, static_cast<int32_t>(type));
  return last;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTING_NOISE_CODES_H
