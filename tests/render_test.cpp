// Render through the built module's exported symbol, with records laid out the way a host lays
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/host_records.h"
#include "render/noise_generator.h"
#include "render/render_pass.h"
#include "testing/reference_render.h"
#include "tests/animated_three_pixels.h"
#include "tests/host_frame.h"
#include "tests/loaded_module.h"

namespace spallow {
namespace {

using testing::ModuleSymbol;
using testing::ParamSet;
using testing::PixelBuffer;

// The codes as they go into the parameters. Noise code 3 has no name here because it is the menu's
// separator, which the tests below pass as a bare number.
constexpr int32_t kAdd = 1, kClamp = 2, kScale = 3, kEdges = 4;
constexpr int32_t kClip = 1, kWrapBack = 2, kWrap = 3;
constexpr int32_t kUniform = 1, kSquared = 2;

// What the zero-amount path handed to the host's services.
struct ServiceCall {
  // Raised by each recorder call, so a test can tell one call from none or from two.
  int count = 0;
  EffectRef effect = nullptr;
  const void* source = nullptr;
  const void* destination = nullptr;
  // Shared by both services: the source rectangle of a copy or the colour of a fill. The next
  // field is likewise the destination rectangle of a copy or the only rectangle of a fill.
  const void* rectOrColour = nullptr;
  const void* secondRect = nullptr;
};
// Globals because the services are plain function pointers that carry no test state. SetUp clears
// them, and a test that looks at several cases has to clear them again between cases.
ServiceCall g_copy, g_fill;
// Returned by both recorders; a test sets it to an unusual value to see that Render passes the
// service's result on.
int32_t g_serviceResult = 0;

// Records its arguments and touches no pixel, so an output that changed in a zero-amount test was
// changed by Render itself. The old count is read before the assignment replaces the struct.
int32_t RecordCopy(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                   const void* sourceRect, const void* destinationRect) {
  g_copy = {g_copy.count + 1, effect, source, destination, sourceRect, destinationRect};
  return g_serviceResult;
}

// A fill has no source, so that field stays null, and the world goes into `destination` to let
// tests check both services the same way.
int32_t RecordFill(EffectRef effect, const void* colour, const void* rect, PixelWorld* world) {
  g_fill = {g_fill.count + 1, effect, nullptr, world, colour, rect};
  return g_serviceResult;
}

// Holds the records a host would pass and looks up the module's symbol. A test fills a ParamSet,
// calls Run, then inspects the output buffer and the recorded service calls.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    render_ = ModuleSymbol<RenderFn>("Render");
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // pointer.
    ASSERT_NE(render_, nullptr);
    g_copy = {};
    g_fill = {};
    g_serviceResult = 0;
    utils_.copyWorld = &RecordCopy;
    utils_.fillWorld = &RecordFill;
    input_.utils = &utils_;
    // Only an identity: the address of a member serves as the handle, and tests compare it with
    // what the services received.
    input_.effectRef = reinterpret_cast<EffectRef>(&effectInstance_);
  }

  // Points the parameters at `in`, then calls Render with `out` as the destination. Variant 0
  // takes the amount in percent, any other value takes the Legacy amount. The return value is
  // Render's own.
  int32_t Run(ParamSet& params, PixelBuffer& in, PixelBuffer& out, uint8_t variant = 0) {
    params.Input(in.World());
    PixelWorld world = out.World();
    // Kept in a member so that its address outlives the call and can be compared with the
    // destination handed to the services.
    outputWorld_ = world;
    return render_(&input_, &output_, params.Array(), variant, &outputWorld_);
  }

  // A one-row frame with the given alphas and colour bytes that differ from pixel to pixel.
  static PixelBuffer Row(const std::vector<uint8_t>& alphas) {
    PixelBuffer buffer(static_cast<int32_t>(alphas.size()), 1);
    buffer.Fill([&](int32_t x, int32_t) {
      // The colour bytes are 3, 4, 5 in the first pixel and 20, 21, 22 in the second, so a shifted
      // or mixed-up pixel cannot pass for the right one.
      const auto c = static_cast<uint8_t>(17 * x + 3);
      return std::array<uint8_t, 4>{alphas[static_cast<size_t>(x)], c, static_cast<uint8_t>(c + 1),
                                    static_cast<uint8_t>(c + 2)};
    });
    return buffer;
  }

