// Our own host, where its logic can go wrong: the string table check and service, bounded text,
// copy and fill over every row layout, handle accounting, routing between hosts, the record
// check, kept parameter definitions, suites and registration. Stand-in effects play the module's
// part where the module would never make the call under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "minihost/string_table_check.h"
#include "tests/host_frame.h"
#include "tests/host_test.h"

namespace spallow {
namespace {

using minihost::Callback;
using minihost::CommandResult;
using minihost::CommandSetup;
using minihost::Entry;
using minihost::Host;
using testing::ParamSet;
using testing::PixelBuffer;

constexpr uint32_t kNoCommand = 0xFF;  // one the effect ignores, so it may write nothing

// Counts the recorded errors that contain the part, one per error however often it occurs. Tests
// pair this with errors().size(), so that an unexpected extra error fails them as surely as a lost
// one.
size_t CountErrors(const Host& host, const std::string& part) {
  const auto& errors = host.errors();
  return static_cast<size_t>(std::count_if(errors.begin(), errors.end(), [&](const auto& e) {
    return e.find(part) != std::string::npos;
  }));
}

// A defect in a copy of the module's table, and the words the check must find for it.
struct TableDefect {
  // Label for the scoped trace, so that a failure names the row of the table that caused it.
  const char* what;
  // Edits the copied header and entries in place. It must not resize the vector: the header
  // already points at the vector's storage, and a reallocation would leave that pointer dangling.
  std::function<void(StringTableHeader&, std::vector<StringTableEntry>&)> apply;
  // Part of the check's answer to look for, or an empty text where the check must find nothing.
  const char* expected;
};

// Runs the check on one spoilt copy after another. The counted entries include the terminator:
// strings stand at 0 to 16 and the terminator at 17, so a count of 17 makes entry 16 the last one
// counted, and the check then finds an ordinary string where it needs the terminator.
TEST(StringTableCheck, NamesTheFirstDefect) {
  const minihost::Module module(SPALLOW_MODULE_PATH);
  const TableDefect kDefects[] = {
      {"none", [](auto&, auto&) {}, ""},
      {"count without the terminator", [](auto& h, auto&) { h.entryCount = 17; },
       "entry 16, the last one counted, is not the terminator"},
      {"no entries counted", [](auto& h, auto&) { h.entryCount = 0; }, "entry count 0 is outside"},
      {"terminator words", [](auto&, auto& e) { e[17].word2 = 0; }, "is not the terminator"},
      {"header zero word", [](auto& h, auto&) { h.zero = 5; }, "zero word is not zero"},
      {"no name", [](auto& h, auto&) { h.tableName = nullptr; }, "has no name"},
      {"non-zero word", [](auto&, auto& e) { e[5].word3 = 1; }, "entry 5 has non-zero words"},
      {"null string", [](auto&, auto& e) { e[3].keyedString = nullptr; },
       "entry 3 has no string before the terminator"},
      {"index digits",
       [](auto&, auto& e) { e[4].keyedString = "$$$/KX/Spallow/LStr/0005=Original Alpha"; },
       "index 0005 is not its position"},
      {"two digits", [](auto&, auto& e) { e[6].keyedString = "$$$/KX/Spallow/LStr/06=Overflow"; },
       "entry 6 \"$$$/KX/Spallow/LStr/06=Overflow\": its key does not read"},
      {"empty segment", [](auto&, auto& e) { e[7].keyedString = "$$$/KX//LStr/0007=Clip"; },
       "entry 7"},
      {"no key", [](auto&, auto& e) { e[8].keyedString = "Contextual Control"; }, "entry 8"},
      {"letter digit", [](auto&, auto& e) { e[9].keyedString = "$$$/KX/Spallow/LStr/000a=x"; },
       "entry 9"},
      {"no equals sign", [](auto&, auto& e) { e[1].keyedString = "$$$/KX/Spallow/LStr/0001"; },
       "entry 1"},
  };
  for (const TableDefect& defect : kDefects) {
    SCOPED_TRACE(defect.what);
    // The header is copied by value and the entries into a vector of their own, so a defect stays
    // in this round and the module's real table is left as it was. The strings themselves are
    // shared; defects swap the pointers and do not write through them.
    StringTableHeader header = *module.stringTableHeader();
    std::vector<StringTableEntry> entries(header.entries, header.entries + header.entryCount);
    // The copied header still points at the module's entries here. Without this redirection the
    // check would read the unspoilt table and miss the defects made in the vector.
    header.entries = entries.data();
    defect.apply(header, entries);
    const std::string found = minihost::CheckStringTable(&header);
    // An empty expected text needs an exact comparison, because find() locates an empty string in
    // any result and the row would pass whatever the check said.
    if (defect.expected[0] == '\0') {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_NE(found.find(defect.expected), std::string::npos) << found;
    }
  }
}

class MiniHostTest : public testing::HostTest {};

// The module's table is writable data, so a test can spoil it for one global setup.
TEST_F(MiniHostTest, RefusesAMalformedExportedTable) {
  // A reference into the loaded module's own table, not a copy, so the change below is what the
  // host reads during global setup. The key then says 0040 while the entry stands at position 4.
  StringTableEntry& entry = host_.module().stringTableEntries()[4];
  const char* const saved = entry.keyedString;
  entry.keyedString = "$$$/KX/Spallow/LStr/0040=Original Alpha";
  const CommandResult setup = host_.Command(Entry::MainNew, kHostCommandGlobalSetup);
  // Put back before the checks: at(0) below throws if no call was recorded, and the later tests in
  // this program would then meet a spoilt table.
  entry.keyedString = saved;
  EXPECT_EQ(setup.code, minihost::kHostErrMalformedTable);
  // The refused table shows as a null reference left by the init call. With no reference issued
  // there is nothing to give back, hence no release call on the next line.
  EXPECT_EQ(host_.CallsOf<minihost::StringTableInitCall>().at(0).left, nullptr);
  EXPECT_EQ(host_.CallsOf<minihost::StringTableReleaseCall>().size(), 0u);
  EXPECT_EQ(host_.Message(), "Spallow could not be initialized.");
  EXPECT_EQ(CountErrors(host_,
                        "entry 4 \"$$$/KX/Spallow/LStr/0040=Original Alpha\": its key's "
                        "index 0040 is not its position"),
            1u);
  host_.ClearErrors();
}

const char* g_fetched[4];

TEST_F(MiniHostTest, StringServiceAnswersEveryIndexWithText) {
  ASSERT_EQ(host_.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrNone);
  const auto fetch =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld*) -> int32_t {
    // globalData is a handle: one dereference gives the block, and the reference is read from the
    // start of that block.
    const StringTableRef table = *static_cast<StringTableRef*>(*in->globalData);
    // Four kinds of request: a valid index whose text is a single space, the index just past the
    // last string (17 strings, 0 to 16), a negative index, and a table reference that is merely
    // the address of a test array.
    g_fetched[0] = in->stringTableGet(table, 10, 0, 0);
    g_fetched[1] = in->stringTableGet(table, 17, 0, 0);
    g_fetched[2] = in->stringTableGet(table, -1, 0, 0);
    g_fetched[3] = in->stringTableGet(&g_fetched, 0, 0, 0);
    return kErrNone;
  };
  host_.CommandThrough(fetch, kNoCommand);
  EXPECT_STREQ(g_fetched[0], " ");
  // The three bad requests still return readable text, not null, so an effect that uses the answer
  // without checking it has a string to work with.
  for (int i = 1; i < 4; ++i) EXPECT_STREQ(g_fetched[i], minihost::kNoSuchString);
  EXPECT_EQ(CountErrors(host_, "table TLVK_Spallow has no string 17 (it has 17)"), 1u);
  EXPECT_EQ(CountErrors(host_, "has no string -1"), 1u);
  EXPECT_EQ(CountErrors(host_, "which the host never issued"), 1u);
  EXPECT_EQ(host_.errors().size(), 3u);
  host_.ClearErrors();
}

// The #{...} and {{*...*}} marks are compared as they stand: the host passes them through without
// expanding them.
constexpr char kAboutText[] =
    "Spallow, v1.1#{cr}#{cr}Copyright #{copy} {{*CopyYear*}} the Spallow authors.#{cr}#{cr}"
    "Introduce noise to the alpha channel of a layer.#{cr}";

TEST(MiniHostText, AboutIsBoundedByTheMessageCapacity) {
  const size_t length = std::strlen(kAboutText);
  // The capacity counts the terminator. With length + 1 the whole text fits, with length the last
  // character is lost, and with 1 there is room for the terminator alone and the message is empty.
  for (const size_t capacity : {length + 1, length, size_t{1}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    // The second option decides whether the host offers a suite registry; the first is the
    // capacity of the message buffer.
    Host host(SPALLOW_MODULE_PATH, {capacity, true});
    ASSERT_EQ(host.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrNone);
    EXPECT_EQ(host.Command(Entry::MainNew, kHostCommandAbout).code, kErrNone);
    const bool fits = capacity > length;
    // Capacity less one byte for the terminator is what must arrive, so the same line covers the
    // full, the shortened and the empty message.
    EXPECT_EQ(host.Message(), std::string(kAboutText, capacity - 1));
    const auto format = host.CallsOf<minihost::FormatTextCall>().at(0);
    // The call record holds the full text even when the message was cut; the result on the next
    // line is what tells the two apart.
    EXPECT_EQ(format.text, kAboutText);
    EXPECT_EQ(format.result, fits ? kErrNone : minihost::kHostErrTextDoesNotFit);
    // A byte written past the capacity would show as a second error, from the record check.
    EXPECT_EQ(host.errors().size(), fits ? 0u : 1u);
    EXPECT_EQ(CountErrors(host, "do not fit returnMessage"), fits ? 0u : 1u);
  }
}

// A failed allocation makes global setup write its message through copyText, where the About text
// goes through formatText. A capacity of 10 leaves nine characters and the terminator, so the
// 33-character message ends as "Spallow c".
TEST(MiniHostText, SetupFailureTextIsBoundedToo) {
  Host host(SPALLOW_MODULE_PATH, {10, true});
  host.Fail(Callback::NewHandle);
  EXPECT_EQ(host.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrAllocFailed);
  EXPECT_EQ(host.Message(), "Spallow c");
  EXPECT_EQ(host.errors(),
            std::vector<std::string>{"during command 1: copyText: 33 characters do not fit "
                                     "returnMessage (room for 9)"});
}

char g_effectOwn[40];

// The host bounds a text by the buffers it handed out. Other memory, such as the effect's own
// records, it cannot measure: the text goes there whole, and the call says so.
TEST_F(MiniHostTest, BoundsTextByTheBuffersItHandedOut) {
  // Filling with x first makes the bytes that the texts do not touch visible in the comparison
  // below.
  std::memset(g_effectOwn, 'x', sizeof g_effectOwn);
  const auto writeAround =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord** params, PixelWorld*) -> int32_t {
    // The text has 28 characters and takes bytes 0 to 28 with its terminator, leaving byte 29 as
    // x. The next text starts at 30 and ends with its terminator at 38, leaving byte 39 as x.
    // These are the two single x marks in the expected string.
    in->utils->copyText(g_effectOwn, "into the effect's own memory");
    in->utils->formatText(g_effectOwn + 30, "%s", "likewise");
    // A parameter's name is a buffer the host handed out, with room for 31 characters and the
    // terminator. The 48 characters are cut to "a name far longer than the thir".
    in->utils->copyText(params[kParamSeedPhase]->name,
                        "a name far longer than the thirty-one characters");
    return kErrNone;
  };
  ParamSet params;
  // A recognisable pattern in another field of the same record: it must come back unchanged, so a
  // name copy that spilled into it would show.
  params.Array()[kParamSeedPhase]->flags = 0x5A5A5A5A;
  host_.CommandThrough(writeAround, kNoCommand, {params.Array(), nullptr, {}});
  EXPECT_EQ(std::string(g_effectOwn, sizeof g_effectOwn),
            std::string("into the effect's own memory\0xlikewise\0x", sizeof g_effectOwn));
  const auto copies = host_.CallsOf<minihost::CopyTextCall>();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].into, "");
  EXPECT_EQ(copies[0].result, kErrNone);
  EXPECT_EQ(host_.CallsOf<minihost::FormatTextCall>().at(0).into, "");
  EXPECT_EQ(copies[1].into, "the name of parameter 5");
  EXPECT_EQ(copies[1].result, minihost::kHostErrTextDoesNotFit);
  EXPECT_STREQ(params.Array()[kParamSeedPhase]->name, "a name far longer than the thir");
  EXPECT_EQ(params.Array()[kParamSeedPhase]->flags, 0x5A5A5A5A);
  EXPECT_EQ(CountErrors(host_, "copyText: 48 characters do not fit the name of parameter 5"), 1u);
  // The host still objects: the effect must not change the host's parameter records.
  EXPECT_EQ(CountErrors(host_, "changed the host's record of parameter 5"), 1u);
  EXPECT_EQ(host_.errors().size(), 2u);
  host_.ClearErrors();
}

