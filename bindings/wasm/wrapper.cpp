// The C boundary of the WebAssembly modules: memory for the pixels, the declaration table as
// JSON, and one call that renders a frame (or a window of one). The JavaScript side checks every
// option against the table first, so the values that reach here are valid.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controls/controls.h"
#include "render/amount.h"
#include "render/noise_sources.h"
#include "render/render_pass.h"

#define SPALLOW_WASM_EXPORT extern "C" __attribute__((used, visibility("default")))

SPALLOW_WASM_EXPORT uint8_t* spallow_alloc(size_t bytes) {
  return static_cast<uint8_t*>(std::malloc(bytes));
}

SPALLOW_WASM_EXPORT void spallow_free(uint8_t* block) {
  std::free(block);
}

namespace {

using spallow::controls::ControlDecl;

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string Pair(double low, double high) {
  return "[" + Number(low) + ", " + Number(high) + "]";
}

// The fields a binding needs of one control that has an option: its kind, default and limits.
std::string Describe(const ControlDecl& c) {
  std::string j = "{\"index\": " + std::to_string(c.index) + ", \"name\": " + Quoted(c.name.text) +
                  ", \"option\": " + Quoted(c.option);
  if (!c.alias.empty()) j += ", \"alias\": " + Quoted(c.alias);
  j += ", \"help\": " + Quoted(c.help);
  switch (c.type[kEntryVariantCurrent]) {
    case kParamTypePopup: {
      j += ", \"kind\": \"choice\", \"default\": " +
           Quoted(c.popup.items[static_cast<size_t>(c.popup.defaultChoice - 1)].name) +
           ", \"choices\": [";
      for (int i = 0; i < c.popup.choiceCount; ++i) {
        const auto& item = c.popup.items[static_cast<size_t>(i)];
        j += std::string(i ? ", " : "") + "{\"value\": " + std::to_string(i + 1) +
             ", \"label\": " + Quoted(item.label);
        if (item.name.empty()) {
          j += ", \"separator\": true}";
          continue;
        }
        j += ", \"name\": " + Quoted(item.name);
        // The angle is a seed or a phase by the noise type; a front end labels it so.
        if (c.index == kParamNoise)
          j += std::string(", \"animated\": ") +
               (spallow::IsAnimatedNoise(i + 1) ? "true" : "false");
        j += "}";
      }
      j += "]";
      break;
    }
    case kParamTypeFloatSlider:
      j += ", \"kind\": \"number\", \"default\": " + Number(c.floatSlider.defaultValue) +
           ", \"valid\": " + Pair(c.floatSlider.validMin, c.floatSlider.validMax) +
           ", \"slider\": " + Pair(c.floatSlider.sliderMin, c.floatSlider.sliderMax) +
           ", \"precision\": " + std::to_string(c.floatSlider.precision);
      break;
    case kParamTypeAngle:
      j += ", \"kind\": \"angle\", \"unit\": \"degrees\", \"default\": " +
           Number(c.angle.defaultValue / double{spallow::controls::kFixedOne}) +
           ", \"valid\": " + Pair(-32768.0, 32768.0 - 1.0 / spallow::controls::kFixedOne) +
           ", \"labels\": {\"static\": " + Quoted(c.angle.staticLabel.text) +
           ", \"animated\": " + Quoted(c.angle.animatedLabel.text) + "}";
      break;
    case kParamTypeSlider:
      // Cycle (in Revolutions): the option also turns Cycle Noise on; absent, no cycling.
      j += ", \"kind\": \"integer\", \"default\": null, \"valid\": " +
           Pair(c.slider.validMin, c.slider.validMax) +
           ", \"slider\": " + Pair(c.slider.sliderMin, c.slider.sliderMax) + ", \"label\": " +
           Quoted(spallow::controls::Control(kParamCycleNoise).checkbox.label.text);
      break;
    default:
      break;
  }
  return j + "}";
}

}  // namespace

// The controls that have an option, as {"controls": [...]}, NUL-terminated, kept for the
// module's life.
SPALLOW_WASM_EXPORT const char* spallow_controls_json() {
  static const std::string json = [] {
    std::string list;
    for (const ControlDecl& c : spallow::controls::kControls) {
      if (c.option.empty()) continue;
      list += (list.empty() ? "" : ", ") + Describe(c);
    }
    return "{\"controls\": [" + list + "]}";
  }();
  return json.c_str();
}

SPALLOW_WASM_EXPORT const char* spallow_kernel_target() {
  return spallow::FastestKernelTarget();
}

// RGBA rows of width pixels, packed; in and out may be one buffer. The image is the window at
// (x, y) of a frame frameWidth pixels wide, so bands rendered apart join to the whole frame's
// bits. amount is in the Current variant's units, degrees the angle, cycle 0 for no cycling.
SPALLOW_WASM_EXPORT void spallow_apply(const uint8_t* in, uint8_t* out, int32_t width,
                                       int32_t height, int32_t noise, double amount,
                                       int32_t originalAlpha, int32_t overflow, double degrees,
                                       int32_t cycle, int32_t frameWidth, int32_t x, int32_t y) {
  spallow::NoiseSettings settings;
  settings.noise = noise;
  settings.amount = spallow::AmountFromCurrent(amount);
  settings.originalAlpha = originalAlpha;
  settings.overflow = overflow;
  // 16.16, rounded half away from zero as the tool rounds typed degrees.
  settings.seedPhase = static_cast<int32_t>(std::round(degrees * spallow::controls::kFixedOne));
  settings.cycleNoise = cycle > 0;
  if (cycle > 0) settings.cycleRevolutions = cycle;
  const ptrdiff_t rowBytes = 4 * static_cast<ptrdiff_t>(width);
  const spallow::ConstImage source{in, rowBytes, width, height};
  const spallow::Image target{out, rowBytes, width, height};
  if (spallow::WriteUnrenderedFrame(settings, source, target)) return;
  spallow::RenderWindow(settings, spallow::AlphaPosition::Last, source, target,
                        spallow::FrameWindow{frameWidth, x, y});
}