  RenderFn render_ = nullptr;
  HostUtils utils_{};
  HostInput input_{};
  HostOutput output_{};
  PixelWorld outputWorld_{};
  int effectInstance_ = 0;
};

// One combination of codes and the output alphas it must give. The overflow rules show in the
// third pixel of Uniform with Add, where the sum truncates to -36: Clip gives 0, Wrap gives 256 -
// 36 = 220 and Wrap Back gives 36 - 1 = 35.
struct WorkedCase {
  int32_t noise, originalAlpha, overflow;
  std::vector<uint8_t> alphas;
};

// Three pixels of alphas 200, 100, 0 at Amount 50, angle 0, for all 24 combinations.
const WorkedCase kThreePixelFrame[] = {
    {kUniform, kAdd, kClip, {183, 100, 0}},       {kUniform, kAdd, kWrapBack, {183, 100, 35}},
    {kUniform, kAdd, kWrap, {183, 100, 220}},     {kUniform, kClamp, kClip, {187, 100, 0}},
    {kUniform, kClamp, kWrapBack, {187, 100, 0}}, {kUniform, kClamp, kWrap, {187, 100, 0}},
    {kUniform, kScale, kClip, {0, 0, 0}},         {kUniform, kScale, kWrapBack, {11, 0, 0}},
    {kUniform, kScale, kWrap, {244, 0, 0}},       {kUniform, kEdges, kClip, {196, 100, 0}},
    {kUniform, kEdges, kWrapBack, {196, 100, 0}}, {kUniform, kEdges, kWrap, {196, 100, 0}},
    {kSquared, kAdd, kClip, {199, 78, 15}},       {kSquared, kAdd, kWrapBack, {199, 78, 15}},
    {kSquared, kAdd, kWrap, {199, 78, 15}},       {kSquared, kClamp, kClip, {199, 91, 0}},
    {kSquared, kClamp, kWrapBack, {199, 91, 0}},  {kSquared, kClamp, kWrap, {199, 91, 0}},
    {kSquared, kScale, kClip, {0, 0, 0}},         {kSquared, kScale, kWrapBack, {0, 7, 0}},
    {kSquared, kScale, kWrap, {0, 248, 0}},       {kSquared, kEdges, kClip, {199, 91, 0}},
    {kSquared, kEdges, kWrapBack, {199, 91, 0}},  {kSquared, kEdges, kWrap, {199, 91, 0}},
};

TEST_F(RenderTest, ThreePixelFrameInBothVariants) {
  for (const WorkedCase& c : kThreePixelFrame) {
    SCOPED_TRACE(::testing::Message() << "noise " << c.noise << ", original alpha "
                                      << c.originalAlpha << ", overflow " << c.overflow);
    PixelBuffer in = Row({200, 100, 0});
    PixelBuffer current(3, 1), legacy(3, 1);
    ParamSet params;
    params.Noise(c.noise).OriginalAlpha(c.originalAlpha).Overflow(c.overflow);
    params.CurrentAmount(50.0);
    EXPECT_EQ(Run(params, in, current, kEntryVariantCurrent), 0);
    // The Legacy amount is a fraction in units of 1/65536, so 32768 is 0.5, the same as 50 percent
    // in the current variant. Both runs must then agree in every byte.
    params.LegacyAmount(32768);
    EXPECT_EQ(Run(params, in, legacy, kEntryVariantLegacy), 0);
    EXPECT_EQ(current.Alphas(), c.alphas);
    EXPECT_EQ(legacy.Pixels(), current.Pixels());
    // Only the alpha byte changes.
    for (int32_t x = 0; x < 3; ++x)
      EXPECT_EQ(0, std::memcmp(current.Pixel(x, 0) + 1, in.Pixel(x, 0) + 1, 3));
  }
  // The counters are not cleared inside the loop, so this covers each combination in both
  // variants: a positive amount must not reach the host's copy or fill.
  EXPECT_EQ(g_copy.count + g_fill.count, 0);
}