// Copy and fill, reached through the render command at zero Amount, over padded and bottom-up
// rows on either side.
TEST_F(MiniHostTest, CopyAndFillHonourEachWorldsRowBytes) {
  // The two Original Alpha choices lead the zero Amount render to different host calls: with
  // kClamp the output must equal the input, with kScale it must be all zero.
  constexpr int32_t kClamp = 2, kScale = 3;
  for (const testing::RowLayout& l : testing::kRowLayouts) {
    for (const int32_t originalAlpha : {kClamp, kScale}) {
      SCOPED_TRACE(::testing::Message() << l << (originalAlpha == kScale ? ", fill" : ", copy"));
      PixelBuffer in = l.Input(6, 4), out = l.Output(6, 4);
      // The first two bytes encode the column and row, so no two pixels are alike and a shifted or
      // flipped copy is noticed. Pixel (5, 3), for example, holds 6, 4, 53 and 0x77.
      in.Fill([](int32_t x, int32_t y) {
        return std::array<uint8_t, 4>{static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1),
                                      static_cast<uint8_t>(10 * x + y), 0x77};
      });
      // 0x11 occurs neither in the input pattern nor in a zero fill, so a pixel the host left
      // unwritten cannot pass for a correct one.
      out.Fill([](int32_t, int32_t) { return std::array<uint8_t, 4>{0x11, 0x11, 0x11, 0x11}; });
      // Taken before the render, it serves both as the expected copy and as proof that the source
      // was not changed.
      const std::vector<uint8_t> input = in.Pixels();
      ParamSet params;
      params.OriginalAlpha(originalAlpha).CurrentAmount(0.0).Input(in.World());
      PixelWorld world = out.World();
      EXPECT_EQ(
          host_.Command(Entry::MainNew, kHostCommandRenderFrame, {params.Array(), &world, {}}).code,
          kErrNone);
      EXPECT_EQ(out.Pixels(),
                originalAlpha == kScale ? std::vector<uint8_t>(input.size(), 0) : input);
      EXPECT_EQ(in.Pixels(), input);
      EXPECT_TRUE(out.GuardsIntact());
      EXPECT_TRUE(in.GuardsIntact());
    }
  }
}

