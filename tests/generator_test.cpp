/*
 * Pins the noise sequence to exact states and float bits, so a change in the arithmetic shows up
 * even where the values look alike. A known seed is drawn and compared with a table, and the fixed
 * points and range ends are checked by themselves. Jump-ahead is then held to the state that
 * single steps reach, and the pixel sources, which can start anywhere and draw in fours, are held
 * to plain one-by-one drawing.
 */
#include "render/noise_generator.h"

#include "render/bit_cast.h"
#include "render/noise_sources.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace spallow {
namespace {

// One expected draw: the state after the step, and the value made from it both as a decimal and as
// its exact bits.
struct Draw {
  uint32_t state;
  float value;
  uint32_t bits;
};

// The generator seeded with 24153467, the static seed of angle 0.
constexpr Draw kUniformDraws[] = {
    {934178570u, -0.1299784f, 0xBE05190Fu},  {1078055872u, 0.0040177703f, 0x3B83A780u},
    {769231380u, -0.28359744f, 0xBE9133AFu}, {1709291620u, 0.5919019f, 0x3F1786E2u},
    {1557815019u, 0.45082828f, 0x3EE6D2F7u}, {1370267941u, 0.27616146f, 0x3E8D6509u},
};

TEST(NoiseGenerator, UniformDrawsFromTheAngleZeroSeed) {
  NoiseGenerator generator(24153467u);
  for (const Draw& expected : kUniformDraws) {
    const float value = generator.DrawUniform();
    EXPECT_EQ(generator.state(), expected.state);
    EXPECT_EQ(spallow::BitCast<uint32_t>(value), expected.bits) << value;
    EXPECT_EQ(value, expected.value);
  }
}

TEST(NoiseGenerator, SquaredDrawsAreProductsOfSuccessiveValues) {
  constexpr uint32_t kSquaredBits[] = {0xBA08E5D1u, 0xBE2BE3FBu, 0x3DFEFA97u};
  NoiseGenerator generator(24153467u);
  for (int i = 0; i < 3; ++i) {
    const float value = generator.DrawSquared();
    EXPECT_EQ(spallow::BitCast<uint32_t>(value), kSquaredBits[i]) << "draw " << i + 1;
    // Each squared draw uses up two uniform ones, so draw i ends on table entry 2i + 1: the second
    // (i = 1) leaves 1709291620, entry 3.
    EXPECT_EQ(generator.state(), kUniformDraws[2 * i + 1].state);
  }
}

TEST(NoiseGenerator, FixedPointsGiveTheEndsOfTheRange) {
  struct Case {
    uint32_t seed;
    float value;
  };
  // Both seeds are 0 modulo 2^31 - 1, so multiplying never moves them, yet each must keep its own
  // form, as they give opposite ends. Either end squared is 1.
  for (const Case c : {Case{0u, -1.0f}, Case{2147483647u, 1.0f}}) {
    NoiseGenerator generator(c.seed);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(generator.DrawUniform(), c.value);
      EXPECT_EQ(generator.state(), c.seed);
      EXPECT_EQ(generator.DrawSquared(), 1.0f);
    }
  }
}

TEST(NoiseValue, ReachesTheEndsAndTheMiddleExactly) {
  EXPECT_EQ(NoiseValue(1u), -1.0f);
  EXPECT_EQ(NoiseValue(2147483646u), 1.0f);
  // The exact middle of 1 and 2147483646 is 1073741823.5; 2^30 lies half a step above it and must
  // still give exactly 0.
  EXPECT_EQ(NoiseValue(1u << 30), 0.0f);
}

TEST(NoiseGenerator, SquaredDrawsStayWithinOneAndNegativesMultiplyToPositive) {
  NoiseGenerator squared(24153467u);
  // Runs in step with the squared generator, two draws to its one, to expose the factors behind
  // each product.
  NoiseGenerator uniform(24153467u);
  int bothNegative = 0;
  for (int i = 0; i < 100000; ++i) {
    const float first = uniform.DrawUniform();
    const float second = uniform.DrawUniform();
    const float product = squared.DrawSquared();
    ASSERT_LE(product, 1.0f);
    ASSERT_GE(product, -1.0f);
    if (first < 0.0f && second < 0.0f) {
      ++bothNegative;
      ASSERT_GT(product, 0.0f) << "draw " << i;
    }
  }
  // Without this, the sign check above could pass by never having run.
  EXPECT_GT(bothNegative, 0);
}

