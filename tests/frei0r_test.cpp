// The frei0r filter through its exported functions, loaded the way ffmpeg, MLT and GStreamer
// load it, and its parameter mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "adapters/frei0r/mapping.h"
#include "render/amount.h"
#include "render/render_pass.h"
#include "tests/frei0r_loader.h"

namespace spallow {
namespace {

using testing::Frei0rModule;

// Drives the built filter through its C entry points and compares it with the renderer behind it.
// The first tests check the description and the functions that turn a host's doubles and names
// into settings. The Frei0rInstance fixture then owns one filter instance: a test calls Make
// first, sets parameters by name, renders with Update and may compare with Expected, which calls
// RenderFrame directly with settings written out by hand. Parameters stay set between updates, so
// the order of calls within a test matters. StandardError catches what the filter prints about
// names it does not know.
TEST(Frei0rFilter, DescribesItselfAndItsParameters) {
  Frei0rModule& f = testing::BuiltFilter();
  ASSERT_EQ(f.init(), 1);
  f0r_plugin_info_t info{};
  f.getPluginInfo(&info);
  EXPECT_STREQ(info.name, "spallow");
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
  struct Param {
    const char* name;
    int type;
  };
  // The order counts, since frei0r addresses parameters by index and the loop below compares
  // position by position.
  const Param kParams[] = {
      {"noise", F0R_PARAM_STRING},          {"amount", F0R_PARAM_DOUBLE},
      {"original-alpha", F0R_PARAM_STRING}, {"overflow", F0R_PARAM_STRING},
      {"phase", F0R_PARAM_DOUBLE},          {"cycle", F0R_PARAM_BOOL},
      {"revolutions", F0R_PARAM_DOUBLE},
  };
  // Fatal on purpose: with more than seven, the loop would read past the end of kParams.
  ASSERT_EQ(info.num_params, 7);
  for (int i = 0; i < info.num_params; ++i) {
    f0r_param_info_t param{};
    f.getParamInfo(&param, i);
    EXPECT_STREQ(param.name, kParams[i].name);
    EXPECT_EQ(param.type, kParams[i].type) << param.name;
    ASSERT_NE(param.explanation, nullptr);
    EXPECT_GT(std::strlen(param.explanation), 10u) << param.name;
  }
  f0r_param_info_t noise{};
  f.getParamInfo(&noise, 0);
  EXPECT_NE(std::string(noise.explanation).find("uniform-animation"), std::string::npos);
  f.deinit();
}

TEST(Frei0rMapping, NumbersFromUnitDoubles) {
  using namespace frei0r;
  const double kNaN = std::nan("");
  const double kInf = std::numeric_limits<double>::infinity();
  struct AmountCase {
    double x, value;
  };
  // The amount is 100 times the input, held between 0 and 10000: 0.5 gives 50, and 1e9 stops at
  // 10000.
  for (const AmountCase c :
       {AmountCase{-1, 0}, AmountCase{0, 0}, AmountCase{0.5, 50}, AmountCase{1, 100},
        AmountCase{100, 10000}, AmountCase{1e9, 10000}, AmountCase{kInf, 10000}}) {
    EXPECT_EQ(AmountValue(c.x), c.value) << c.x;
  }
  EXPECT_TRUE(std::isnan(AmountValue(kNaN)));  // and so the frame is copied
  struct RevolutionsCase {
    double x;
    int32_t r;
  };
  // The unit range spreads over 1 to 88 as 1 + 87x, rounded: 1/87 gives 2, and 0.5 gives 44.5,
  // which becomes 45. Values outside the range go to the nearer end, and NaN to 1.
  for (const RevolutionsCase c :
       {RevolutionsCase{0, 1}, RevolutionsCase{1, 88}, RevolutionsCase{0.5, 45},
        RevolutionsCase{1.0 / 87, 2}, RevolutionsCase{-3, 1}, RevolutionsCase{7, 88},
        RevolutionsCase{kNaN, 1}}) {
    EXPECT_EQ(Revolutions(c.x), c.r) << c.x;
  }
  EXPECT_FALSE(IsOn(0.49));
  EXPECT_TRUE(IsOn(0.5));
  struct PhaseCase {
    double x;
    bool cycle;
    int32_t revolutions;
    int32_t raw;
  };
  // A phase of 1 is 23592960 raw units, multiplied by the revolutions when cycling is on: 3 give
  // 70778880. With cycling off the revolutions do not matter, as the 7 in the first row shows.
  // Large values wrap modulo 2^32, so 2^31 becomes the lowest int32, spelled as a subtraction
  // because 2147483648 does not fit an int. NaN and infinity give 0.
  const PhaseCase kPhases[] = {
      {0.25, false, 7, 5898240},      // a quarter turn
      {1.0, true, 3, 3 * 23592960},   // one cycle of three revolutions
      {0.5 / 23592960, false, 1, 1},  // halves away from zero
      {-0.5 / 23592960, false, 1, -1},
      {2147483648.0 / 23592960, false, 1, -2147483647 - 1},  // wraps to 32 bits
      {4294967296.0 / 23592960 + 1, false, 1, 23592960},
      {kNaN, false, 1, 0},
      {kInf, true, 88, 0},
  };
  for (const PhaseCase& c : kPhases) EXPECT_EQ(PhaseRaw(c.x, c.cycle, c.revolutions), c.raw) << c.x;
}

TEST(Frei0rMapping, ChoicesByNameOrLabelInAnyCase) {
  using namespace frei0r;
  EXPECT_EQ(NoiseByName("uniform"), 1);
  EXPECT_EQ(NoiseByName("Squared Random"), 2);
  EXPECT_EQ(NoiseByName("Uniform Animation"), 4);
  EXPECT_EQ(NoiseByName("SQUARED-ANIMATION"), 5);
  EXPECT_EQ(NoiseByName("(-"), std::nullopt);
  EXPECT_EQ(NoiseByName(""), std::nullopt);
  EXPECT_EQ(NoiseByName("uniformx"), std::nullopt);
  EXPECT_EQ(OriginalAlphaByName("Edges"), 4);
  EXPECT_EQ(OriginalAlphaByName("scale"), 3);
  EXPECT_EQ(OverflowByName("wrap back"), 2);
  EXPECT_EQ(OverflowByName("Wrap-Back"), 2);
  // "wrap" is a full name with a number of its own, not a short form of "wrap back", so a match
  // has to cover the whole text.
  EXPECT_EQ(OverflowByName("wrap"), 3);
  EXPECT_EQ(OverflowByName("clamp"), std::nullopt);
}

class Frei0rInstance : public ::testing::Test {
 protected:
  void Make(unsigned width, unsigned height) {
    // A test may call Make several times, for another size or a fresh instance, so the old one is
    // released first.
    if (instance_ != nullptr) testing::BuiltFilter().destruct(instance_);
    width_ = width;
    height_ = height;
    instance_ = testing::BuiltFilter().construct(width, height);
    ASSERT_NE(instance_, nullptr);
  }
  void TearDown() override {
    if (instance_ != nullptr) testing::BuiltFilter().destruct(instance_);
  }
  void SetText(const char* name, const char* text) {
    // frei0r takes a string as the address of a char pointer without const, hence the cast.
    char* value = const_cast<char*>(text);
    testing::BuiltFilter().setParamValue(instance_, &value,
                                         testing::BuiltFilter().ParamIndex(name));
  }
  // Also sets booleans, which frei0r passes as doubles; 0.5 and up means on.
  void SetNumber(const char* name, double x) {
    testing::BuiltFilter().setParamValue(instance_, &x, testing::BuiltFilter().ParamIndex(name));
  }
  std::string Text(const char* name) {
    char* value = nullptr;
    testing::BuiltFilter().getParamValue(instance_, &value,
                                         testing::BuiltFilter().ParamIndex(name));
    // Returning a std::string copies the text, so the result does not depend on how long the
    // filter keeps its own.
    return value == nullptr ? "(null)" : value;
  }
  std::vector<uint32_t> Input() const {
    std::vector<uint32_t> frame(static_cast<size_t>(width_) * height_);
    // The multiplication scatters the values over the 32 bits, so colour and alpha bytes both
    // vary, and the same size gives the same frame again.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint32_t>(i * 2654435761u);
    return frame;
  }
  std::vector<uint32_t> Update(const std::vector<uint32_t>& in, bool second = false) {
    // The output starts as a fixed pattern, so that a pixel the filter did not write shows up in
    // the comparison.
    std::vector<uint32_t> out(in.size(), 0xDEADBEEFu);
    if (second) {
      // A filter has one input, so the second and third frames of update2 are null.
      testing::BuiltFilter().update2(instance_, 12.5, in.data(), nullptr, nullptr, out.data());
    } else {
      testing::BuiltFilter().update(instance_, 12.5, in.data(), out.data());
    }
    return out;
  }
  std::vector<uint32_t> Expected(const std::vector<uint32_t>& in, const NoiseSettings& s) const {
    std::vector<uint32_t> out(in.size());
    const auto w = static_cast<int32_t>(width_), h = static_cast<int32_t>(height_);
    // Alpha comes last, matching the RGBA8888 layout the filter declares, and rows are packed at 4
    // bytes a pixel with no padding.
    RenderFrame(s, AlphaPosition::Last,
                ConstImage{reinterpret_cast<const uint8_t*>(in.data()), w * 4, w, h},
                Image{reinterpret_cast<uint8_t*>(out.data()), w * 4, w, h});
    return out;
  }