TEST_F(MiniHostTest, CopyOfASmallerSourceClearsTheRest) {
  // A 3 by 2 source goes into a 5 by 4 output, so 6 pixels have a source and 14 do not.
  PixelBuffer in(3, 2, 4), out(5, 4, 0, true);
  in.Fill([](int32_t x, int32_t y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1), 9, 9};
  });
  out.Fill([](int32_t, int32_t) { return std::array<uint8_t, 4>{0x11, 0x11, 0x11, 0x11}; });
  ParamSet params;
  params.CurrentAmount(0.0).Input(in.World());
  PixelWorld world = out.World();
  host_.Command(Entry::MainNew, kHostCommandRenderFrame, {params.Array(), &world, {}});
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      // Pixel (2, 1) is the last one covered and must hold 3, 2, 9, 9. Pixels (3, 1) and (2, 2)
      // already lie outside and must be zero, not the 0x11 they began with.
      const bool covered = x < 3 && y < 2;
      const uint8_t zero[4] = {0, 0, 0, 0};
      EXPECT_EQ(std::memcmp(out.Pixel(x, y), covered ? in.Pixel(x, y) : zero, 4), 0)
          << x << "," << y;
    }
  EXPECT_TRUE(out.GuardsIntact());
}

struct HandleProbe {
  Handle first, second;
  uint8_t firstByte;
} g_handles;