// The first three alphas equal those of the one-row frame under Wrap, although the third pixel now
// opens the second row. A sequence restarted on each row would give that pixel the first draw
// again. The fourth pixel's draw of about 0.59 adds some 75 to 255, and 330 - 256 = 74.
TEST_F(RenderTest, SequenceRunsOnIntoTheNextRow) {
  PixelBuffer in(2, 2);
  const uint8_t alphas[] = {200, 100, 0, 255};
  in.Fill([&](int32_t x, int32_t y) { return std::array<uint8_t, 4>{alphas[2 * y + x], 1, 2, 3}; });
  PixelBuffer out(2, 2);
  ParamSet params;
  params.Noise(kUniform).OriginalAlpha(kAdd).Overflow(kWrap).CurrentAmount(50.0);
  EXPECT_EQ(Run(params, in, out), 0);
  EXPECT_EQ(out.Alphas(), (std::vector<uint8_t>{183, 100, 220, 74}));
}

// An amount of 1/65536 moves an alpha by at most 255/65536, about 0.004. At 127 the draw is
// negative, so the sum falls just short of 127 and truncates to 126. At 0 the sum is a tiny
// negative number, which truncates towards zero and stays 0 instead of wrapping to 255.
TEST_F(RenderTest, SmallestLegacyAmountStillTruncates) {
  PixelBuffer in = Row({0, 1, 127, 128, 200, 255});
  PixelBuffer out(6, 1);
  ParamSet params;
  params.Noise(kUniform).OriginalAlpha(kAdd).Overflow(kWrap).LegacyAmount(1);
  EXPECT_EQ(Run(params, in, out, kEntryVariantLegacy), 0);
  EXPECT_EQ(out.Alphas(), (std::vector<uint8_t>{0, 1, 126, 128, 200, 255}));
  // However small, the amount is above zero, so the frame is rendered and not handed to the host's
  // copy.
  EXPECT_EQ(g_copy.count, 0);
}

TEST_F(RenderTest, SeedFixedPointGivesFullNoiseEverywhere) {
  // The angle magnitude 2123330180 forms the seed 2^31 - 1, which never moves: n = +1.0.
  for (const int32_t angle : {2123330180, -2123330180}) {
    // Squaring leaves a draw of 1.0 unchanged, so both types must give the same alphas. At 50
    // percent each pixel gains 127.5: 10 becomes 137.5 and truncates to 137, while 128 becomes
    // 255.5 and 200 becomes 327.5, both ending at 255.
    for (const int32_t noise : {kUniform, kSquared}) {
      PixelBuffer in = Row({0, 10, 100, 127, 128, 200, 255});
      PixelBuffer out(7, 1);
      ParamSet params;
      params.Noise(noise).OriginalAlpha(kAdd).Overflow(kClip).CurrentAmount(50.0);
      params.SeedPhase(angle);
      EXPECT_EQ(Run(params, in, out), 0);
      EXPECT_EQ(out.Alphas(), (std::vector<uint8_t>{127, 137, 227, 254, 255, 255, 255}));
    }
  }
}

TEST_F(RenderTest, AngleAndItsNegativeGiveTheSamePattern) {
  PixelBuffer in(16, 5);
  in.Fill([](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(13 * x + 29 * y), 9, 8, 7};
  });
  // Everything but the angle is fixed, so two results differ only through the seed.
  auto render = [&](int32_t angle) {
    PixelBuffer out(16, 5);
    ParamSet params;
    params.Noise(kSquared).OriginalAlpha(kAdd).Overflow(kWrap).CurrentAmount(30.0);
    params.SeedPhase(angle);
    EXPECT_EQ(Run(params, in, out), 0);
    return out.Pixels();
  };
  EXPECT_EQ(render(65536), render(-65536));
  EXPECT_NE(render(65536), render(0));
  // One raw unit is 1/65536 of a degree, and it already changes the pattern: the angle goes into
  // the seed unrounded.
  EXPECT_NE(render(65536), render(65537));
  // -2^31 has no positive counterpart: its magnitude is 2^31, one past the largest positive.
  EXPECT_NE(render(std::numeric_limits<int32_t>::min()), render(2147483647));
}

