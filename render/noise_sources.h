// Where each pixel's noise value comes from, one source per noise type. A source can start at
// any pixel of the walk, so a band of rows renders the same bits as the whole frame.
#ifndef SPALLOW_RENDER_NOISE_SOURCES_H
#define SPALLOW_RENDER_NOISE_SOURCES_H

#include <cstdint>

#include "render/animated_noise.h"
#include "render/noise_generator.h"
#include "render/render_pass.h"

namespace spallow {

// Everything a source is built from, formed once per frame.
struct NoiseSeeds {
  uint32_t staticSeed = 0;
  PhaseKeys keys;
};

// Powers of the multiplier: the states of the next draws all come from the current state at
// once, so their products do not wait on one another.
template <int kCount>
struct MultiplierPowers {
  uint32_t power[kCount];
  constexpr MultiplierPowers() : power() {
    for (int i = 0; i < kCount; ++i) power[i] = MultiplierPower(static_cast<uint64_t>(i) + 1);
  }
};

// How far a static source's generator moves over some pixels: the multiplier to that power.
// Skipping by it costs one product, so a walk works it out once per band, not once per row.
struct StaticJump {
  uint32_t power = 1;
};

// Every source gives the next pixel's noise value (Next) or the next four (Next4), and can skip
// pixels. Next4 must equal four calls of Next. States are kept at most 2^31 - 1, so any number
// of steps is one product by a power of the multiplier.
class UniformRandomSource {
 public:
  static constexpr NoiseType kType = NoiseType::UniformRandom;
  static constexpr const char* kName = "UniformRandom";
  static constexpr bool kAnimated = false;
  static constexpr uint64_t kStepsPerPixel = 1;
  using Jump = StaticJump;

  static UniformRandomSource AtPixel(const NoiseSeeds& seeds, uint64_t pixel) {
    return UniformRandomSource(JumpAhead(seeds.staticSeed, pixel));
  }
  static Jump JumpOver(uint64_t pixels) { return Jump{MultiplierPower(pixels)}; }
  float Next() { return NoiseValue(state_ = StepState(state_)); }
  void Next4(float n[4]) {
    static constexpr MultiplierPowers<4> kPowers;
    uint32_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = MulMod(state_, kPowers.power[i]);
    for (int i = 0; i < 4; ++i) n[i] = NoiseValue(s[i]);
    state_ = s[3];
  }
  void Skip(uint64_t pixels) { state_ = JumpAhead(state_, pixels); }
  void Skip(const Jump& jump) { state_ = MulMod(state_, jump.power); }
  // The state of the last pixel drawn.
  uint32_t state() const { return state_; }

 private:
  explicit UniformRandomSource(uint32_t state) : state_(CanonicalState(state)) {}
  uint32_t state_;
};

class SquaredRandomSource {
 public:
  static constexpr NoiseType kType = NoiseType::SquaredRandom;
  static constexpr const char* kName = "SquaredRandom";
  static constexpr bool kAnimated = false;
  static constexpr uint64_t kStepsPerPixel = 2;
  using Jump = StaticJump;

  static SquaredRandomSource AtPixel(const NoiseSeeds& seeds, uint64_t pixel) {
    return SquaredRandomSource(JumpAhead(seeds.staticSeed, 2 * pixel));
  }
  static Jump JumpOver(uint64_t pixels) { return Jump{MultiplierPower(2 * pixels)}; }
  float Next() {
    const float first = NoiseValue(state_ = StepState(state_));
    const float second = NoiseValue(state_ = StepState(state_));
    return second * first;
  }
  void Next4(float n[4]) {
    static constexpr MultiplierPowers<8> kPowers;
    uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = MulMod(state_, kPowers.power[i]);
    for (int i = 0; i < 4; ++i) n[i] = NoiseValue(s[2 * i + 1]) * NoiseValue(s[2 * i]);
    state_ = s[7];
  }
  void Skip(uint64_t pixels) { state_ = JumpAhead(state_, 2 * pixels); }
  void Skip(const Jump& jump) { state_ = MulMod(state_, jump.power); }
  // The state after the second step of the last pixel drawn.
  uint32_t state() const { return state_; }