TEST_F(MiniHostTest, CountsEveryHandleAndEachDisposal) {
  // The last argument is the number of calls let through before the failure: with 1, the first
  // newHandle succeeds and the second gets the injected error.
  host_.Fail(Callback::NewHandle, minihost::kHostErrInjected, 1);
  const auto useHandles =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld*) -> int32_t {
    const HostUtils& utils = *in->utils;
    g_handles.first = utils.newHandle(16);
    g_handles.second = utils.newHandle(16);
    // Read before the disposal below, while the block still exists, to see what a fresh block
    // contains.
    g_handles.firstByte = static_cast<uint8_t*>(*g_handles.first)[0];
    utils.disposeHandle(g_handles.first);
    // The repeated disposal and the foreign handle must each be reported without being counted:
    // one handle made, one disposed, two errors.
    utils.disposeHandle(g_handles.first);
    utils.disposeHandle(reinterpret_cast<Handle>(&g_handles));
    return kErrNone;
  };
  host_.CommandThrough(useHandles, kNoCommand);
  ASSERT_NE(g_handles.first, nullptr);
  EXPECT_EQ(g_handles.second, nullptr) << "the second allocation was made to fail";
  EXPECT_EQ(g_handles.firstByte, 0xCD) << "a new block is not zeroed";
  // Reading through the handle after its disposal works here because the host keeps the pointer it
  // leads to and sets it to null.
  EXPECT_EQ(*g_handles.first, nullptr) << "a disposed handle leads nowhere";
  EXPECT_EQ(host_.handles().made, 1u);
  EXPECT_EQ(host_.handles().disposed, 1u);
  EXPECT_EQ(CountErrors(host_, "a second time"), 1u);
  EXPECT_EQ(CountErrors(host_, "which the host never made"), 1u);
  EXPECT_EQ(host_.errors().size(), 2u);
  host_.ClearErrors();
}

// The two hosts' lives overlap: b is set up between a's setup and setdown, through the other entry
// point. The callbacks a's setdown makes must still reach a, so a ends with nothing live while b
// keeps its one handle and one string table.
TEST(MiniHostRouting, EachHostServesItsOwnCalls) {
  Host a(SPALLOW_MODULE_PATH), b(SPALLOW_MODULE_PATH);
  ASSERT_EQ(a.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrNone);
  ASSERT_EQ(b.Command(Entry::FilterMain, kHostCommandGlobalSetup).code, kErrNone);
  ASSERT_EQ(a.Command(Entry::MainNew, kHostCommandGlobalSetdown).code, kErrNone);
  using Names = std::vector<std::string>;
  EXPECT_EQ(a.CallNames(),
            (Names{"stringTableInit", "newHandle", "stringTableRelease", "disposeHandle"}));
  EXPECT_EQ(b.CallNames(), (Names{"stringTableInit", "newHandle"}));
  EXPECT_EQ(a.handles().live(), 0u);
  EXPECT_EQ(b.handles().live(), 1u);
  EXPECT_EQ(b.liveStringTables(), 1u);
  EXPECT_EQ(a.errors(), Names{});
  EXPECT_EQ(b.errors(), Names{});
}