  f0r_instance_t instance_ = nullptr;
  unsigned width_ = 0, height_ = 0;
};

TEST_F(Frei0rInstance, RendersWhatTheRenderPassRenders) {
  struct Case {
    const char* noise;
    int32_t noiseType;
    const char* originalAlpha;
    int32_t mode;
    const char* overflow;
    int32_t overflowMode;
  };
  const Case kCases[] = {
      {"uniform", 1, "add", 1, "wrap", 3},
      {"Squared Random", 2, "edges", 4, "clip", 1},
      {"uniform-animation", 4, "clamp", 2, "wrap-back", 2},
      {"squared-animation", 5, "Scale", 3, "Wrap Back", 2},
  };
  struct Size {
    unsigned w, h;
  };
  for (const Size size : {Size{13, 7}, Size{1, 1}, Size{64, 3}, Size{3, 11}}) {
    Make(size.w, size.h);
    // One instance serves the four rows, so each row sets all seven parameters and nothing is left
    // over from the row before.
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.noise << " " << size.w << "x" << size.h);
      SetText("noise", c.noise);
      SetText("original-alpha", c.originalAlpha);
      SetText("overflow", c.overflow);
      SetNumber("amount", 0.37);
      SetNumber("phase", 0.3);
      SetNumber("cycle", 1.0);
      SetNumber("revolutions", 2.0 / 87);  // R = 3
      NoiseSettings s;
      s.noise = c.noiseType;
      s.originalAlpha = c.mode;
      s.overflow = c.overflowMode;
      s.amount = AmountFromCurrent(37.0);
      s.cycleNoise = true;
      s.cycleRevolutions = 3;
      // Cycling multiplies the phase by the three revolutions: 0.3 * 3 * 23592960 is 21233664.
      s.seedPhase = static_cast<int32_t>(std::round(0.3 * 3 * 23592960.0));
      const std::vector<uint32_t> in = Input();
      EXPECT_EQ(Update(in), Expected(in, s));
      EXPECT_EQ(Update(in, true), Expected(in, s));
    }
  }
}

