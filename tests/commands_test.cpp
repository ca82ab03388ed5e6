// The commands of both entry points, driven through the built module by our own host.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "tests/host_frame.h"
#include "tests/host_test.h"

namespace spallow {
namespace {

using minihost::CommandResult;
using minihost::CommandSetup;
using minihost::Entry;
using testing::ParamSet;
using testing::PixelBuffer;
using Names = std::vector<std::string>;

// Drives the module with host commands and checks what a host can observe: the returned code, the
// callbacks made and their order, and the records left behind. VariantTest runs its cases once per
// entry point; there SetUpGlobals puts a global block with a string table in place, and Command
// acts on it through the handles in HostInput and HostOutput. RenderCommandTest sends the render
// command, compared in one test with a direct call of Render on an equal frame and in the other
// with the result of the host's copy.
constexpr char kAboutText[] =
    "Spallow, v1.1#{cr}#{cr}Copyright #{copy} {{*CopyYear*}} the Spallow authors.#{cr}#{cr}"
    "Introduce noise to the alpha channel of a layer.#{cr}";
constexpr char kSetupFailedText[] = "Spallow could not be initialized.";

class VariantTest : public testing::EntryPointTest {
 protected:
  // Sets flag bits in HostOutput before the command, as a host may.
  static CommandSetup WithFlags(uint32_t outFlags, uint32_t outFlags2) {
    CommandSetup setup;
    // The lambda runs after this function has returned, so it must capture the flags by value.
    setup.prepare = [=](HostInput&, HostOutput& out) {
      out.outFlags = outFlags;
      out.outFlags2 = outFlags2;
    };
    return setup;
  }

  // Hands the effect these global handles instead of the one the host holds.
  static CommandSetup WithGlobalData(Handle input, Handle output) {
    // The two handles are separate arguments so that a test can make the records disagree, or
    // replay a handle already disposed of.
    CommandSetup setup;
    setup.prepare = [=](HostInput& in, HostOutput& out) {
      in.globalData = input;
      out.globalData = output;
    };
    return setup;
  }
};

TEST_P(VariantTest, AboutFormatsStringZeroWithTheVersion) {
  const Handle handle = SetUpGlobals();
  const CommandResult about = Command(kHostCommandAbout);
  EXPECT_EQ(about.code, kErrNone);
  EXPECT_EQ(host_.Message(), kAboutText);
  // About leaves its text in returnMessage without raising the display flag; a failed global setup
  // does raise it.
  EXPECT_EQ(host_.output().outFlags & kOutFlagDisplayMessage, 0u);
  EXPECT_EQ(host_.CallNames(), (Names{"stringTableGet", "formatText"}));
  const auto get = host_.CallsOf<minihost::StringTableGetCall>().at(0);
  EXPECT_EQ(get.table, TableIn(handle));
  EXPECT_EQ(get.index, 0);
  EXPECT_EQ(get.zero1, 0);
  EXPECT_EQ(get.zero2, 0);
  const auto format = host_.CallsOf<minihost::FormatTextCall>().at(0);
  EXPECT_EQ(format.destination, host_.output().returnMessage);
  EXPECT_EQ(format.format, get.text);
}

TEST_P(VariantTest, GlobalSetupDeclaresVersionFlagsAndHandle) {
  struct Case {
    uint32_t hostFlags, hostFlags2;
  };
  // The Legacy entry declares one bit more, 0x200000, on top of the shared 0x400.
  const uint32_t declared = Legacy() ? 0x200400u : 0x400u;
  // Declared bits must be ORed into what the host left there. Host flags 0x80000001 become
  // 0x80000401 for Current. The last case already has the declared bits set: OR keeps 0x400, where
  // addition would give 0x800.
  for (const Case c : {Case{0, 0}, Case{0x80000001, 0x40000002}, Case{0x400, 0x80}}) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "host flags 0x" << c.hostFlags << ", 0x" << c.hostFlags2);
    // A new host for each case keeps the call log and the flags free of the previous setup.
    minihost::Host host(SPALLOW_MODULE_PATH);
    EXPECT_EQ(
        host.Command(GetParam(), kHostCommandGlobalSetup, WithFlags(c.hostFlags, c.hostFlags2))
            .code,
        kErrNone);
    const HostOutput& out = host.output();
    EXPECT_EQ(out.outFlags, c.hostFlags | declared);
    EXPECT_EQ(out.outFlags2, c.hostFlags2 | 0x80u);
    EXPECT_EQ(out.version, 0x00088600u);