EffectRef g_otherEffect;

TEST_F(MiniHostTest, RefusesAnotherInstancesEffectRef) {
  Host other(SPALLOW_MODULE_PATH);
  g_otherEffect = other.effectRef();
  const auto copyForOther =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld* output) -> int32_t {
    return in->utils->copyWorld(g_otherEffect, output, output, nullptr, nullptr);
  };
  EXPECT_EQ(host_.CommandThrough(copyForOther, kNoCommand).code, minihost::kHostErrRefused);
  EXPECT_EQ(CountErrors(host_, "copyWorld with effectRef"), 1u);
  host_.ClearErrors();
}

// Stand-ins that write what the command may not: the host must say so.
TEST_F(MiniHostTest, ChecksWhatEachCommandMayWrite) {
  struct Case {
    uint32_t command;
    EffectEntryFn effect;
    const char* expected;
  };
  // Each row makes one forbidden change and returns success, so the error can only come from the
  // host comparing its records after the command.
  const Case kCases[] = {
      {kHostCommandAbout,
       +[](uint32_t, HostInput*, HostOutput* out, ParamRecord**, PixelWorld*) -> int32_t {
         out->version = 5;
         return kErrNone;
       },
       "changed HostOutput version, which this command may not write"},
      {kHostCommandGlobalSetup,
       +[](uint32_t, HostInput*, HostOutput* out, ParamRecord**, PixelWorld*) -> int32_t {
         out->outFlags &= ~0x1u;
         return kErrNone;
       },
       "cleared HostOutput outFlags bits 0x1"},
      {kHostCommandRenderFrame,
       +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld*) -> int32_t {
         // Flipping a bit changes the byte whatever it held before. Assigning a fixed value could
         // match the old one and leave nothing to detect.
         in->reserved3[0] ^= 1;
         return kErrNone;
       },
       "changed HostInput bytes the effect does not own"},
      {kHostCommandGlobalSetdown,
       +[](uint32_t, HostInput*, HostOutput*, ParamRecord** params, PixelWorld*) -> int32_t {
         params[kParamAmount]->value.bytes[7] ^= 1;
         return kErrNone;
       },
       "changed the host's record of parameter 2"},
      {kHostCommandAbout,
       +[](uint32_t, HostInput*, HostOutput*, ParamRecord**, PixelWorld* output) -> int32_t {
         output->width = 1;
         return kErrNone;
       },
       "changed the output world's record"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    CommandSetup setup;
    setup.prepare = [](HostInput&, HostOutput& out) { out.outFlags = 0x1; };
    host_.CommandThrough(c.effect, c.command, setup);
    // Exactly one error for one change: the host must neither miss it nor blame a second record.
    EXPECT_EQ(host_.errors().size(), 1u);
    EXPECT_EQ(CountErrors(host_, c.expected), 1u) << ::testing::PrintToString(host_.errors());
    host_.ClearErrors();
  }
}

struct SuiteProbe {
  const void* paramUtils;
  const void* wrongVersion;
  const void* failed;
  const SuiteRegistry* registry;
} g_suites;