TEST_F(Frei0rInstance, ZeroAmountCopiesOrFills) {
  Make(5, 4);
  const std::vector<uint32_t> in = Input();
  SetNumber("amount", 0.0);
  EXPECT_EQ(Update(in), in);
  // A new instance starts with clamp, where no noise means an exact copy; with scale the same
  // amount gives a frame of zeros.
  SetText("original-alpha", "scale");
  EXPECT_EQ(Update(in), std::vector<uint32_t>(in.size(), 0u));
  // NaN replaces the 0 set above and must give the same result as no noise.
  SetNumber("amount", std::nan(""));
  EXPECT_EQ(Update(in), std::vector<uint32_t>(in.size(), 0u));
}

TEST_F(Frei0rInstance, UnknownNamesKeepTheValue) {
  Make(2, 2);
  EXPECT_EQ(Text("noise"), "uniform");
  SetText("noise", "squared-animation");
  SetText("noise", "(-");
  SetText("noise", "nonsense");
  EXPECT_EQ(Text("noise"), "squared-animation");
  EXPECT_EQ(Text("original-alpha"), "clamp");
  EXPECT_EQ(Text("overflow"), "wrap-back");
  // Starts at a value the filter was not given, so a call that wrote nothing would be noticed.
  // What comes back is the 0.25 that was set, not the 50-style percentage it maps to.
  double amount = -1;
  SetNumber("amount", 0.25);
  testing::BuiltFilter().getParamValue(instance_, &amount,
                                       testing::BuiltFilter().ParamIndex("amount"));
  EXPECT_EQ(amount, 0.25);
}

