/*
 * Checks the two steps that turn an alpha byte and a noise value into the byte to store. MixAlpha
 * applies a prepared amount of noise and gives a truncated integer that may lie outside 0 to 255;
 * ResolveOverflow then brings that integer into the byte range by clipping, reflecting or
 * wrapping. Both give an empty optional for a mode code outside their lists. TruncToInt32, the
 * float conversion, is tested on its own for inputs where a plain cast is undefined.
 */
#include "render/mixing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace spallow {
namespace {

constexpr int32_t kAdd = 1, kClamp = 2, kScale = 3, kEdges = 4;
constexpr int32_t kClip = 1, kWrapBack = 2, kWrap = 3;

TEST(MixAlpha, RawAlphaAtAmountOneHalf) {
  struct Case {
    uint8_t a;
    float n;
    int32_t add, clamp, scale, edges;
  };
  // For 200, 0.5 and amount 0.5, kClamp adds 0.5 * 0.5 * 200 = 50 and gives 250, kScale gives that
  // 50 alone, and kEdges scales by the distance to the nearer end, 55, so 213.75 becomes 213. Sums
  // such as 382 or -127 stay unclipped here.
  constexpr Case kCases[] = {
      {200, 0.5f, 263, 250, 50, 213}, {200, -0.5f, 136, 150, -50, 186},
      {100, -1.0f, -27, 50, -50, 50}, {255, 1.0f, 382, 382, 127, 255},
      {0, -1.0f, -127, 0, 0, 0},
  };
  const float amount = 0.5f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "a " << int{c.a} << ", n " << c.n);
    EXPECT_EQ(MixAlpha(kAdd, c.a, c.n, PrepareAmount(kAdd, amount)), c.add);
    EXPECT_EQ(MixAlpha(kClamp, c.a, c.n, PrepareAmount(kClamp, amount)), c.clamp);
    EXPECT_EQ(MixAlpha(kScale, c.a, c.n, PrepareAmount(kScale, amount)), c.scale);
    EXPECT_EQ(MixAlpha(kEdges, c.a, c.n, PrepareAmount(kEdges, amount)), c.edges);
  }
}

TEST(MixAlpha, TruncatesTowardZero) {
  // 200 - 0.07 is 199.93, which truncates to 199; noise between -1 and 0 on alpha 0 gives 0.
  EXPECT_EQ(MixAlpha(kAdd, 200, -0.07f, 1.0f), 199);
  EXPECT_EQ(MixAlpha(kAdd, 0, -0.7f, 1.0f), 0);
  // Rounding down would give -1 here, which kWrap turns into 255, so a fully transparent pixel
  // would become opaque.
  EXPECT_EQ(ResolveOverflow(kWrap, *MixAlpha(kAdd, 0, -0.7f, 1.0f)), 0);
  EXPECT_EQ(MixAlpha(kAdd, 0, -1.5f, 1.0f), -1);
}

TEST(MixAlpha, EdgesAndClampSpareTheEnds) {
  for (const float n : {-1.0f, -0.3f, 0.8f, 1.0f}) {
    EXPECT_EQ(MixAlpha(kEdges, 0, n, 100.0f), 0);
    EXPECT_EQ(MixAlpha(kEdges, 255, n, 100.0f), 255);
    EXPECT_EQ(MixAlpha(kClamp, 0, n, 100.0f), 0);
    EXPECT_EQ(MixAlpha(kScale, 0, n, 100.0f), 0);
    EXPECT_GE(MixAlpha(kClamp, 200, n, 1.0f), 0);
  }
  // 127 and 128 are both 127 from the nearer end.
  EXPECT_EQ(MixAlpha(kEdges, 127, 1.0f, 1.0f), 254);
  EXPECT_EQ(MixAlpha(kEdges, 128, -1.0f, 1.0f), 1);
}

TEST(MixAlpha, ModeOutsideItsListGivesNothing) {
  for (const int32_t mode : {0, 5, -1, std::numeric_limits<int32_t>::min()}) {
    EXPECT_FALSE(MixAlpha(mode, 100, 0.5f, 1.0f).has_value()) << mode;
  }
}

TEST(ResolveOverflow, BytesStoredForRawAlphas) {
  struct Case {
    int32_t v;
    int clip, wrapBack, wrap;
  };
  // kWrapBack mirrors with the end values repeated: 255 and 256 both give 255, and 263 gives 511 -
  // 263 = 248. kWrap takes the value modulo 256, so -50 gives 206.
  constexpr Case kCases[] = {
      {-257, 0, 255, 255},  {-256, 0, 255, 0},    {-50, 0, 49, 206},  {-1, 0, 0, 255},
      {0, 0, 0, 0},         {255, 255, 255, 255}, {256, 255, 255, 0}, {263, 255, 248, 7},
      {382, 255, 129, 126}, {511, 255, 0, 255},   {512, 255, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(ResolveOverflow(kClip, c.v), c.clip);
    EXPECT_EQ(ResolveOverflow(kWrapBack, c.v), c.wrapBack);
    EXPECT_EQ(ResolveOverflow(kWrap, c.v), c.wrap);
  }
  EXPECT_FALSE(ResolveOverflow(0, 100).has_value());
  EXPECT_FALSE(ResolveOverflow(4, 100).has_value());
}

TEST(ResolveOverflow, NegativeScaleResultsFold) {
  for (int32_t v = -256; v <= -1; ++v) {
    EXPECT_EQ(ResolveOverflow(kClip, v), 0);
    EXPECT_EQ(ResolveOverflow(kWrapBack, v), -v - 1);
    EXPECT_EQ(ResolveOverflow(kWrap, v), 256 + v);
  }
}

TEST(TruncToInt32, IsDefinedOutsideTheRange) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    float x;
    int32_t expected;
  };
  // NaN becomes 0 and values out of range saturate. 2147483520 is the largest float below 2^31, so
  // it must come through exactly.
  const Case kCases[] = {
      {std::nanf(""), 0},
      {-std::nanf(""), 0},
      {kInf, kMax},
      {-kInf, kMin},
      {3e9f, kMax},
      {-3e9f, kMin},
      {2147483520.0f, 2147483520},
      {-2147483648.0f, kMin},
      {-0.7f, 0},
      {-1.5f, -1},
      {199.93f, 199},
      {-0.0f, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(TruncToInt32(c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace spallow