// Padded and bottom-up layouts: each row at data + rowBytes * y, nothing else touched.
TEST_F(RenderTest, HonoursRowBytesAndLeavesEverythingElseAlone) {
  auto alphaAt = [](int32_t x, int32_t y) { return static_cast<uint8_t>(31 * x + 57 * y); };
  // Rendered once from plainly laid out buffers; every layout below has to reproduce these pixels.
  PixelBuffer reference(7, 4);
  {
    PixelBuffer in(7, 4);
    in.Fill([&](int32_t x, int32_t y) {
      return std::array<uint8_t, 4>{alphaAt(x, y), static_cast<uint8_t>(x), 0x77,
                                    static_cast<uint8_t>(y)};
    });
    ParamSet params;
    params.Noise(kUniform).OriginalAlpha(kEdges).Overflow(kWrapBack).CurrentAmount(80.0);
    ASSERT_EQ(Run(params, in, reference), 0);
  }
  for (const testing::RowLayout& l : testing::kRowLayouts) {
    SCOPED_TRACE(::testing::Message() << l);
    PixelBuffer in = l.Input(7, 4);
    in.Fill([&](int32_t x, int32_t y) {
      return std::array<uint8_t, 4>{alphaAt(x, y), static_cast<uint8_t>(x), 0x77,
                                    static_cast<uint8_t>(y)};
    });
    // Taken before the call to show that Render leaves its input alone, which the guards around
    // the buffer cannot show.
    const std::vector<uint8_t> inputBefore = in.Pixels();
    PixelBuffer out = l.Output(7, 4);
    ParamSet params;
    params.Noise(kUniform).OriginalAlpha(kEdges).Overflow(kWrapBack).CurrentAmount(80.0);
    EXPECT_EQ(Run(params, in, out), 0);
    EXPECT_EQ(out.Pixels(), reference.Pixels());
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_TRUE(in.GuardsIntact());
    EXPECT_EQ(in.Pixels(), inputBefore);
  }
}

TEST_F(RenderTest, ZeroAmountHandsTheFrameToTheHost) {
  // `fills` says which service must be used: the fill under the Scale rule, where a zero amount
  // leaves nothing of the frame, and the copy under any other rule code.
  struct Case {
    int32_t originalAlpha;
    int32_t noise;
    double amount;
    bool fills;
  };
  // The amount is tested before the noise type and the alpha rule, so the separator, type 99 and
  // rule 7 still reach the host. Negative amounts and NaN count as zero. The test is on the amount
  // as a float: 1e-50 is positive as a double but becomes 0.
  const Case kCases[] = {
      {kClamp, kUniform, 0.0, false},
      {kAdd, kSquared, -5.0, false},
      {kScale, kUniform, 0.0, true},
      {kScale, 3, 0.0, true},
      {kEdges, 3, 0.0, false},
      {kClamp, 99, -0.0, false},
      {7, kUniform, 0.0, false},
      {kClamp, kUniform, std::nan(""), false},
      {kScale, kSquared, std::nan(""), true},
      // Below half the smallest float: A rounds to 0.
      {kAdd, kUniform, 1e-50, false},
  };
  int call = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "original alpha " << c.originalAlpha << ", noise "
                                      << c.noise << ", amount " << c.amount);
    g_copy = {};
    g_fill = {};
    // A different value for each case, starting at 40, so neither a constant nor a result left
    // from the case before can pass.
    g_serviceResult = 40 + call++;
    PixelBuffer in = Row({1, 2, 3});
    PixelBuffer out(3, 1);
    const std::vector<uint8_t> before = out.Pixels();
    ParamSet params;
    params.Noise(c.noise).OriginalAlpha(c.originalAlpha).CurrentAmount(c.amount);
    EXPECT_EQ(Run(params, in, out), g_serviceResult);
    // The recorders write no pixels, so the output must be exactly as it was: Render leaves the
    // whole frame to the service.
    EXPECT_EQ(out.Pixels(), before);
    const ServiceCall& used = c.fills ? g_fill : g_copy;
    EXPECT_EQ(g_copy.count, c.fills ? 0 : 1);
    EXPECT_EQ(g_fill.count, c.fills ? 1 : 0);
    EXPECT_EQ(used.effect, input_.effectRef);
    // The service must get the very record the host passed in, not a copy of it.
    EXPECT_EQ(used.destination, &outputWorld_);
    // Null rectangles, and for a fill a null colour, are what Render passes when the whole frame
    // is meant.
    EXPECT_EQ(used.rectOrColour, nullptr);
    EXPECT_EQ(used.secondRect, nullptr);
    if (!c.fills) {
      EXPECT_NE(used.source, nullptr);
      // The source is recognised by its pixel pointer, not by the address of its record.
      EXPECT_EQ(static_cast<const PixelWorld*>(used.source)->data, in.World().data);
    }
  }
}