    EXPECT_EQ(host.CallNames(), (Names{"stringTableInit", "newHandle"}));
    const auto init = host.CallsOf<minihost::StringTableInitCall>().at(0);
    EXPECT_EQ(init.passed, host.module().stringTableHeader());
    EXPECT_EQ(init.constant, 4177);
    const auto made = host.CallsOf<minihost::NewHandleCall>().at(0);
    EXPECT_EQ(made.size, 8u);
    // Both records must end up with the new handle, since later commands look for the block
    // through HostInput.
    EXPECT_EQ(out.globalData, made.handle);
    EXPECT_EQ(host.input().globalData, made.handle);
    // The block keeps the service's own reference, not the header it started from.
    EXPECT_NE(init.left, init.passed);
    EXPECT_EQ(TableIn(made.handle), init.left);
    EXPECT_EQ(host.Message(), "");
    EXPECT_EQ(host.errors(), Names{});
  }
}

TEST_P(VariantTest, GlobalSetupFailureReleasesAndReports) {
  // Each case stops setup one step later, and calls lists the cleanup that step needs: a reference
  // that was obtained is released, a null one is not. An init failure passes its own code through,
  // of either sign, while a missing handle gives kErrAllocFailed.
  struct Case {
    const char* what;
    std::function<void(minihost::Host&)> fault;
    int32_t code;
    Names calls;
  };
  const Case kCases[] = {
      {"init fails leaving null",
       [](minihost::Host& h) { h.FailStringTableInit(77, false); },
       77,
       {"stringTableInit", "copyText"}},
      {"init fails leaving a reference",
       [](minihost::Host& h) { h.FailStringTableInit(-78, true); },
       -78,
       {"stringTableInit", "stringTableRelease", "copyText"}},
      {"no handle",
       [](minihost::Host& h) { h.Fail(minihost::Callback::NewHandle); },
       kErrAllocFailed,
       {"stringTableInit", "newHandle", "stringTableRelease", "copyText"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    minihost::Host host(SPALLOW_MODULE_PATH);
    c.fault(host);
    const CommandResult setup =
        host.Command(GetParam(), kHostCommandGlobalSetup, WithFlags(0x1, 0x2));
    EXPECT_EQ(setup.code, c.code);
    EXPECT_EQ(host.CallNames(), c.calls);
    const auto init = host.CallsOf<minihost::StringTableInitCall>().at(0);
    // The first case has no release, so this loop does not run there; the comparison of call names
    // above is what proves that.
    for (const auto& release : host.CallsOf<minihost::StringTableReleaseCall>()) {
      EXPECT_NE(release.table, nullptr);
      EXPECT_EQ(release.table, init.left);
    }
    const HostOutput& out = host.output();
    // The host's own bits survive and just the display flag joins them. The declared flags and the
    // version stay out, so a failed setup does not look like a finished one.
    EXPECT_EQ(out.outFlags, 0x1u | kOutFlagDisplayMessage);
    EXPECT_EQ(out.outFlags2, 0x2u);
    EXPECT_EQ(out.version, 0u);
    EXPECT_EQ(out.globalData, nullptr);
    EXPECT_EQ(host.input().globalData, nullptr);
    EXPECT_EQ(host.Message(), kSetupFailedText);
    EXPECT_EQ(host.CallsOf<minihost::CopyTextCall>().at(0).destination, out.returnMessage);
    EXPECT_EQ(host.handles().live(), 0u);
    EXPECT_EQ(host.liveStringTables(), 0u);
    EXPECT_EQ(host.errors(), Names{});
  }
}

TEST_P(VariantTest, GlobalSetdownReleasesEverything) {
  const Handle handle = SetUpGlobals();
  // Read the reference now: setdown clears the block and disposes of it, after which the handle
  // leads nowhere.
  const StringTableRef table = TableIn(handle);
  EXPECT_EQ(Command(kHostCommandGlobalSetdown).code, kErrNone);
  EXPECT_EQ(host_.CallNames(), (Names{"stringTableRelease", "disposeHandle"}));
  EXPECT_EQ(host_.CallsOf<minihost::StringTableReleaseCall>().at(0).table, table);
  const auto disposed = host_.CallsOf<minihost::DisposeHandleCall>().at(0);
  EXPECT_EQ(disposed.handle, handle);
  // The recorded block shows its bytes at the moment of disposal, which proves the order release,
  // clear, dispose.
  EXPECT_EQ(disposed.block, std::vector<uint8_t>(8, 0)) << "stringTable is cleared first";
  EXPECT_EQ(host_.output().globalData, nullptr);
  EXPECT_EQ(host_.input().globalData, nullptr);
  EXPECT_EQ(host_.handles().made, 1u);
  EXPECT_EQ(host_.handles().disposed, 1u);
  EXPECT_EQ(host_.liveStringTables(), 0u);
}

// Without a global block (none made, or one already disposed of) there is nothing to follow.
TEST_P(VariantTest, CommandsWithoutGlobalDataTouchNothing) {
  SetUpGlobals();
  // Saved before the setdown, which sets the host's handle to null.
  const Handle stale = host_.globalData();
  Command(kHostCommandGlobalSetdown);
  host_.ClearCalls();
  const CommandSetup replayStale = WithGlobalData(stale, stale);
  // The empty setup runs the commands with the null handles setdown left; the other puts the
  // disposed handle into both records.
  for (const CommandSetup& setup : {CommandSetup{}, replayStale}) {
    for (const uint32_t command :
         {kHostCommandAbout, kHostCommandGlobalSetdown, kHostCommandParamsSetup,
          kHostCommandRefreshInterface, kHostCommandRefreshInterfaceAlt}) {
      SCOPED_TRACE(::testing::Message()
                   << "command " << command << ", stale handle " << (setup.prepare != nullptr));
      const CommandResult result = Command(command, setup);
      EXPECT_EQ(result.code, kErrNone);
      EXPECT_EQ(result.inputAfter, result.inputBefore);
      EXPECT_EQ(result.outputAfter, result.outputBefore);
      EXPECT_EQ(host_.CallNames(), Names{});
    }
  }
  // Still the one disposal from the first setdown: replaying the stale handle did not dispose of
  // it twice.
  EXPECT_EQ(host_.handles().disposed, 1u);
}

// Only the block HostInput designates is released, cleared and disposed of; the other one keeps
// its string table for its own setdown.
TEST_P(VariantTest, GlobalSetdownWithDifferentHandles) {
  // The second setup makes another block while the first is still live, so HostInput and
  // HostOutput can name different ones.
  const Handle first = SetUpGlobals();
  const Handle second = SetUpGlobals();
  const StringTableRef firstTable = TableIn(first), secondTable = TableIn(second);
  EXPECT_EQ(Command(kHostCommandGlobalSetdown, WithGlobalData(first, second)).code, kErrNone);
  EXPECT_EQ(host_.CallsOf<minihost::StringTableReleaseCall>().at(0).table, firstTable);
  EXPECT_EQ(host_.CallsOf<minihost::DisposeHandleCall>().at(0).handle, first);
  // Both fields become null although just the first block was disposed of. The second handle
  // therefore has to be passed in again below.
  EXPECT_EQ(host_.input().globalData, nullptr);
  EXPECT_EQ(host_.output().globalData, nullptr);
  EXPECT_EQ(TableIn(second), secondTable);

  EXPECT_EQ(Command(kHostCommandGlobalSetdown, WithGlobalData(second, second)).code, kErrNone);
  // The log still holds the first setdown's release at index 0, so this one is at index 1.
  EXPECT_EQ(host_.CallsOf<minihost::StringTableReleaseCall>().at(1).table, secondTable);
  EXPECT_EQ(host_.handles().live(), 0u);
  EXPECT_EQ(host_.liveStringTables(), 0u);
}

TEST_P(VariantTest, UnhandledCodesTouchNothing) {
  SetUpGlobals();
  // Small codes are mixed with the values around the sign bit and the 32-bit maximum, where a
  // signed comparison or a table lookup would go wrong.
  const uint32_t kUnhandled[] = {2, 5, 6, 7, 8, 9, 10, 12, 15, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // A code that reached Render by mistake would find usable worlds here, and would show in the
  // pixels or the call log.
  PixelBuffer in(3, 2), out(3, 2);
  ParamSet params;
  params.CurrentAmount(50.0).Input(in.World());
  PixelWorld world = out.World();
  const std::vector<uint8_t> pixelsBefore = out.Pixels();
  for (const uint32_t command : kUnhandled) {
    SCOPED_TRACE(::testing::Message() << "command " << command);
    const CommandResult result = Command(command, {params.Array(), &world, {}});
    EXPECT_EQ(result.code, kErrNone);
    EXPECT_EQ(result.inputAfter, result.inputBefore);
    EXPECT_EQ(result.outputAfter, result.outputBefore);
    EXPECT_EQ(out.Pixels(), pixelsBefore);
    EXPECT_EQ(host_.CallNames(), Names{});
  }
}

// Each TEST_P above runs twice, with GetParam() giving the entry point to call.
INSTANTIATE_TEST_SUITE_P(BothEntryPoints, VariantTest,
                         ::testing::Values(Entry::MainNew, Entry::FilterMain), testing::EntryName);

class RenderCommandTest : public testing::HostTest {
 protected:
  // Owns all that a render command points to. Setup() hands out pointers into this object, so it
  // must stay in place until the command and the checks on its pointers are done.
  struct Frame {
    PixelBuffer in{5, 3}, out{5, 3};
    ParamSet params;
    PixelWorld world{};
    CommandSetup Setup() {
      params.Input(in.World());
      world = out.World();
      return {params.Array(), &world, {}};
    }
  };

  static void Prepare(Frame& frame, double currentAmount) {
    // The first byte peaks at 50 * 4 + 20 * 2 = 240, so the cast loses nothing and the pattern
    // varies in both directions.
    frame.in.Fill([](int32_t x, int32_t y) {
      return std::array<uint8_t, 4>{static_cast<uint8_t>(50 * x + 20 * y), 1, 2, 3};
    });
    frame.params.Noise(1).OriginalAlpha(1).Overflow(3).CurrentAmount(currentAmount);
  }
};

// The Amount record holds the Current variant's double 50.0, whose low 32 bits, read as the
// Legacy variant's fixed-point amount, are 0: the frame itself shows which variant Render got.
TEST_F(RenderCommandTest, ReachesRenderWithTheEntrysVariant) {
  struct Case {
    Entry entry;
    uint8_t variant;
    bool copies;
  };
  // 50.0 is stored as 0x4049000000000000, so Legacy reads an amount of 0 and copies the frame,
  // while Current adds noise.
  for (const Case c : {Case{Entry::MainNew, kEntryVariantCurrent, false},
                       Case{Entry::FilterMain, kEntryVariantLegacy, true}}) {
    SCOPED_TRACE(::testing::Message() << "variant " << int{c.variant});
    // Two frames with equal content, so the second render cannot start from pixels the first one
    // wrote.
    Frame command, direct;
    Prepare(command, 50.0);
    Prepare(direct, 50.0);
    host_.ClearCalls();
    const CommandResult viaCommand =
        host_.Command(c.entry, kHostCommandRenderFrame, command.Setup());
    const Names commandCalls = host_.CallNames();
    // Cleared between the renders so that each list of names covers one of them.
    host_.ClearCalls();
    const CommandResult viaRender = host_.CallRender(c.variant, direct.Setup());
    EXPECT_EQ(viaCommand.code, kErrNone);
    EXPECT_EQ(viaRender.code, kErrNone);
    EXPECT_EQ(command.out.Pixels(), direct.out.Pixels());
    EXPECT_EQ(command.out.Pixels() == command.in.Pixels(), c.copies);
    EXPECT_EQ(commandCalls, host_.CallNames());
    EXPECT_EQ(commandCalls, c.copies ? Names{"copyWorld"} : Names{});
  }
}

TEST_F(RenderCommandTest, ReturnsTheCodeOfTheHostsCopy) {
  for (const Entry entry : {Entry::MainNew, Entry::FilterMain}) {
    for (const int32_t code : {0, 23, -5}) {
      SCOPED_TRACE(::testing::Message() << "copy code " << code);
      Frame frame;
      // An amount of 0.0 is zero in both readings of the record, which sends both entries down the
      // copying path.
      Prepare(frame, 0.0);
      // The fault has to last through ClearCalls and be spent by the command: FilterMain's code 0
      // follows MainNew's -5 on the same host.
      if (code != 0) host_.Fail(minihost::Callback::CopyWorld, code);
      host_.ClearCalls();
      const CommandSetup setup = frame.Setup();
      EXPECT_EQ(host_.Command(entry, kHostCommandRenderFrame, setup).code, code);
      const auto copy = host_.CallsOf<minihost::CopyWorldCall>().at(0);
      EXPECT_EQ(copy.result, code);
      // Compares addresses: the host must get the world inside the parameter record itself, not a
      // local copy of it.
      EXPECT_EQ(copy.source, &setup.params[kParamInputLayer]->value.world);
      EXPECT_EQ(copy.destination, setup.output);
      EXPECT_EQ(copy.effect, host_.effectRef());
      if (code == 0) {
        EXPECT_EQ(frame.out.Pixels(), frame.in.Pixels());
      }
    }
  }
}

}  // namespace
}  // namespace spallow
