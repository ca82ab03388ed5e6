// Parameter setup through both entry points: every byte of every record addParam receives, the
// first failing addParam, and names longer than the field.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "tests/host_test.h"

namespace spallow {
namespace {

using minihost::AddParamCall;
using minihost::Entry;
using minihost::StringTableGetCall;
using Names = std::vector<std::string>;
using namespace std::string_literals;

// One field of an expected record. Every byte that no field names is zero.
struct Field {
  enum Kind { kI32, kI16, kF32, kName, kStringPointer };
  size_t offset;
  Kind kind;
  double number = 0;  // kI32, kI16, kF32; kStringPointer: the string's index
  std::string text;   // kName: the name field's bytes up to its last non-zero one
};

Field I32(size_t offset, int32_t v) {
  return {offset, Field::kI32, double(v), {}};
}
Field I16(size_t offset, int16_t v) {
  return {offset, Field::kI16, double(v), {}};
}
Field F32(size_t offset, float v) {
  return {offset, Field::kF32, double(v), {}};
}
Field Name(std::string bytes) {
  return {0x10, Field::kName, 0, std::move(bytes)};
}
Field Text(size_t offset, int32_t stringIndex) {
  return {offset, Field::kStringPointer, double(stringIndex), {}};
}

Field Id(int32_t id) {
  return I32(0x00, id);
}
Field Type(int32_t type) {
  return I32(0x0C, type);
}
Field Flags(int32_t flags) {
  return I32(0x30, flags);
}

using Record = std::vector<Field>;

Record operator+(Record a, const Record& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What each Amount slider leaves in the record for the parameters that do not clear it.
const Record kFloatAmountLeft = {F32(0x6C, 10000.0f), F32(0x74, 100.0f), I16(0x7C, 1),
                                 I16(0x7E, 1)};
const Record kFixedAmountLeft = {I32(0x80, 6553600), I32(0x88, 65536), I16(0x90, 1), I16(0x92, 1)};

// The records as addParam receives them, parameter 1 first. The value fields of one type
// overlap another's, so a parameter carries what the parameters before it set and it does not
// overwrite: "Overflow" over "Original Alpha" keeps "Alpha" after its zero, the angle and the
// group start keep the Overflow list's pointer, the group end keeps the whole slider.
std::vector<Record> Expected(bool legacy) {
  const Record& amountLeft = legacy ? kFixedAmountLeft : kFloatAmountLeft;
  const Record amount =
      legacy
          ? Record{Id(2),        Type(2),     Name("Amount"), I32(0x80, 6553600), I32(0x88, 65536),
                   I16(0x90, 1), I16(0x92, 1)}
          : Record{
                Id(2),        Type(10),    Name("Amount"), F32(0x6C, 10000.0f), F32(0x74, 100.0f),
                I16(0x7C, 1), I16(0x7E, 1)};
  const Record cycleSlider = {
      I32(0x38, 1),  I32(0x7C, 1), I32(0x80, 88), I32(0x84, 1),
      I32(0x88, 30), I32(0x8C, 1), Flags(64),     Name("Cycle (in Revolutions)")};
  return {
      {Id(1), Type(7), Name("Noise"), Flags(64), I32(0x38, 1), I16(0x3C, 5), I16(0x3E, 1),
       Text(0x40, 2)},
      amount,
      Record{Id(3), Type(7), Name("Original Alpha"), I32(0x38, 2), I16(0x3C, 4), I16(0x3E, 2),
             Text(0x40, 5)} +
          amountLeft,
      Record{Id(4), Type(7), Name("Overflow\0Alpha"s), I32(0x38, 2), I16(0x3C, 3), I16(0x3E, 2),
             Text(0x40, 7)} +
          amountLeft,
      Record{Id(5), Type(3), Name("Contextual Control"), Text(0x40, 7)} + amountLeft,
      Record{Id(6), Type(13), Name("Noise Options (Animation)"), Flags(32), Text(0x40, 7)} +
          amountLeft,
      {Id(7), Type(4), Name(" "), Flags(64), Text(0x40, 11)},
      Record{Id(8), Type(1)} + cycleSlider,
      Record{Id(9), Type(14)} + cycleSlider,
  };
}

// The bytes of an expected record; string pointers are the texts the service returned.
std::vector<uint8_t> BytesOf(const Record& fields, const std::map<int32_t, const char*>& texts) {
  std::vector<uint8_t> bytes(sizeof(ParamRecord), 0);
  for (const Field& f : fields) {
    uint8_t* at = bytes.data() + f.offset;
    if (f.kind == Field::kI32) {
      const auto v = static_cast<int32_t>(f.number);
      std::memcpy(at, &v, sizeof v);
    } else if (f.kind == Field::kI16) {
      const auto v = static_cast<int16_t>(f.number);
      std::memcpy(at, &v, sizeof v);
    } else if (f.kind == Field::kF32) {
      const auto v = static_cast<float>(f.number);
      std::memcpy(at, &v, sizeof v);
    } else if (f.kind == Field::kName) {
      std::memcpy(at, f.text.data(), f.text.size());
    } else {
      const char* text = texts.at(static_cast<int32_t>(f.number));
      std::memcpy(at, &text, sizeof text);
    }
  }
  return bytes;
}

// The bytes that differ, each as "offset: actual (expected)"; the name field can be left out.
std::string Differences(const std::vector<uint8_t>& expected, const ParamRecord& record,
                        bool withName = true) {
  std::string found;
  const auto* actual = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < expected.size(); ++i) {
    const bool inName = i >= offsetof(ParamRecord, name) && i < offsetof(ParamRecord, flags);
    if (actual[i] == expected[i] || (inName && !withName)) continue;
    char line[48];
    std::snprintf(line, sizeof line, " 0x%02zX: %u (expected %u)", i, actual[i], expected[i]);
    found += line;
  }
  return found;
}

std::map<int32_t, const char*> FetchedTexts(const minihost::Host& host) {
  std::map<int32_t, const char*> texts;
  for (const StringTableGetCall& get : host.CallsOf<StringTableGetCall>())
    texts.emplace(get.index, get.returned);
  return texts;
}

class ParamSetupTest : public testing::EntryPointTest {};

TEST_P(ParamSetupTest, DeclaresEveryFieldOfEveryParameter) {
  SetUpGlobals();
  ASSERT_EQ(Command(kHostCommandParamsSetup).code, kErrNone);
  EXPECT_EQ(host_.output().paramCount, 10);

  const std::vector<AddParamCall> added = host_.CallsOf<AddParamCall>();
  const std::vector<Record> expected = Expected(Legacy());
  ASSERT_EQ(added.size(), expected.size());
  const std::map<int32_t, const char*> texts = FetchedTexts(host_);
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "parameter " << i + 1);
    EXPECT_EQ(added[i].index, -1);
    EXPECT_EQ(added[i].effect, host_.effectRef());
    EXPECT_EQ(Differences(BytesOf(expected[i], texts), added[i].record), "");
  }