TEST_F(RenderTest, LegacyZeroAmountCopiesToo) {
  PixelBuffer in = Row({1, 2, 3});
  PixelBuffer out(3, 1);
  ParamSet params;
  params.LegacyAmount(0);
  g_serviceResult = 9;
  EXPECT_EQ(Run(params, in, out, kEntryVariantLegacy), 9);
  EXPECT_EQ(g_copy.count, 1);
  // This is -1.0 in Legacy units; negative amounts take the copy path here as well.
  params.LegacyAmount(-65536);
  EXPECT_EQ(Run(params, in, out, 5), 9);  // any non-zero variant byte means Legacy
  EXPECT_EQ(g_copy.count, 2);
}

// The amount is 50 percent, so the zero-amount path is not taken. Render then returns 0 without
// writing a pixel or calling a service, unlike the same codes at zero amount, which go to the
// host.
TEST_F(RenderTest, SeparatorAndUnknownNoiseTypesWriteNothing) {
  for (const int32_t noise :
       {3, 0, testing::LastNoiseCode() + 1, -1, std::numeric_limits<int32_t>::min()}) {
    PixelBuffer in = Row({10, 20, 30, 40});
    PixelBuffer out(4, 1);
    const std::vector<uint8_t> before = out.Pixels();
    ParamSet params;
    params.Noise(noise).CurrentAmount(50.0);
    EXPECT_EQ(Run(params, in, out), 0) << noise;
    EXPECT_EQ(out.Pixels(), before) << noise;
  }
  EXPECT_EQ(g_copy.count + g_fill.count, 0);
}

TEST_F(RenderTest, UnknownRulesCopyThePixels) {
  struct Case {
    int32_t originalAlpha, overflow;
  };
  // One unknown code is enough: the first four cases pair it with a valid one, the last has both
  // unknown. The amount of 100 percent would make any rendered noise visible.
  for (const Case c :
       {Case{0, kClip}, Case{5, kWrap}, Case{kAdd, 0}, Case{kEdges, 4}, Case{-3, -3}}) {
    PixelBuffer in = Row({0, 60, 128, 255, 77});
    PixelBuffer out(5, 1);
    ParamSet params;
    params.Noise(kSquared).OriginalAlpha(c.originalAlpha).Overflow(c.overflow);
    params.CurrentAmount(100.0);
    // Render does this copy itself and returns 0; the expected output is the input, alpha
    // included.
    EXPECT_EQ(Run(params, in, out), 0);
    EXPECT_EQ(out.Pixels(), in.Pixels()) << c.originalAlpha << "/" << c.overflow;
  }
}

TEST_F(RenderTest, EmptyOutputWritesNothing) {
  struct Size {
    int32_t width, height;
  };
  for (const Size s : {Size{0, 3}, Size{3, 0}, Size{-2, 3}, Size{3, -1}}) {
    PixelBuffer in(4, 4);
    PixelBuffer out(4, 4);
    const std::vector<uint8_t> before = out.Pixels();
    ParamSet params;
    params.CurrentAmount(50.0).OriginalAlpha(kAdd);
    params.Input(in.World());
    PixelWorld world = out.World();
    // Only the record claims an empty or negative size. The memory behind it is a real 4x4 buffer,
    // so a stray write would show up as a changed pixel or guard.
    world.width = s.width;
    world.height = s.height;
    // Called directly because Run would take the size from the buffer and undo the change.
    EXPECT_EQ(render_(&input_, &output_, params.Array(), 0, &world), 0);
    EXPECT_EQ(out.Pixels(), before);
    EXPECT_TRUE(out.GuardsIntact());
  }
}

