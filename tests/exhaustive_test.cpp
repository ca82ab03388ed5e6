// Every state the renderer can form, checked one by one. Each test takes seconds in a release
// build; they guard every faster form of the step against the reference procedure.
#include <gtest/gtest.h>

#include <cstdint>

#include "render/noise_generator.h"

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

}  // namespace
}  // namespace spallow