// What the calls write to standard error, where a filter's messages reach the host's log.
template <class Calls>
std::string StandardError(const Calls& calls) {
  // Empties the stream before the switch, so text buffered earlier does not end up in the capture.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  // Switching the descriptor, not the stream, also catches code that writes straight to the
  // descriptor.
  dup2(fileno(capture), STDERR_FILENO);
  calls();
  // Flushed before the switch back, or buffered text would go to the real standard error and be
  // missed.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(capture);
  std::string text;
  // An int, not a char, keeps EOF distinct from a byte of 0xFF.
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

// An unknown name is told once per instance and parameter: which parameter, the name, the value
// kept and the names accepted.
TEST_F(Frei0rInstance, UnknownNamesAreToldOncePerParameter) {
  Make(2, 2);
  // Moves the value off its default, so the message below shows that it names the current value.
  SetText("noise", "squared");
  const std::string first = StandardError([&] { SetText("noise", "squared-animaton"); });
  EXPECT_EQ(first,
            "spallow: noise \"squared-animaton\" is not a choice, so it stays squared; accepted: "
            "uniform, squared, uniform-animation, squared-animation (or their labels, in any "
            "case)\n");
  // Silent for the repeated name, for a different unknown one and for a valid one: the record is
  // kept by parameter, not by name.
  EXPECT_EQ(StandardError([&] {
              SetText("noise", "squared-animaton");
              SetText("noise", "perlin");
              SetText("noise", "uniform");
            }),
            "")
      << "told again";
  // overflow has a record of its own, so the earlier message about noise does not silence it.
  const std::string overflow = StandardError([&] { SetText("overflow", "bounce"); });
  EXPECT_NE(overflow.find("overflow \"bounce\" is not a choice, so it stays wrap-back; accepted: "
                          "clip, wrap-back, wrap"),
            std::string::npos)
      << overflow;
  Make(2, 2);
  EXPECT_NE(StandardError([&] { SetText("noise", "perlin"); }).find("noise \"perlin\""),
            std::string::npos)
      << "a new instance tells again";
}

// A keyed phase from 0 to 1 over a clip is a seamless loop with cycling on.
TEST_F(Frei0rInstance, PhaseOfOneCycleLoops) {
  Make(16, 9);
  const std::vector<uint32_t> in = Input();
  SetText("noise", "uniform-animation");
  SetText("original-alpha", "add");
  SetNumber("amount", 0.5);
  SetNumber("cycle", 1.0);
  SetNumber("revolutions", 1.0 / 87);  // R = 2
  SetNumber("phase", 0.0);
  const std::vector<uint32_t> first = Update(in);
  SetNumber("phase", 1.0);
  // With two revolutions, phase 1 lies 47185920 raw units after phase 0, a whole cycle, so the
  // frames must match bit for bit.
  EXPECT_EQ(Update(in), first);
  // Just short of the full cycle the frame must differ; otherwise a filter that ignored the phase
  // would pass.
  SetNumber("phase", 0.999);
  EXPECT_NE(Update(in), first);
}

}  // namespace
}  // namespace spallow
