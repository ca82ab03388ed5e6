// Every state the renderer can form, checked one by one. Each test takes seconds in a release
// build; they guard every faster form of the step against the reference procedure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/noise_generator.h"
#if SPALLOW_HAVE_HIGHWAY
#include <hwy/targets.h>

#include "render/vector_kernels.h"
#endif

namespace spallow {
namespace {

constexpr uint32_t kMersenne = 2147483647u;

uint32_t PlainProduct(uint32_t s) {
  return static_cast<uint32_t>(static_cast<uint64_t>(s) * kMultiplier % kMersenne);
}

// Reports the first state where two forms of the step disagree, or none.
template <class A, class B>
void ExpectEqualOver(uint64_t first, uint64_t last, A a, B b) {
  uint64_t mismatches = 0;
  uint32_t firstMismatch = 0;
  for (uint64_t s = first; s <= last; ++s) {
    const auto state = static_cast<uint32_t>(s);
    if (a(state) != b(state)) {
      if (mismatches++ == 0) firstMismatch = state;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at state " << firstMismatch;
}

TEST(Exhaustive, ProcedureIsTheModularProduct) {
  ExpectEqualOver(1, kMersenne - 1, StepStateByProcedure, PlainProduct);
  ExpectEqualOver(uint64_t{1} << 31, kLargestSeed, StepStateByProcedure, PlainProduct);
  EXPECT_EQ(StepStateByProcedure(0), 0u);
  EXPECT_EQ(StepStateByProcedure(kMersenne), kMersenne);
}

TEST(Exhaustive, FastStepEqualsProcedure) {
  ExpectEqualOver(0, kLargestSeed, StepState, StepStateByProcedure);
}

TEST(Exhaustive, JumpOfOneEqualsProcedure) {
  ExpectEqualOver(
      0, kLargestSeed, [](uint32_t s) { return JumpAhead(s, 1); }, StepStateByProcedure);
}

TEST(Exhaustive, CanonicalStateStepsAlike) {
  ExpectEqualOver(
      0, kLargestSeed, [](uint32_t s) { return StepState(CanonicalState(s)); },
      StepStateByProcedure);
}

// The form the vector kernels use: the integer (s - 2^30) converted to float and scaled, which
// rounds once, exactly where the double-precision definition rounds.
TEST(Exhaustive, IntegerFormOfTheNoiseValueEqualsTheDefinition) {
  uint64_t mismatches = 0;
  for (uint64_t s = 0; s <= kMersenne; ++s) {
    const float integerForm =
        static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(s) - (1u << 30))) * 0x1p-30f;
    const float definition = NoiseValue(static_cast<uint32_t>(s));
    if (std::memcmp(&integerForm, &definition, 4) != 0) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

#if SPALLOW_HAVE_HIGHWAY
// Both vector forms of the step and the vector noise value, on every instruction set here,
// for every state the kernels can hold (0 to 2^31 - 1).
TEST(Exhaustive, VectorStepsAndNoiseValuesOnEveryTarget) {
  std::vector<int64_t> targets;
  for (int64_t bits = hwy::SupportedTargets() & CompiledVectorTargets(); bits != 0;
       bits &= bits - 1) {
    targets.push_back(bits & -bits);
  }
  constexpr uint32_t kChunk = 1u << 20;
  std::vector<uint32_t> states(kChunk), step(kChunk), next(kChunk), nextEach(kChunk);
  std::vector<float> value(kChunk), noise(kChunk);
  std::vector<uint64_t> mismatches(targets.size(), 0);
  for (uint64_t begin = 0; begin <= kMersenne; begin += kChunk) {
    for (uint32_t i = 0; i < kChunk; ++i) {
      const auto s = static_cast<uint32_t>(begin + i);
      states[i] = s;
      step[i] = StepStateByProcedure(s);
      value[i] = NoiseValue(s);
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      hwy::SetSupportedTargetsForTest(targets[t]);
      VectorStepAndNoise(states.data(), kChunk, next.data(), nextEach.data(), noise.data());
      if (next != step || nextEach != step ||
          std::memcmp(noise.data(), value.data(), 4 * kChunk) != 0) {
        ++mismatches[t];
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  for (size_t t = 0; t < targets.size(); ++t) {
    EXPECT_EQ(mismatches[t], 0u) << "chunks of 2^20 states differing on "
                                 << hwy::TargetName(targets[t]);
  }
}
#endif

}  // namespace
}  // namespace spallow
