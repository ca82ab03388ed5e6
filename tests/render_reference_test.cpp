// Thousands of random small frames through the render pass against the plain reference renderer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "testing/render_case.h"

namespace spallow {
namespace {

TEST(RenderAgainstReference, RandomCasesAgreeBitForBit) {
  constexpr uint32_t kSeed = 20261222u;
  std::mt19937 random(kSeed);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4000; ++i) {
    bytes.resize(16 + random() % 2400);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const std::string failure = testing::CheckRenderCase(bytes.data(), bytes.size());
    ASSERT_TRUE(failure.empty()) << "case " << i << " of seed " << kSeed << ": " << failure;
  }
}

}  // namespace
}  // namespace spallow
