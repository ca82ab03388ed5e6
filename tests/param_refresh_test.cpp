// The interface refresh on codes 13 and 14 through both entry points, and the exported suite
// access it goes through.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "tests/host_frame.h"
#include "tests/host_test.h"

namespace spallow {
namespace {

using minihost::Callback;
using minihost::CommandResult;
using minihost::CommandSetup;
using minihost::Entry;
using minihost::Host;
using minihost::UpdateParamUiCall;
using testing::ParamSet;
using Names = std::vector<std::string>;

constexpr char kSuiteName[] = "PF Param Utils Suite";
// The top and bottom bits are both set, so assigning outFlags instead of or-ing into it would lose
// them and show in the comparisons.
constexpr uint32_t kHostFlags = 0x80000001;  // set by the host before the call; must stay
constexpr uint32_t kDisplayMessage = kOutFlagDisplayMessage;
constexpr uint32_t kInterfaceChanged = kOutFlagInterfaceChanged;

// The host's records as parameter setup left them, with the noise type and the checkbox set, and
// bytes no field of the effect's covers filled, so that a partial copy shows.
class RefreshTest : public testing::EntryPointTest {
 protected:
  void SetUp() override {
    SetUpGlobals();
    ASSERT_EQ(Command(kHostCommandParamsSetup).code, kErrNone);
    host_.ClearCalls();
  }

  // Needs a terminated name: strlen finds the end, the terminator stays, and the rest of the field
  // is filled. An 18-character name is filled from index 19 on. The first 16 bytes of the value
  // stay as they were.
  static void Scribble(ParamRecord& record) {
    std::memset(record.reserved0, 0xA1, sizeof record.reserved0);
    std::memset(record.reserved1, 0xB2, sizeof record.reserved1);
    std::memset(&record.value.bytes[16], 0xC3, sizeof record.value.bytes - 16);
    std::memset(record.name + std::strlen(record.name) + 1, 'z',
                sizeof record.name - std::strlen(record.name) - 1);
  }

  // Just the two records that the refresh sends back to the host are scribbled on. cycleUiFlags is
  // the slider's old flag word, which the refresh has to replace.
  void Records(ParamSet& params, int32_t noise, int32_t cycleNoise, uint32_t cycleUiFlags) {
    params.Noise(noise);
    params[kParamCycleNoise].value.checkbox.value = cycleNoise;
    params[kParamCycleRevolutions].uiFlags = cycleUiFlags;
    Scribble(params[kParamSeedPhase]);
    Scribble(params[kParamCycleRevolutions]);
  }