// Jump-ahead against walking, at the seeds the renderer can form and the fixed points.
TEST(JumpAhead, EqualsWalkingStepByStep) {
  constexpr uint32_t kSeeds[] = {0u,          1u,          24153467u,   2147483646u,
                                 2147483647u, 2147483648u, kLargestSeed};
  // Must ascend: the walked state carries over from one count to the next and cannot go back.
  constexpr uint64_t kSteps[] = {0, 1, 2, 1000, 3000017};
  for (const uint32_t seed : kSeeds) {
    uint32_t walked = seed;
    uint64_t taken = 0;
    for (const uint64_t k : kSteps) {
      for (; taken < k; ++taken) walked = StepStateByProcedure(walked);
      EXPECT_EQ(JumpAhead(seed, k), walked) << "seed " << seed << ", k " << k;
    }
  }
}

TEST(JumpAhead, KeepsTheFixedPointsForHugeCounts) {
  for (const uint64_t k : {uint64_t{1} << 40, ~uint64_t{0}}) {
    EXPECT_EQ(JumpAhead(0u, k), 0u);
    EXPECT_EQ(JumpAhead(2147483647u, k), 2147483647u);
  }
  // The multiplier's order divides 2^31 - 2: a whole period returns to the start.
  EXPECT_EQ(JumpAhead(24153467u, 2147483646u + 1), StepState(24153467u));
  EXPECT_EQ(JumpAhead(5u, 2147483646u), 5u);
}

TEST(JumpAhead, ComposesOverSplitCounts) {
  // Above the modulus 2^31 - 1, so the first jump starts from an unreduced seed.
  const uint32_t seed = 2147483648u + 12345u;
  for (const uint64_t a : {uint64_t{1}, uint64_t{77}, uint64_t{1} << 33}) {
    for (const uint64_t b : {uint64_t{0}, uint64_t{5}, uint64_t{999999}}) {
      EXPECT_EQ(JumpAhead(JumpAhead(seed, a), b), JumpAhead(seed, a + b));
    }
  }
}

// Sources draw four pixels at once from powers of the multiplier; that must equal one at a time.
template <class Source>
void ExpectNext4EqualsNext(uint32_t seed) {
  NoiseSeeds seeds;
  seeds.staticSeed = seed;
  for (const uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{12345}}) {
    Source one = Source::AtPixel(seeds, start);
    Source four = Source::AtPixel(seeds, start);
    // Neither source is restarted between blocks, so the state Next4 leaves behind is tested as
    // well as its four values.
    for (int block = 0; block < 64; ++block) {
      float n[4];
      four.Next4(n);
      for (int i = 0; i < 4; ++i) {
        const float expected = one.Next();
        ASSERT_EQ(spallow::BitCast<uint32_t>(n[i]), spallow::BitCast<uint32_t>(expected))
            << "seed " << seed << ", start " << start << ", pixel " << 4 * block + i;
      }
    }
  }
}

TEST(NoiseSources, FourAtOnceEqualsOneAtATime) {
  for (const uint32_t seed :
       {0u, 1u, 24153467u, 2147483646u, 2147483647u, 2147483648u, kLargestSeed}) {
    ExpectNext4EqualsNext<UniformRandomSource>(seed);
    ExpectNext4EqualsNext<SquaredRandomSource>(seed);
  }
}

TEST(NoiseSources, StartAtAnyPixelOfTheSequence) {
  NoiseSeeds seeds;
  seeds.staticSeed = 24153467u;
  NoiseGenerator walked(seeds.staticSeed);
  UniformRandomSource jumped = UniformRandomSource::AtPixel(seeds, 3);
  for (int i = 0; i < 3; ++i) walked.DrawUniform();
  EXPECT_EQ(jumped.Next(), walked.DrawUniform());
  EXPECT_EQ(jumped.Next(), kUniformDraws[4].value);
  // Pixel 2 starts after four uniform draws, so its value is the product of table entries 4 and 5,
  // about 0.4508 * 0.2762 = 0.1245.
  SquaredRandomSource squared = SquaredRandomSource::AtPixel(seeds, 2);
  EXPECT_EQ(spallow::BitCast<uint32_t>(squared.Next()), 0x3DFEFA97u);
}

}  // namespace
}  // namespace spallow