// Output pixels that have no input pixel become transparent black, and every other pixel gets
// the draw it would get from a full-size input.
TEST_F(RenderTest, SmallerInputIsNeverReadOutside) {
  auto pixelAt = [](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(40 * x + 70 * y + 5), 1, 2, 3};
  };
  PixelBuffer full(5, 4);
  full.Fill(pixelAt);
  PixelBuffer reference(5, 4);
  ParamSet params;
  params.Noise(kUniform).OriginalAlpha(kAdd).Overflow(kWrap).CurrentAmount(60.0);
  // The full-size render supplies the expected value of every covered pixel.
  ASSERT_EQ(Run(params, full, reference), 0);

  struct Size {
    int32_t width, height;
  };
  for (const Size s :
       {Size{3, 4}, Size{5, 2}, Size{2, 3}, Size{0, 4}, Size{5, 0}, Size{-1, -1}, Size{9, 9}}) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height);
    // A buffer of exactly the input's size, so any read outside it hits the guards or ASan.
    PixelBuffer in(std::max(s.width, 0), std::max(s.height, 0));
    in.Fill(pixelAt);
    PixelBuffer out(5, 4);
    params.Input(in.World());
    // A buffer cannot have a negative size, so it is made with zero and the claimed size is put
    // into the record afterwards. The second Input call replaces the first.
    PixelWorld inWorld = in.World();
    inWorld.width = s.width;
    inWorld.height = s.height;
    params.Input(inWorld);
    PixelWorld outWorld = out.World();
    EXPECT_EQ(render_(&input_, &output_, params.Array(), 0, &outWorld), 0);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        // Pixels outside the input still use up a draw. With an input 3 wide and an output 5 wide,
        // the first pixel of the second row takes the sixth draw, not the fourth; otherwise it
        // would not match the reference.
        const bool covered = x < s.width && y < s.height;
        const uint8_t zero[4] = {0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(out.Pixel(x, y), covered ? reference.Pixel(x, y) : zero, 4))
            << x << "," << y;
      }
    EXPECT_TRUE(out.GuardsIntact());
  }
}

// What the reference renderer makes of the frame with alpha first, as the host lays it out.
std::vector<uint8_t> ReferencePixels(const NoiseSettings& settings, const PixelBuffer& in) {
  PixelBuffer out(in.width(), in.height());
  reference::Render(settings, AlphaPosition::First, in.View(), out.View());
  return out.Pixels();
}

// The noise type is fixed but the overflow rule is not: callers pass kWrap as well as kClip. The
// amount is a fraction, so 50 percent is 0.5.
NoiseSettings UniformClip(int32_t originalAlpha, int32_t overflow, float amount) {
  NoiseSettings s;
  s.noise = kUniform;
  s.originalAlpha = originalAlpha;
  s.overflow = overflow;
  s.amount = amount;
  return s;
}