  // The name is fetched and copied before the list or label; string 3 once, in either variant.
  const Names get = {"stringTableGet"}, copy = {"copyText"}, add = {"addParam"};
  const auto withList = [&] {
    Names n = get;
    for (const Names& part : {copy, get, add}) n.insert(n.end(), part.begin(), part.end());
    return n;
  }();
  const auto nameOnly = [&] {
    Names n = get;
    for (const Names& part : {copy, add}) n.insert(n.end(), part.begin(), part.end());
    return n;
  }();
  Names calls;
  for (const Names& part :
       {withList, nameOnly, withList, withList, nameOnly, nameOnly, withList, nameOnly, add})
    calls.insert(calls.end(), part.begin(), part.end());
  EXPECT_EQ(host_.CallNames(), calls);
  std::vector<int32_t> indices;
  for (const StringTableGetCall& g : host_.CallsOf<StringTableGetCall>())
    indices.push_back(g.index);
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (const auto& c : host_.CallsOf<minihost::CopyTextCall>())
    EXPECT_EQ(c.into, "") << "names are copied into the effect's own record";
}

TEST_P(ParamSetupTest, StopsAtTheFirstFailingAddParam) {
  for (int failing = 0; failing < 9; ++failing) {
    SCOPED_TRACE(::testing::Message() << "addParam " << failing + 1 << " fails");
    minihost::Host host(SPALLOW_MODULE_PATH);
    ASSERT_EQ(host.Command(GetParam(), kHostCommandGlobalSetup).code, kErrNone);
    const int32_t code = -100 - failing;
    host.Fail(minihost::Callback::AddParam, code, failing);
    minihost::CommandSetup setup;
    setup.prepare = [](HostInput&, HostOutput& out) { out.paramCount = 77; };
    EXPECT_EQ(host.Command(GetParam(), kHostCommandParamsSetup, setup).code, code);
    EXPECT_EQ(host.CallsOf<AddParamCall>().size(), static_cast<size_t>(failing + 1));
    EXPECT_EQ(host.CallNames().back(), "addParam");
    EXPECT_EQ(host.output().paramCount, 77);
    EXPECT_EQ(host.Message(), "");
    EXPECT_EQ(host.declaredParams().size(), static_cast<size_t>(failing));
    EXPECT_EQ(host.errors(), Names{});
  }
}