 private:
  explicit SquaredRandomSource(uint32_t state) : state_(CanonicalState(state)) {}
  uint32_t state_;
};

template <NoiseShape kShape_>
class AnimatedSource {
 public:
  static constexpr NoiseShape kShape = kShape_;
  static constexpr NoiseType kType =
      kShape == NoiseShape::Uniform ? NoiseType::UniformAnimation : NoiseType::SquaredAnimation;
  static constexpr const char* kName =
      kShape == NoiseShape::Uniform ? "UniformAnimation" : "SquaredAnimation";
  static constexpr bool kAnimated = true;
  static constexpr uint64_t kStepsPerPixel = AnimatedNoise<kShape>::kStepsPerPixel;
  struct Jump {
    uint32_t offsetPower = 1;
    uint32_t keyPower = 1;
  };

  static AnimatedSource AtPixel(const NoiseSeeds& seeds, uint64_t pixel) {
    AnimatedSource source(seeds.keys);
    source.Skip(pixel);
    return source;
  }
  float Next() { return noise_.DrawAnimated(); }
  // The five generators already run side by side within one pixel.
  void Next4(float n[4]) {
    for (int i = 0; i < 4; ++i) n[i] = noise_.DrawAnimated();
  }
  static Jump JumpOver(uint64_t pixels) {
    return Jump{MultiplierPower(pixels), MultiplierPower(kStepsPerPixel * pixels)};
  }
  void Skip(uint64_t pixels) { noise_.Skip(pixels); }
  void Skip(const Jump& jump) { noise_.SkipByPowers(jump.offsetPower, jump.keyPower); }
  const AnimatedNoise<kShape>& noise() const { return noise_; }

 private:
  explicit AnimatedSource(const PhaseKeys& keys) : noise_(keys) {}
  AnimatedNoise<kShape> noise_;
};

// The noise types that render, one source each: the one list that the render pass, the vector
// kernels' dispatch, the interface refresh, the tests, the benchmarks and the fuzz targets walk.
// Static types come before animated ones (the refresh relies on it).
//
// Adding a noise type:
//  1. Give it a code in NoiseType (render_pass.h) and a source class here with kType, kName,
//     kAnimated, AtPixel, JumpOver, Next, Next4, Skip and state(), and add the source to
//     RenderedSources. A static type's code must lie below the animated ones': the interface
//     refresh names the angle by code, and a compile-time check in param_refresh.cpp says so.
//  2. Vector kernels: its Draws class and its DrawsFor entry in vector_kernels-inl.h, a
//     vector_<type>.cpp like the others, its line in SelectVectorBandOf's table
//     (vector_kernels.h) and its file in render/CMakeLists.txt.
//  3. Its label in the Noise control's choices: the string table (strings/string_table.cpp) and
//     the declaration table's choices, items and kMaxChoices (effect/controls.h); the front ends
//     read their names from there.
//  4. Its formula in the reference renderer (testing/reference_render.h), which is written out
//     on its own on purpose.
//  5. Its tile in the README's gallery: scripts/gallery draws it (the gallery test wants it
//     committed).
// Every test, benchmark and fuzz target that renders walks this list and compares the new type
// with the reference the day it is added; the tests that pin the declared texts word for word
// (string table, parameter setup, module description, controls) then name the new label.
template <class... Sources>
struct SourceList {
  static constexpr NoiseType kTypes[] = {Sources::kType...};

  // Returns visit.template operator()<Source>() for the source of `noise`, or `otherwise` when
  // `noise` is no rendered type.
  template <class Result, class Visitor>
  static constexpr Result Visit(int32_t noise, Result otherwise, Visitor&& visit) {
    Result result = otherwise;
    (void)((noise == static_cast<int32_t>(Sources::kType)
                ? (result = visit.template operator()<Sources>(), true)
                : false) ||
           ...);
    return result;
  }
};

using RenderedSources =
    SourceList<UniformRandomSource, SquaredRandomSource, AnimatedSource<NoiseShape::Uniform>,
               AnimatedSource<NoiseShape::Squared>>;

inline constexpr const auto& kRenderedNoiseTypes = RenderedSources::kTypes;

template <class Result, class Visitor>
constexpr Result VisitNoiseSource(int32_t noise, Result otherwise, Visitor&& visit) {
  return RenderedSources::Visit(noise, otherwise, visit);
}

constexpr bool IsRenderedNoise(int32_t noise) {
  return VisitNoiseSource(noise, false, []<class>() { return true; });
}

constexpr bool IsAnimatedNoise(int32_t noise) {
  return VisitNoiseSource(noise, false, []<class Source>() { return Source::kAnimated; });
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_NOISE_SOURCES_H