// Amounts no slider sends but a stored project can: defined results, never a wiped frame.
TEST_F(RenderTest, ExtremeAmountsHaveDefinedResults) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Divided by 100, 1e300 lies beyond the float range and becomes infinite, as kInf already is.
  // 1e12 gives 1e10, a large but finite gain. 3.4e40 gives 3.4e38, which just fits a float but
  // overflows once multiplied by 255.
  for (const double amount : {1e300, kInf, 1e12, 3.4e40}) {
    for (const int32_t mode : {kAdd, kClamp, kScale, kEdges}) {
      PixelBuffer in = Row({0, 1, 127, 128, 254, 255});
      PixelBuffer out(6, 1);
      ParamSet params;
      params.Noise(kUniform).OriginalAlpha(mode).Overflow(kClip).CurrentAmount(amount);
      EXPECT_EQ(Run(params, in, out), 0);
      // The reference gets the amount converted as percent: divided by 100 in double, then rounded
      // once to float. Another order could change the last bit.
      EXPECT_EQ(out.Pixels(),
                ReferencePixels(UniformClip(mode, kClip, static_cast<float>(amount / 100.0)), in))
          << amount << ", original alpha " << mode;
      // The draws are -0.13, 0.004, -0.28, 0.59, 0.45, 0.28: huge gains saturate each way.
      const std::vector<uint8_t> alphas = out.Alphas();
      if (mode == kAdd) {
        EXPECT_EQ(alphas, (std::vector<uint8_t>{0, 255, 0, 255, 255, 255})) << amount;
      }
      // A finite gain keeps the ends untouched; an infinite one makes 0 * inf a NaN there.
      if (mode == kEdges && amount == 1e12) {
        EXPECT_EQ(alphas, (std::vector<uint8_t>{0, 255, 0, 255, 255, 255}));
      }
      if (mode == kEdges && amount == kInf) {
        // The two ends have distance 0, and 0 times infinity is NaN, which ends up as alpha 0.
        // That is why the last pixel drops from 255 to 0 while the first seems unchanged.
        EXPECT_EQ(alphas, (std::vector<uint8_t>{0, 255, 0, 255, 255, 0}));
      }
    }
  }
  // The valid maximum and past it in the Legacy units.
  for (const int32_t raw : {6553600, std::numeric_limits<int32_t>::max()}) {
    PixelBuffer in = Row({0, 1, 127, 128, 254, 255});
    PixelBuffer out(6, 1);
    ParamSet params;
    params.Noise(kUniform).OriginalAlpha(kClamp).Overflow(kWrap).LegacyAmount(raw);
    EXPECT_EQ(Run(params, in, out, kEntryVariantLegacy), 0);
    const auto amount = static_cast<float>(static_cast<double>(raw) / 65536.0);
    EXPECT_EQ(out.Pixels(), ReferencePixels(UniformClip(kClamp, kWrap, amount), in)) << raw;
  }
}

// Through the module, as a host calls it, in both frame shapes and both variants' units.
TEST(AnimatedRender, ThreePixelsAlphaBytes) {
  const auto render = ModuleSymbol<RenderFn>("Render");
  ASSERT_NE(render, nullptr);
  struct Rule {
    int32_t originalAlpha, overflow;
  };
  // The order matches the columns of the expected table, where `r` picks the row of alphas for the
  // same rule. Reordering one without the other breaks the test.
  const Rule kRules[] = {{1, 1}, {2, 3}, {3, 2}, {4, 1}};
  struct Shape {
    int32_t width, height;
    uint8_t variant;
  };
  // Both shapes are checked against the same alphas, so the noise has to follow a pixel's running
  // number in the frame: the second pixel gets the same value whether it lies to the right of the
  // first or below it.
  for (const Shape shape : {Shape{3, 1, 0}, Shape{1, 3, 1}}) {
    for (const testing::ThreePixels& c : testing::kThreePixels) {
      for (size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.noise << " at " << c.angleDegrees << ", rule " << r << ", "
                     << shape.width << "x" << shape.height);
        PixelBuffer in(shape.width, shape.height, 4);
        in.Fill([](int32_t, int32_t) { return std::array<uint8_t, 4>{128, 1, 2, 3}; });
        PixelBuffer out(shape.width, shape.height, 4);
        ParamSet params;
        params.Noise(c.noise).OriginalAlpha(kRules[r].originalAlpha);
        // Angles are stored in units of 1/65536 of a degree, so 90 degrees is 5898240.
        params.Overflow(kRules[r].overflow).SeedPhase(c.angleDegrees * 65536);
        if (shape.variant == 0) {
          params.CurrentAmount(50.0);
        } else {
          params.LegacyAmount(32768);
        }
        params.Input(in.World());
        // Empty records without services are enough here, because the amount is above zero and the
        // copy and fill are not needed.
        HostInput host{};
        HostOutput result{};
        PixelWorld world = out.World();
        EXPECT_EQ(render(&host, &result, params.Array(), shape.variant, &world), 0);
        const std::vector<uint8_t> alphas = out.Alphas();
        EXPECT_EQ(alphas, std::vector<uint8_t>(c.alphas[r].begin(), c.alphas[r].end()));
        EXPECT_TRUE(out.GuardsIntact());
      }
    }
  }
}