TEST_F(MiniHostTest, SuiteRegistryOffersParamUtils) {
  ASSERT_EQ(host_.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrNone);
  ASSERT_EQ(host_.Command(Entry::MainNew, kHostCommandParamsSetup).code, kErrNone);
  host_.ClearCalls();
  // Two acquisitions go through before the failure. The refused request for version 2 is one of
  // them, so the third request is the one that gets 31.
  host_.Fail(Callback::SuiteAcquire, 31, 2);
  const auto useSuites =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord** params, PixelWorld*) -> int32_t {
    constexpr char kName[] = "PF Param Utils Suite";
    in->suites->acquire(kName, 3, &g_suites.paramUtils);
    if (g_suites.paramUtils != nullptr)
      static_cast<const ParamUtilsSuite*>(g_suites.paramUtils)
          ->updateParamUi(in->effectRef, kParamSeedPhase, params[kParamSeedPhase]);
    in->suites->acquire(kName, 2, &g_suites.wrongVersion);
    // Starts as something other than null, so that finding null afterwards proves the failed
    // acquisition wrote it.
    g_suites.failed = &g_suites;
    in->suites->acquire(kName, 3, &g_suites.failed);
    in->suites->release(kName, 3);
    in->suites->release(kName, 3);  // as after a failed acquisition
    return kErrNone;
  };
  // Starting from the host's own records gives the parameter the id and type it was declared with,
  // which an update must match; only the angle is then changed.
  ParamSet params(host_.ParamRecords());
  params.SeedPhase(0x12345);
  host_.CommandThrough(useSuites, kNoCommand, {params.Array(), nullptr, {}});
  EXPECT_NE(g_suites.paramUtils, nullptr);
  EXPECT_EQ(g_suites.wrongVersion, nullptr);
  EXPECT_EQ(g_suites.failed, nullptr);
  const auto acquired = host_.CallsOf<minihost::SuiteAcquireCall>();
  ASSERT_EQ(acquired.size(), 3u);
  EXPECT_EQ(acquired[1].result, minihost::kHostErrRefused);
  EXPECT_EQ(acquired[2].result, 31);
  const auto update = host_.CallsOf<minihost::UpdateParamUiCall>().at(0);
  EXPECT_EQ(update.index, kParamSeedPhase);
  EXPECT_EQ(update.record.value.angle.value, 0x12345);
  // The declared list leaves out the input layer, so a parameter sits one place below its index:
  // parameter 5 is element 4.
  EXPECT_EQ(host_.declaredParams().at(kParamSeedPhase - 1).value.angle.value, 0x12345);
  // Version 3 was acquired once with success and once without, then released twice, and the
  // balance comes out even. The refused version 2 has no part in it.
  EXPECT_EQ(host_.suiteBalance("PF Param Utils Suite", 3), 0);

  Host without(SPALLOW_MODULE_PATH, {minihost::kMessageCapacity, false});
  without.CommandThrough(
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld*) -> int32_t {
        g_suites.registry = in->suites;
        return kErrNone;
      },
      kNoCommand);
  EXPECT_EQ(g_suites.registry, nullptr);
}

// A definition as a stand-in effect declares it: a valid popup unless a case changes it.
ParamRecord Popup(int32_t id, const char* choices) {
  // Zeroing the whole record matters to the tests that compare bytes beyond the fields set here.
  ParamRecord record{};
  record.id = id;
  record.type = kParamTypePopup;
  std::strcpy(record.name, "Choose");
  // The choice count is fixed at 2 and the default is the first, so the text must hold two names
  // parted by a bar, as in "One|Two". Only the pointer is stored: the text must outlive the use of
  // the record.
  record.value.popup = {1, 2, 1, choices};
  return record;
}

char g_choices[16], g_label[16];

// The host keeps its own copy of a definition's fields and texts: the effect reuses both.
TEST_F(MiniHostTest, KeepsACopyOfEachDefinition) {
  const auto declare =
      +[](uint32_t, HostInput* in, HostOutput* out, ParamRecord**, PixelWorld*) -> int32_t {
    std::strcpy(g_choices, "One|Two");
    ParamRecord record = Popup(1, g_choices);
    record.value.bytes[40] = 0x77;  // beyond a popup's fields
    record.name[20] = 'x';          // beyond the name's end
    in->addParam(in->effectRef, -1, &record);
    // Overwrites the text just declared. A host that had kept the pointer would now read
    // "Gone|Gone" as the choices.
    std::strcpy(g_choices, "Gone|Gone");
    record = ParamRecord{};
    record.id = 2;
    record.type = kParamTypeCheckbox;
    std::strcpy(g_label, "Box");
    record.value.checkbox.label = g_label;
    in->addParam(in->effectRef, -1, &record);
    std::strcpy(g_label, "Gone");
    // Two added parameters and the input layer make 3; another count would be reported as an error
    // after the command.
    out->paramCount = 3;
    return kErrNone;
  };
  host_.CommandThrough(declare, kHostCommandParamsSetup);
  const std::vector<ParamRecord>& kept = host_.declaredParams();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_STREQ(kept[0].value.popup.choiceNames, "One|Two");
  // The stray bytes set beyond the popup's fields and beyond the name's end come back as zero:
  // what is kept is the definition's meaningful content, not an image of the record.
  EXPECT_EQ(kept[0].value.bytes[40], 0);
  EXPECT_EQ(kept[0].name[20], 0);
  EXPECT_STREQ(kept[1].value.checkbox.label, "Box");
  // This array does include the input layer, at 0, so the first declared parameter is at 1. Places
  // beyond the declared ones keep type 0.
  const std::array<ParamRecord, kParamCount> records = host_.ParamRecords();
  // Comparing raw bytes includes the text pointers, so both records must lead to the same kept
  // text.
  EXPECT_EQ(std::memcmp(&records[1], &kept[0], sizeof(ParamRecord)), 0);
  EXPECT_EQ(std::memcmp(&records[2], &kept[1], sizeof(ParamRecord)), 0);
  EXPECT_EQ(records[3].type, 0);

  // A new parameter setup starts the declaration afresh.
  host_.CommandThrough(declare, kHostCommandParamsSetup);
  EXPECT_EQ(host_.declaredParams().size(), 2u);
}