// A translation may be longer than the 31 characters the field holds: it is cut before the
// character that crosses the limit, and nothing past the field is written.
struct LongName {
  int32_t param;
  int32_t string;
  std::string served;
  std::string kept;
};

const LongName kLongNames[] = {
    {1, 1, std::string(40, 'n'), std::string(31, 'n')},
    {2, 3, std::string(31, 'a'), std::string(31, 'a')},                   // fits exactly
    {3, 4, std::string(30, 'o') + "\xC3\xA9", std::string(30, 'o')},      // é crosses
    {4, 6, std::string(29, 'v') + "\xE2\x82\xAC", std::string(29, 'v')},  // € crosses
    {5, 8, std::string(28, 'c') + "\xF0\x9F\x98\x80", std::string(28, 'c')},
    {6, 9, std::string(29, 'g') + "\xC3\xA9" + "tail", std::string(29, 'g') + "\xC3\xA9"},
    // Not UTF-8: cut at the limit after at most three bytes that look like continuations.
    {7, 10, std::string(40, '\xA0'), std::string(31, '\xA0')},
    {8, 12, std::string(40, '\xE9'), std::string(31, '\xE9')},
};

TEST_P(ParamSetupTest, CutsANameThatDoesNotFitTheField) {
  for (const LongName& n : kLongNames) host_.ServeString(n.string, n.served);
  SetUpGlobals();
  ASSERT_EQ(Command(kHostCommandParamsSetup).code, kErrNone);
  const std::vector<AddParamCall> added = host_.CallsOf<AddParamCall>();
  const std::vector<Record> expected = Expected(Legacy());
  ASSERT_EQ(added.size(), 9u);
  const std::map<int32_t, const char*> texts = FetchedTexts(host_);
  for (const LongName& n : kLongNames) {
    SCOPED_TRACE(::testing::Message() << "parameter " << n.param);
    const auto i = static_cast<size_t>(n.param - 1);
    EXPECT_EQ(std::string(added[i].record.name), n.kept);
    EXPECT_EQ(Differences(BytesOf(expected[i], texts), added[i].record, false), "");
    EXPECT_EQ(std::string(host_.declaredParams().at(i).name), n.kept);
  }
  // Parameter 9 sets no name and carries the cut one of parameter 8.
  EXPECT_EQ(std::string(added[8].record.name), std::string(31, '\xE9'));
}

INSTANTIATE_TEST_SUITE_P(BothEntryPoints, ParamSetupTest,
                         ::testing::Values(Entry::MainNew, Entry::FilterMain), testing::EntryName);

}  // namespace
}  // namespace spallow