// A fused multiply-add rounds once where the rules round twice. Over a frame of a million pixels
// some results land on opposite sides of a whole number; the module must give the unfused ones.
TEST_F(RenderTest, EveryFloatOperationIsRoundedOnItsOwn) {
  // More than a million pixels, because the two ways of rounding give a different whole number
  // only now and then.
  constexpr int32_t kWidth = 1024, kHeight = 1024;
  constexpr double kAmount = 37.0;
  auto alphaAt = [](int32_t x, int32_t y) { return static_cast<uint8_t>(x * 7 + y * 3); };
  PixelBuffer in(kWidth, kHeight);
  in.Fill([&](int32_t x, int32_t y) { return std::array<uint8_t, 4>{alphaAt(x, y), 0, 0, 0}; });
  for (const int32_t mode : {kAdd, kClamp, kEdges}) {
    SCOPED_TRACE(mode);
    PixelBuffer out(kWidth, kHeight);
    ParamSet params;
    params.Noise(kUniform).OriginalAlpha(mode).Overflow(kWrap).CurrentAmount(kAmount);
    ASSERT_EQ(Run(params, in, out), 0);
    const float amount = static_cast<float>(kAmount / 100.0);
    // Add scales the amount to alpha units once, before the loop: 0.37 * 255 is about 94.35. That
    // product is rounded too, so it has to be formed in the same way here.
    const float prepared = mode == kAdd ? amount * 255.0f : amount;
    // The static seed for angle 0, so this generator yields the module's sequence. It has to be
    // drawn from exactly once per pixel, in row order, or every later pixel is compared with the
    // wrong draw.
    NoiseGenerator generator(24153467u);
    int fusedDiffers = 0;
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        const float n = generator.DrawUniform();
        const uint8_t a = alphaAt(x, y);
        const auto alpha = static_cast<float>(a);
        // How far the alpha lies from the nearer end: 100 gives 100, 200 gives 55, and 127 and 128
        // both give 127.
        const float distance = static_cast<float>(a < 128 ? a : 255 - a);
        // Volatile forces the product to be stored as a rounded float. Otherwise the compiler
        // could merge it with the addition below into the fused operation this test is meant to
        // tell apart.
        volatile float product = mode == kAdd     ? n * prepared
                                 : mode == kClamp ? n * prepared
                                                  : (prepared * distance) * n;
        // Clamp adds 1 to the scaled draw and multiplies the sum by the alpha; the other two rules
        // add the alpha itself.
        const float addend = mode == kClamp ? 1.0f : alpha;
        const float separate = mode == kClamp ? (product + addend) * alpha : product + addend;
        const float fused = mode == kAdd     ? std::fma(n, prepared, alpha)
                            : mode == kClamp ? std::fma(n, prepared, 1.0f) * alpha
                                             : std::fma(prepared * distance, n, alpha);
        // Truncation to int32 followed by the low byte is the Wrap rule: -36.1 becomes -36 and
        // then 220.
        const auto expected = static_cast<uint8_t>(static_cast<int32_t>(separate));
        // Compares the whole numbers before wrapping, which counts the pixels where a fused result
        // would have been visible.
        if (static_cast<int32_t>(fused) != static_cast<int32_t>(separate)) ++fusedDiffers;
        ASSERT_EQ(out.Pixel(x, y)[0], expected) << "pixel " << x << "," << y;
      }
    // Under Clamp the sum lies near 1.0, where a fused rounding almost never changes the result.
    if (mode != kClamp) {
      // Guards the test itself: if no pixel told the two roundings apart, the comparison above
      // would also pass for a fused renderer.
      EXPECT_GT(fusedDiffers, 0) << "no pixel tells a fused multiply-add apart";
    }
  }
}

}  // namespace
}  // namespace spallow