struct DefinitionDefect {
  const char* what;
  int declaredFirst;  // valid popups declared before the one under test
  // Passed straight to addParam; -1 asks for the definition to be appended.
  int32_t index;
  std::function<void(ParamRecord&)> spoil;
  const char* expected;
};
const DefinitionDefect* g_defect;

TEST_F(MiniHostTest, RefusesDefinitionsItCannotShow) {
  // Builds a spoiler that turns the popup into a slider with both minimums at 1. The inner lambda
  // copies the three numbers, because it runs long after this call has returned.
  const auto slider = [](int32_t validMax, int32_t sliderMax, int32_t defaultValue) {
    return [=](ParamRecord& r) {
      r.type = kParamTypeSlider;
      r.value.slider = ParamSliderValue{};
      r.value.slider.validMin = r.value.slider.sliderMin = 1;
      r.value.slider.validMax = validMax;
      r.value.slider.sliderMax = sliderMax;
      r.value.slider.defaultValue = defaultValue;
    };
  };
  // The limit of 10 includes the input layer: after nine popups the places 0 to 9 are taken, and
  // id 10 is one too many. In the slider rows, 88 exceeds the valid maximum of 30, and then a
  // default of 89 exceeds a valid maximum of 88.
  const DefinitionDefect kDefects[] = {
      {"an index", 0, 1, [](ParamRecord&) {}, "addParam at index 1; this host only appends (-1)"},
      {"another id", 0, -1, [](ParamRecord& r) { r.id = 2; }, "addParam with id 2 as parameter 1"},
      {"one too many", 9, -1, [](ParamRecord& r) { r.id = 10; },
       "addParam of a parameter beyond the 10 this host holds"},
      {"unknown type", 0, -1, [](ParamRecord& r) { r.type = 99; },
       "addParam of parameter 1: type 99, which this host does not know"},
      {"choice count", 0, -1, [](ParamRecord& r) { r.value.popup.choiceCount = 3; },
       "choice count 3, but 2 choices in \"One|Two\""},
      {"default choice", 0, -1, [](ParamRecord& r) { r.value.popup.defaultChoice = 0; },
       "default choice 0 is not one of them"},
      {"no choices", 0, -1, [](ParamRecord& r) { r.value.popup.choiceNames = nullptr; },
       "a popup without choices"},
      {"no label", 0, -1,
       [](ParamRecord& r) {
         r.type = kParamTypeCheckbox;
         r.value.checkbox = ParamCheckboxValue{};
       },
       "a checkbox without a label"},
      {"slider past the valid range", 0, -1, slider(30, 88, 1),
       "its slider range 1 to 88 does not lie in order within its valid range 1 to 30"},
      {"default outside", 0, -1, slider(88, 30, 89), "its default 89 is outside its valid range"},
      {"unterminated name", 0, -1, [](ParamRecord& r) { std::memset(r.name, 'n', 32); },
       "addParam: the name of parameter 1 runs past its 32 bytes"},
  };
  for (const DefinitionDefect& d : kDefects) {
    SCOPED_TRACE(d.what);
    // A fresh host for each row, so that neither kept definitions nor errors carry over and the
    // ids start again at 1.
    Host host(SPALLOW_MODULE_PATH);
    g_defect = &d;
    const auto declare =
        +[](uint32_t, HostInput* in, HostOutput*, ParamRecord**, PixelWorld*) -> int32_t {
      for (int32_t id = 1; id <= g_defect->declaredFirst; ++id) {
        const ParamRecord valid = Popup(id, "One|Two");
        in->addParam(in->effectRef, -1, &valid);
      }
      ParamRecord record = Popup(g_defect->declaredFirst + 1, "One|Two");
      g_defect->spoil(record);
      // The result of addParam becomes the command's code, which lets the test see the refusal
      // from outside.
      return in->addParam(in->effectRef, g_defect->index, &record);
    };
    EXPECT_EQ(host.CommandThrough(declare, kHostCommandParamsSetup).code,
              minihost::kHostErrRefused);
    // The refused definition must not be kept, while the valid ones declared before it stay.
    EXPECT_EQ(host.declaredParams().size(), static_cast<size_t>(d.declaredFirst));
    EXPECT_EQ(CountErrors(host, d.expected), 1u) << ::testing::PrintToString(host.errors());
    EXPECT_EQ(host.errors().size(), 1u);
  }
}