  CommandResult Refresh(uint32_t command, ParamSet& params) {
    CommandSetup setup{params.Array(), nullptr, {}};
    // Sets the flags before the effect is called, so the tests can tell what the effect adds from
    // what the host had set.
    setup.prepare = [](HostInput&, HostOutput& out) { out.outFlags = kHostFlags; };
    return Command(command, setup);
  }
};

TEST_P(RefreshTest, RelabelsTheAngleAndSetsTheCycleSlidersFlags) {
  struct Case {
    int32_t noise;
    const char* label;
  };
  // Values 0 and 6 are none of the popup's, but the rule is "greater than 2".
  const Case kNoise[] = {{0, "Random Seed"}, {1, "Random Seed"}, {2, "Random Seed"},
                         {3, "Noise Phase"}, {4, "Noise Phase"}, {5, "Noise Phase"},
                         {6, "Noise Phase"}};
  struct Cycle {
    int32_t value;
    uint32_t uiFlags;  // what parameter 8 gets; only the checkbox value's lowest byte counts
  };
  // 0x100 is nonzero as an integer but its lowest byte is 0, so it counts as unchecked and gives
  // 0x20; 0x2FF ends in 0xFF and gives 0.
  const Cycle kCycles[] = {{0, 0x20}, {1, 0}, {0x100, 0x20}, {0x2FF, 0}};
  // The first and last stringTableGet fetch the failure texts for acquire and release, before it
  // is known whether they are needed; the middle one fetches the label. copyText comes before the
  // first update because the label has to be in the record by then.
  const Names kCalls = {"stringTableGet", "acquire",       "stringTableGet", "copyText",
                        "updateParamUi",  "updateParamUi", "stringTableGet", "release"};
  for (const uint32_t command : {kHostCommandRefreshInterface, kHostCommandRefreshInterfaceAlt}) {
    for (const Case& n : kNoise) {
      for (const Cycle& c : kCycles) {
        SCOPED_TRACE(::testing::Message() << "command " << command << ", noise " << n.noise
                                          << ", cycle noise " << c.value);
        ParamSet params(host_.ParamRecords());
        // The old flags have 0x20 and many other bits set, so or-ing in or clearing a single bit
        // would not give the expected 0x20 or 0.
        Records(params, n.noise, c.value, 0xFFFF00FF);
        host_.ClearCalls();
        const CommandResult result = Refresh(command, params);
        EXPECT_EQ(result.code, kErrNone);
        EXPECT_EQ(host_.CallNames(), kCalls);
        EXPECT_EQ(host_.output().outFlags, kHostFlags | kInterfaceChanged);
        EXPECT_EQ(host_.Message(), "");

        const auto updates = host_.CallsOf<UpdateParamUiCall>();
        ASSERT_EQ(updates.size(), 2u);
        ParamRecord angle = params[kParamSeedPhase];
        // The length plus one takes the terminator along: "Random Seed" writes 12 bytes, and what
        // follows in the name must keep its filling. A refresh that cleared or padded the whole
        // field would fail the comparison.
        std::memcpy(angle.name, n.label, std::strlen(n.label) + 1);
        ParamRecord cycle = params[kParamCycleRevolutions];
        cycle.uiFlags = c.uiFlags;
        EXPECT_EQ(updates[0].index, kParamSeedPhase);
        EXPECT_EQ(std::memcmp(&updates[0].record, &angle, sizeof angle), 0);
        EXPECT_EQ(updates[1].index, kParamCycleRevolutions);
        EXPECT_EQ(std::memcmp(&updates[1].record, &cycle, sizeof cycle), 0);
        for (const UpdateParamUiCall& u : updates) EXPECT_EQ(u.effect, host_.effectRef());

        const auto acquired = host_.CallsOf<minihost::SuiteAcquireCall>().at(0);
        EXPECT_EQ(acquired.name, kSuiteName);
        EXPECT_EQ(acquired.version, 3);
        const auto released = host_.CallsOf<minihost::SuiteReleaseCall>().at(0);
        EXPECT_EQ(released.name, kSuiteName);
        EXPECT_EQ(released.version, 3);
        EXPECT_EQ(host_.suiteBalance(kSuiteName, 3), 0);
        // The host's kept definitions follow.
        EXPECT_STREQ(host_.declaredParams().at(kParamSeedPhase - 1).name, n.label);
        // The record array has one more entry in front than declaredParams(), hence the - 1.
        EXPECT_EQ(host_.declaredParams().at(kParamCycleRevolutions - 1).uiFlags, c.uiFlags);
      }
    }
  }
}

// Each way the suite can be missing, and a release the host refuses.
TEST_P(RefreshTest, ReportsASuiteThatCannotBeHad) {
  struct Case {
    const char* what;
    bool registry;
    std::function<void(Host&)> fault;
    Names calls;
    std::string message;  // empty: none, and no DisplayMessage
    bool changed;
  };
  // A failed acquire skips the label and both updates, but the release is still called and its
  // failure text still fetched.
  const Names kFailed = {"stringTableGet", "acquire", "formatText", "stringTableGet", "release"};
  // Without a registry both steps fail and each formats its text into the same message, so the
  // later one, about the release, is what remains. A release that the host refuses leaves no
  // message, and the updates made before it still count as a change.
  const Case kCases[] = {
      {"suite not offered", true, [](Host& h) { h.WithdrawSuite(kSuiteName, 3); }, kFailed,
       "Failed to acquire suite.", false},
      {"acquisition fails", true, [](Host& h) { h.Fail(Callback::SuiteAcquire, 31); }, kFailed,
       "Failed to acquire suite.", false},
      {"no registry",
       false,
       [](Host&) {},
       {"stringTableGet", "formatText", "stringTableGet", "formatText"},
       "Failed to release suite.",
       false},
      {"release fails",
       true,
       [](Host& h) { h.Fail(Callback::SuiteRelease, 41); },
       {"stringTableGet", "acquire", "stringTableGet", "copyText", "updateParamUi", "updateParamUi",
        "stringTableGet", "release"},
       "",
       true},
  };
  for (const Case& c : kCases) {
    for (const uint32_t command : {kHostCommandRefreshInterface, kHostCommandRefreshInterfaceAlt}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", command " << command);
      Host host(SPALLOW_MODULE_PATH, {minihost::kMessageCapacity, c.registry});
      ASSERT_EQ(host.Command(GetParam(), kHostCommandGlobalSetup).code, kErrNone);
      ASSERT_EQ(host.Command(GetParam(), kHostCommandParamsSetup).code, kErrNone);
      ParamSet params(host.ParamRecords());
      // The fault comes after both setup commands so that it can affect the refresh alone.
      c.fault(host);
      host.ClearCalls();
      CommandSetup setup{params.Array(), nullptr, {}};
      setup.prepare = [](HostInput&, HostOutput& out) { out.outFlags = kHostFlags; };
      EXPECT_EQ(host.Command(GetParam(), command, setup).code, kErrNone);
      EXPECT_EQ(host.CallNames(), c.calls);
      EXPECT_EQ(host.Message(), c.message);
      const uint32_t expected = kHostFlags | (c.message.empty() ? 0u : kDisplayMessage) |
                                (c.changed ? kInterfaceChanged : 0u);
      EXPECT_EQ(host.output().outFlags, expected);
      // The text goes in as an argument to "%s" and not as the format itself, so percent signs in
      // a served text are not interpreted.
      for (const auto& format : host.CallsOf<minihost::FormatTextCall>()) {
        EXPECT_EQ(format.format, "%s");
        EXPECT_EQ(format.into, "returnMessage");
      }
      EXPECT_STREQ(host.declaredParams().at(kParamSeedPhase - 1).name,
                   c.changed ? "Random Seed" : "Contextual Control");
      EXPECT_EQ(host.errors(), Names{});
    }
  }
}

// Failure texts and labels come from the string service, which may have them in any length and
// with any characters.
TEST_P(RefreshTest, TakesTheServicesTextsAsTheyAre) {
  const std::string kPercent = "Suite 100% gone: %d %%s";
  // String 13 is the text for a failed acquire, which the withdrawn suite brings about; its %d and
  // %% must reach the message unchanged.
  host_.ServeString(13, kPercent);
  host_.WithdrawSuite(kSuiteName, 3);
  ParamSet params(host_.ParamRecords());
  Refresh(kHostCommandRefreshInterface, params);
  EXPECT_EQ(host_.Message(), kPercent);

  Host translated(SPALLOW_MODULE_PATH);
  // String 15 is the label for noise types above 2. The 28 letters and the three bytes of the euro
  // sign make 31, the length at which the name is cut, so "more" is dropped.
  translated.ServeString(15, std::string(28, 'p') + "\xE2\x82\xAC" + "more");
  ASSERT_EQ(translated.Command(GetParam(), kHostCommandGlobalSetup).code, kErrNone);
  ASSERT_EQ(translated.Command(GetParam(), kHostCommandParamsSetup).code, kErrNone);
  ParamSet animated(translated.ParamRecords());
  animated.Noise(4);
  translated.Command(GetParam(), kHostCommandRefreshInterface, {animated.Array(), nullptr, {}});
  EXPECT_EQ(std::string(translated.CallsOf<UpdateParamUiCall>().at(0).record.name),
            std::string(28, 'p') + "\xE2\x82\xAC");
  EXPECT_EQ(translated.errors(), Names{});
}

INSTANTIATE_TEST_SUITE_P(BothEntryPoints, RefreshTest,
                         ::testing::Values(Entry::MainNew, Entry::FilterMain), testing::EntryName);

// The exported suite access, called by a stand-in effect with the records our host lays out.
enum class Registry {
  kOffering,     // our host's, offering the suite
  kNotOffering,  // our host's, which answers with a null suite
  kNone,         // HostInput suites is null
  kGivesWith7,   // gives the suite but returns 7
  kNullWith0,    // returns 0 but gives no suite
};

struct SuiteAccessCase {
  const char* what;
  Registry registry;
  bool release;  // KXSU_ReleaseSuite, else KXSU_AcquireSuite
  const char* failureText;
  int32_t result;
  const char* message;  // null: none, and no DisplayMessage
  bool suiteWritten;    // the caller's suite pointer was written
};

// Its address alone matters: the tests compare pointers and call nothing in it.
ParamUtilsSuite g_someSuite{};

// The unary plus turns each captureless lambda into a plain function pointer. This registry and
// the next make the return code and the suite pointer disagree, to show which of the two decides.
const SuiteRegistry kGivesWith7 = {+[](const char*, int32_t, const void** suite) {
                                     *suite = &g_someSuite;
                                     return 7;
                                   },
                                   +[](const char*, int32_t) { return 0; }};
const SuiteRegistry kNullWith0 = {+[](const char*, int32_t, const void** suite) {
                                    *suite = nullptr;
                                    return 0;
                                  },
                                  +[](const char*, int32_t) { return 0; }};

// CallSuiteAccess is passed as a plain function and can capture nothing, so the case goes in and
// the outcome comes out through here. Set module and current before CommandThrough; read suite and
// result after it.
struct {
  const minihost::Module* module;
  const SuiteAccessCase* current;
  const void* suite;
  int32_t result;
} g_access;

// An address that is neither null nor that of g_someSuite, so a null written by the call can be
// told from a pointer left alone.
const void* const kUntouched = &g_access;

int32_t CallSuiteAccess(uint32_t, HostInput* in, HostOutput* out, ParamRecord**, PixelWorld*) {
  const SuiteAccessCase& c = *g_access.current;
  // Reset per call, or an earlier case's pointer would pass for one written now. The release
  // branch does not take the pointer, so it stays kUntouched.
  g_access.suite = kUntouched;
  g_access.result = c.release
                        ? g_access.module->releaseSuite()(in, out, "Some Suite", 7, c.failureText)
                        : g_access.module->acquireSuite()(in, out, "Some Suite", 7, c.failureText,
                                                          &g_access.suite);
  return kErrNone;
}

TEST(SuiteAccess, JudgesByTheSuitePointerAndReportsFailure) {
  constexpr char kAcquireText[] = "Not able to acquire KXSU Suite.";
  constexpr char kReleaseText[] = "Not able to release KXSU Suite.";
  // For an acquire the pointer decides: a suite with return code 7 succeeds, no suite with 0 gives
  // 516. A release fails just when there is no registry; a refusal passes silently. A null
  // failureText falls back on a built-in text, and without a registry the caller's pointer is not
  // written.
  const SuiteAccessCase kCases[] = {
      {"offered", Registry::kOffering, false, "failed", kErrNone, nullptr, true},
      {"not offered", Registry::kNotOffering, false, "failed", 516, "failed", true},
      {"not offered, no text", Registry::kNotOffering, false, nullptr, 516, kAcquireText, true},
      {"no registry", Registry::kNone, false, "no 100% %s", 516, "no 100% %s", false},
      {"no registry, no text", Registry::kNone, false, nullptr, 516, kAcquireText, false},
      {"a suite and result 7", Registry::kGivesWith7, false, "failed", kErrNone, nullptr, true},
      {"no suite and result 0", Registry::kNullWith0, false, "failed", 516, "failed", true},
      {"released", Registry::kOffering, true, "failed", kErrNone, nullptr, false},
      {"release refused", Registry::kNotOffering, true, "failed", kErrNone, nullptr, false},
      {"release without a registry", Registry::kNone, true, "gone %d", 516, "gone %d", false},
      {"release without a registry, no text", Registry::kNone, true, nullptr, 516, kReleaseText,
       false},
  };
  for (const SuiteAccessCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Host host(SPALLOW_MODULE_PATH);
    g_access.module = &host.module();
    g_access.current = &c;
    if (c.registry == Registry::kOffering) host.OfferSuite("Some Suite", 7, &g_someSuite);
    CommandSetup setup;
    setup.prepare = [&](HostInput& in, HostOutput& out) {
      if (c.registry == Registry::kNone) in.suites = nullptr;
      // Registry::kGivesWith7 is the case's selector, while the bare kGivesWith7 is the registry
      // object whose address the effect gets.
      if (c.registry == Registry::kGivesWith7) in.suites = &kGivesWith7;
      if (c.registry == Registry::kNullWith0) in.suites = &kNullWith0;
      out.outFlags = kHostFlags;
    };
    // As during a refresh, the command that may write the message and the flags.
    host.CommandThrough(&CallSuiteAccess, kHostCommandRefreshInterface, setup);
    EXPECT_EQ(g_access.result, c.result);
    EXPECT_EQ(host.Message(), c.message != nullptr ? c.message : "");
    EXPECT_EQ(host.output().outFlags, kHostFlags | (c.message != nullptr ? kDisplayMessage : 0u));
    EXPECT_EQ(g_access.suite != kUntouched, c.suiteWritten);
    // A release leaves the pointer at kUntouched even when it succeeds, so this equivalence is
    // checked for acquires alone.
    if (!c.release) {
      EXPECT_EQ(g_access.suite == &g_someSuite, c.result == kErrNone);
    }
    for (const auto& format : host.CallsOf<minihost::FormatTextCall>())
      EXPECT_EQ(format.format, "%s");
    EXPECT_EQ(host.errors(), Names{});
  }
}

}  // namespace
}  // namespace spallow
