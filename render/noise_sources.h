// Where each pixel's noise value comes from, one source per noise type. A source can start at
// any pixel of the walk, so a band of rows renders the same bits as the whole frame.
#ifndef SPALLOW_RENDER_NOISE_SOURCES_H
#define SPALLOW_RENDER_NOISE_SOURCES_H

#include <cstdint>

#include "render/animated_noise.h"
#include "render/noise_generator.h"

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

template <NoiseShape kShape>
class AnimatedSource {
 public:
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

}  // namespace spallow

#endif  // SPALLOW_RENDER_NOISE_SOURCES_H