// updateParamUi replaces a kept definition by one of the same id and type, and refuses others.
TEST_F(MiniHostTest, UpdatesOnlyADeclaredDefinitionOfTheSameKind) {
  ASSERT_EQ(host_.Command(Entry::MainNew, kHostCommandGlobalSetup).code, kErrNone);
  ASSERT_EQ(host_.Command(Entry::MainNew, kHostCommandParamsSetup).code, kErrNone);
  const auto update =
      +[](uint32_t, HostInput* in, HostOutput*, ParamRecord** params, PixelWorld*) -> int32_t {
    const void* suite = nullptr;
    in->suites->acquire("PF Param Utils Suite", 3, &suite);
    const UpdateParamUiFn updateParamUi = static_cast<const ParamUtilsSuite*>(suite)->updateParamUi;
    // Works on a copy, since writing to the record in params would itself be reported as a change
    // to the host's records.
    ParamRecord angle = *params[kParamSeedPhase];
    std::strcpy(angle.name, "Renamed");
    angle.uiFlags = 0x20;
    updateParamUi(in->effectRef, kParamSeedPhase, &angle);
    // The angle keeps id 5 and type 3, but parameter 8 was declared with id 8 and type 1. The
    // refusal leaves parameter 8 as declared.
    updateParamUi(in->effectRef, kParamCycleRevolutions, &angle);  // another id and type
    // Index 0 is the input layer, which effects do not declare through addParam.
    updateParamUi(in->effectRef, 0, params[0]);
    ParamRecord beyond = *params[kParamAnimationGroupEnd];
    // Makes the id agree with index 10, so the missing declaration is the only ground left for
    // refusing it.
    beyond.id = 10;
    updateParamUi(in->effectRef, 10, &beyond);
    in->suites->release("PF Param Utils Suite", 3);
    return kErrNone;
  };
  host_.CommandThrough(update, kHostCommandRefreshInterface);
  const auto results = host_.CallsOf<minihost::UpdateParamUiCall>();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].result, kErrNone);
  for (size_t i = 1; i < results.size(); ++i)
    EXPECT_EQ(results[i].result, minihost::kHostErrRefused);
  EXPECT_EQ(CountErrors(host_,
                        "updateParamUi of parameter 8 with id 5 and type 3, declared with 8 "
                        "and 1"),
            1u);
  EXPECT_EQ(CountErrors(host_, "updateParamUi of parameter 0 which was never declared"), 1u);
  EXPECT_EQ(CountErrors(host_, "updateParamUi of parameter 10 which was never declared"), 1u);
  EXPECT_EQ(host_.errors().size(), 3u);
  host_.ClearErrors();
  const ParamRecord& kept = host_.declaredParams().at(kParamSeedPhase - 1);
  EXPECT_STREQ(kept.name, "Renamed");
  EXPECT_EQ(kept.uiFlags, 0x20u);
  // The update must reach the records handed to later commands as well as the declared list.
  EXPECT_STREQ(host_.ParamRecords()[kParamSeedPhase].name, "Renamed");
}

TEST_F(MiniHostTest, ChecksTheParamCountAfterSetup) {
  const auto miscount =
      +[](uint32_t, HostInput* in, HostOutput* out, ParamRecord**, PixelWorld*) -> int32_t {
    const ParamRecord valid = Popup(1, "One|Two");
    in->addParam(in->effectRef, -1, &valid);
    // One parameter and the input layer make 2, so 5 is a mismatch. The command itself succeeds;
    // the count is compared once it has returned.
    out->paramCount = 5;
    return kErrNone;
  };
  host_.CommandThrough(miscount, kHostCommandParamsSetup);
  EXPECT_EQ(host_.errors(), std::vector<std::string>{
                                "during command 4: paramCount 5 after 1 parameters and the input "
                                "layer"});
  host_.ClearErrors();
}

int32_t g_registered[2];

TEST_F(MiniHostTest, RegistrationCallbackRecordsAndRefuses) {
  // One registration is let through and the second is refused with 5.
  host_.Fail(Callback::Registration, 5, 1);
  const auto registrar = +[](void* hostRef, PluginDataCallback callback) {
    // The two calls differ in match name, entry point name and last argument, so the records can
    // be told apart and checked for order.
    g_registered[0] =
        callback(hostRef, "$$$/a=A", "First", "$$$/c=C", "entryOne", 0x65464B54, 13, 18, 0);
    g_registered[1] =
        callback(hostRef, "$$$/a=A", "Second", "$$$/c=C", "entryTwo", 0x65464B54, 13, 18, 7);
    // Handing back the second result shows that RegisterThrough returns what the registration
    // function returned.
    return g_registered[1];
  };
  EXPECT_EQ(host_.RegisterThrough(registrar), 5);
  EXPECT_EQ(g_registered[0], kErrNone);
  const auto calls = host_.CallsOf<minihost::RegistrationCall>();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].matchName, "First");
  EXPECT_EQ(calls[0].entryPointName, "entryOne");
  EXPECT_EQ(calls[1].matchName, "Second");
  // The refused call is recorded too, with its arguments as given and the refusal as its result.
  EXPECT_EQ(calls[1].reserved, 7u);
  EXPECT_EQ(calls[1].result, 5);
  EXPECT_EQ(calls[0].kind, 0x65464B54u);
  // The host reference passed to the registration function is the host itself, and it must come
  // back through the callback unchanged.
  EXPECT_EQ(calls[0].hostRef, &host_);
}

}  // namespace
}  // namespace spallow
