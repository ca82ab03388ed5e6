// The deep-alpha rules: the 8-bit value is the nearest one, an unchanged 8-bit value keeps the
// stored alpha exactly, a changed one stores the nearest value of the type, and associated colour
// follows the alpha. Integers up to 16 bits are checked exhaustively, 32 bits at every half-way
// point, halves against Imath's, doubles against an exact integer reference.
#include "render/deep_alpha.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace spallow {
namespace {

namespace da = deep_alpha;

// Every stored value of each depth: its 8-bit value is the nearest, and stored back unchanged
// it stays; any other 8-bit value stores the nearest value of the depth.
TEST(DeepAlphaInteger, NearestBothWaysAndUnchangedIsKept) {
  for (const uint32_t max : {1023u, 4095u, 65535u}) {
    SCOPED_TRACE(max);
    for (uint32_t stored = 0; stored <= max; ++stored) {
      const uint8_t eight = da::EightBit(stored, max);
      const double exact = stored * 255.0 / max;
      ASSERT_LE(std::abs(exact - eight), 0.5) << stored;
      ASSERT_EQ(da::Stored(stored, eight, max), stored) << stored;
    }
    for (int a = 0; a < 256; ++a) {
      const uint32_t back = da::FromEightBit(static_cast<uint8_t>(a), max);
      ASSERT_LE(std::abs(back - a * static_cast<double>(max) / 255.0), 0.5) << a;
      ASSERT_EQ(da::EightBit(back, max), a);
      const uint32_t other = a == 0 ? max : 0;
      EXPECT_EQ(da::Stored(other, static_cast<uint8_t>(a), max),
                a == da::EightBit(other, max) ? other : back);
    }
  }
  // The sixteen-bit rule as written, and its halfway case rounding up.
  for (uint32_t stored = 0; stored <= 65535; ++stored) {
    ASSERT_EQ(da::EightBit(stored, da::kMax16), (stored * 255 + 32767) / 65535);
  }
  for (int a = 0; a < 256; ++a)
    EXPECT_EQ(da::FromEightBit(static_cast<uint8_t>(a), 65535), a * 257u);
  EXPECT_EQ(da::EightBit(70000, 65535), 255);  // out of range clamps
}

// 32 bits: each 8-bit step is 16843009 stored values, so every half-way point falls between two of
// them; the products of the rules need 64 bits.
TEST(DeepAlphaInteger, ThirtyTwoBitsAtEveryHalfWay) {
  constexpr uint64_t kStep = 16843009;  // (2^32 - 1) / 255
  for (uint32_t k = 0; k < 255; ++k) {
    const auto below = static_cast<uint32_t>(k * kStep + kStep / 2);  // k + 0.5 - 0.5/kStep
    ASSERT_EQ(da::EightBit(below, da::kMax32), k);
    ASSERT_EQ(da::EightBit(below + 1, da::kMax32), k + 1);
    ASSERT_EQ(da::Stored(below, static_cast<uint8_t>(k), da::kMax32), below);
    ASSERT_EQ(da::Stored(below, static_cast<uint8_t>(k + 1), da::kMax32), (k + 1) * kStep);
  }
  for (int a = 0; a < 256; ++a) {
    ASSERT_EQ(da::FromEightBit(static_cast<uint8_t>(a), da::kMax32), a * kStep);
  }
  EXPECT_EQ(da::EightBit(da::kMax32, da::kMax32), 255);
  EXPECT_EQ(da::Stored(da::kMax32 - 1, 255, da::kMax32), da::kMax32 - 1);
}

struct ColourCase {
  uint32_t colour, oldAlpha, newAlpha, expected;
  uint32_t max = 65535;
};

TEST(DeepAlphaInteger, AssociatedColourFollowsTheAlpha) {
  const ColourCase cases[] = {
      {1000, 0, 500, 1000},          // no coverage: the stored colour stays
      {1234, 4000, 4000, 1234},      // alpha unchanged
      {30000, 60000, 30000, 15000},  // halved
      {1, 3, 2, 1},                  // 2/3 rounds to 1
      {1, 4, 2, 1},                  // 1/2 rounds up
      {60000, 30000, 65535, 65535},  // light beyond the alpha clamps to the type's range
      {200, 255, 0, 0},
      // 32 bits: products beyond 32 bits, rounding and clamping as above.
      {4000000000u, 4294967295u, 2147483648u, 2000000000u, da::kMax32},
      {1, 4294967295u, 2147483647u, 0, da::kMax32},  // just below 1/2
      {1, 4294967295u, 2147483648u, 1, da::kMax32},  // just above
      {4000000000u, 2000000000u, 4294967295u, da::kMax32, da::kMax32},
  };
  for (const ColourCase& c : cases) {
    EXPECT_EQ(da::AssociatedColour(c.colour, c.oldAlpha, c.newAlpha, c.max), c.expected)
        << c.colour << " " << c.oldAlpha << " " << c.newAlpha;
  }
}

TEST(DeepAlphaFloat, EightBitClampsAndRoundsHalfUp) {
  const std::pair<float, int> cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {-1.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1.0f, 255},
      {1.5f, 255},
      {std::numeric_limits<float>::infinity(), 255},
      {0.5f, 128},  // 127.5 rounds up
      {std::nextafter(0.5f, 0.0f), 127},
      {1.0f / 255, 1},
      {0.5f / 255, 1},  // just above 0.5 in float
      {std::nextafter(0.5f / 255, 0.0f), 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(da::EightBit(value), expected) << value;
  for (int a = 0; a < 256; ++a) {
    const float back = da::FromEightBit(static_cast<uint8_t>(a));
    EXPECT_EQ(back, static_cast<float>(a / 255.0));
    EXPECT_EQ(da::EightBit(back), a);
    EXPECT_EQ(da::Stored(back, static_cast<uint8_t>(a)), back);
  }
  const float between = 0.3f;  // 76.5 in 8 bits: rounds to 77, stored back unchanged
  EXPECT_EQ(da::Stored(between, 77), between);
  EXPECT_EQ(da::Stored(between, 78), da::FromEightBit(78));
}

TEST(DeepAlphaFloat, AssociatedColour) {
  EXPECT_EQ(da::AssociatedColour(0.25f, 0.5f, 0.25f), 0.125f);
  EXPECT_EQ(da::AssociatedColour(3.0f, 0.0f, 1.0f), 3.0f);  // light without coverage stays
  EXPECT_EQ(da::AssociatedColour(0.7f, 0.6f, 0.6f), 0.7f);
  EXPECT_EQ(da::AssociatedColour(0.1f, 0.3f, 0.7f), static_cast<float>(double{0.1f} * 0.7f / 0.3f));
}

// Whether v is at or above the half-way point (k + 0.5) / 255, exactly: v = m / 2^shift with m an
// integer, so v · 510 >= 2k + 1 is m · 510 >= (2k + 1) · 2^shift, compared in 64-bit integers.
bool AtOrAboveHalfWay(double v, uint32_t k) {
  int exponent = 0;
  const auto m = static_cast<uint64_t>(std::ldexp(std::frexp(v, &exponent), 53));
  const int shift = 53 - exponent;  // at least 53 for v below 1; m · 510 is below 2^62
  const uint64_t odd = 2 * uint64_t{k} + 1;
  if (shift >= 63 || odd > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  return m * 510 >= odd << shift;
}

int ExactEightBit(double v) {
  int k = 0;
  while (k < 255 && AtOrAboveHalfWay(v, static_cast<uint32_t>(k))) ++k;
  return k;
}

// v · 255 rounds in double, and next to a half-way point that rounding can cross it: the rule is
// checked there a few steps either side, and on doubles drawn at random.
TEST(DeepAlphaDouble, EightBitIsTheNearestExactly) {
  const std::pair<double, int> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      {1.0, 255},
      {1.5, 255},
      {std::numeric_limits<double>::infinity(), 255},
      {std::nextafter(1.0, 0.0), 255},
      {0.5, 128},  // 127.5 rounds up
      {std::nextafter(0.5, 0.0), 127},
      {0.3, 76},  // 0.3 · 255 is 76.49999999999999717, which rounds to 76.5 in double
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(da::EightBit(value), expected) << value;
  for (uint32_t k = 0; k < 255; ++k) {
    double v = (2.0 * k + 1) / 510.0;
    for (int step = 0; step < 4; ++step) v = std::nextafter(v, 0.0);
    for (int step = 0; step < 8; ++step, v = std::nextafter(v, 1.0)) {
      ASSERT_EQ(da::EightBit(v), ExactEightBit(v)) << std::hexfloat << v;
    }
  }
  std::mt19937_64 random(29);  // fixed: a failure names its value
  for (int i = 0; i < 200000; ++i) {
    const double v = std::ldexp(static_cast<double>(random() >> 11), -53 - (i % 4) * 3);
    if (v < 0x1p-20) continue;  // the reference's range
    ASSERT_EQ(da::EightBit(v), ExactEightBit(v)) << std::hexfloat << v;
    const auto f = static_cast<float>(v);  // a float's rule is the same on its double
    ASSERT_EQ(da::EightBit(static_cast<double>(f)), da::EightBit(f)) << std::hexfloat << f;
  }
}

TEST(DeepAlphaDouble, StoredBackAndAssociatedColour) {
  for (int a = 0; a < 256; ++a) {
    const double back = da::DoubleFromEightBit(static_cast<uint8_t>(a));
    EXPECT_EQ(da::EightBit(back), a);
    EXPECT_EQ(da::Stored(back, static_cast<uint8_t>(a)), back);
  }
  const double between = 0.3;  // 8-bit 76: kept while it stays 76
  EXPECT_EQ(da::Stored(between, 76), between);
  EXPECT_EQ(da::Stored(between, 77), 77 / 255.0);
  const struct {
    double colour, oldAlpha, newAlpha, expected;
  } colours[] = {
      {0.25, 0.5, 0.25, 0.125},          // halved
      {3.0, 0.0, 1.0, 3.0},              // light without coverage stays
      {0.7, 0.6, 0.6, 0.7},              // alpha unchanged
      {0.1, 0.3, 0.7, 0.1 * 0.7 / 0.3},  // the product rounded, then the quotient
      {0.1, -0.5, 1.0, 0.1},             // a negative alpha is no coverage
  };
  for (const auto& c : colours) {
    EXPECT_EQ(da::AssociatedColour(c.colour, c.oldAlpha, c.newAlpha), c.expected) << c.colour;
  }
}

// Every half converts to the float Imath gives, and back to itself.
TEST(DeepAlphaHalf, EveryHalfBothWays) {
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto h = static_cast<uint16_t>(bits);
    const float mine = da::HalfToFloat(h);
    Imath::half theirs;
    theirs.setBits(h);
    if (std::isnan(static_cast<float>(theirs))) {
      ASSERT_TRUE(std::isnan(mine)) << bits;
      continue;
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(mine), std::bit_cast<uint32_t>(static_cast<float>(theirs)))
        << bits;
    ASSERT_EQ(da::FloatToHalf(mine), h) << bits;
  }
}

// Floats between halves round to the nearest, ties to even, as Imath rounds them.
TEST(DeepAlphaHalf, FloatsRoundToNearestEven) {
  std::mt19937 random(13);  // fixed: a failure names its bits
  for (int i = 0; i < 2000000; ++i) {
    const uint32_t bits = static_cast<uint32_t>(random());
    const float value = std::bit_cast<float>(bits);
    if (std::isnan(value)) continue;
    ASSERT_EQ(da::FloatToHalf(value), Imath::half(value).bits()) << "float bits " << bits;
  }
  for (uint32_t h = 0; h < 0x7BFF; ++h) {  // the midpoints between neighbouring halves
    const float low = da::HalfToFloat(static_cast<uint16_t>(h));
    const float high = da::HalfToFloat(static_cast<uint16_t>(h + 1));
    const float middle = static_cast<float>((static_cast<double>(low) + high) / 2);
    ASSERT_EQ(da::FloatToHalf(middle), (h & 1) != 0 ? h + 1 : h) << h;
  }
  EXPECT_EQ(da::FloatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(da::FloatToHalf(65519.99f), 0x7BFF);
  EXPECT_EQ(da::FloatToHalf(65520.0f), 0x7C00);
  EXPECT_EQ(da::FloatToHalf(-1e9f), 0xFC00);
}

TEST(DeepAlphaHalf, NearestHalfOfEachEightBitValue) {
  for (int a = 0; a < 256; ++a) {
    const uint16_t h = da::HalfFromEightBit(static_cast<uint8_t>(a));
    const double exact = a / 255.0;
    const double mine = da::HalfToFloat(h);
    for (const int step : {-1, 1}) {
      if ((h == 0 && step < 0) || (h == 0x3C00 && step > 0)) continue;
      const double neighbour = da::HalfToFloat(static_cast<uint16_t>(h + step));
      EXPECT_LT(std::abs(mine - exact), std::abs(neighbour - exact)) << a;
    }
    EXPECT_EQ(da::EightBitHalf(h), a);
    EXPECT_EQ(da::StoredHalf(h, static_cast<uint8_t>(a)), h);
  }
  const uint16_t stored = Imath::half(0.3f).bits();  // 8-bit 77: kept while it stays 77
  EXPECT_EQ(da::StoredHalf(stored, 77), stored);
  EXPECT_EQ(da::StoredHalf(stored, 0), 0);
  EXPECT_EQ(da::AssociatedColourHalf(Imath::half(0.25f).bits(), Imath::half(0.5f).bits(),
                                     Imath::half(0.25f).bits()),
            Imath::half(0.125f).bits());
  EXPECT_EQ(da::AssociatedColourHalf(Imath::half(2.0f).bits(), 0, Imath::half(1.0f).bits()),
            Imath::half(2.0f).bits());
}

}  // namespace
}  // namespace spallow
