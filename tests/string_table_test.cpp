// The exported string table as the host reads it: through the module's exported data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "controls/controls.h"
#include "host/host_records.h"
#include "minihost/module.h"
#include "minihost/string_table_check.h"
#include "strings/string_index.h"

namespace spallow {
namespace {

// Checks the module's exported string table from three sides: its layout and exact text, its
// agreement with the declaration table, and the memory protection it has once loaded. The expected
// strings are written out here in index order, key included, so a changed key, separator or
// trailing space fails as surely as a changed word. The tests share no state and can run in any
// order.
const char* const kKeyedStrings[] = {
    "$$$/KX/Spallow/LStr/0000=Spallow, v%ld.%ld#{cr}#{cr}Copyright #{copy} {{*CopyYear*}} the "
    "Spallow authors.#{cr}#{cr}Introduce noise to the alpha channel of a layer.#{cr}",
    "$$$/KX/Spallow/LStr/0001=Noise",
    "$$$/KX/Spallow/LStr/0002=Uniform Random|Squared Random|(-|Uniform Animation|Squared Animation",
    "$$$/KX/Spallow/LStr/0003=Amount",
    "$$$/KX/Spallow/LStr/0004=Original Alpha",
    "$$$/KX/Spallow/LStr/0005=Add|Clamp|Scale|Edges",
    "$$$/KX/Spallow/LStr/0006=Overflow",
    "$$$/KX/Spallow/LStr/0007=Clip|Wrap Back|Wrap",
    "$$$/KX/Spallow/LStr/0008=Contextual Control",
    "$$$/KX/Spallow/LStr/0009=Noise Options (Animation)",
    "$$$/KX/Spallow/LStr/0010= ",
    "$$$/KX/Spallow/LStr/0011=Cycle Noise",
    "$$$/KX/Spallow/LStr/0012=Cycle (in Revolutions)",
    "$$$/KX/Spallow/LStr/0013=Failed to acquire suite.",
    "$$$/KX/Spallow/LStr/0014=Random Seed",
    "$$$/KX/Spallow/LStr/0015=Noise Phase",
    "$$$/KX/Spallow/LStr/0016=Failed to release suite.",
};

// GoogleTest builds a new fixture object for each test, so each one constructs its own Module, and
// the table pointers are read while that Module is alive.
class StringTableTest : public ::testing::Test {
 protected:
  minihost::Module module_{SPALLOW_MODULE_PATH};
};

TEST_F(StringTableTest, HeaderDescribesEighteenEntries) {
  const StringTableHeader* header = module_.stringTableHeader();
  EXPECT_EQ(*module_.stringTableRef(), header);
  EXPECT_STREQ(header->tableName, "TLVK_Spallow");
  EXPECT_EQ(header->entryCount, 18) << "the count includes the terminator";
  // This and the check through the reference compare addresses, not contents: an equal copy of the
  // table elsewhere would fail.
  EXPECT_EQ(header->entries, module_.stringTableEntries());
  EXPECT_EQ(header->zero, 0);
}

TEST_F(StringTableTest, EveryEntryWordForWord) {
  const StringTableEntry* entries = module_.stringTableEntries();
  for (size_t i = 0; i < std::size(kKeyedStrings); ++i) {
    SCOPED_TRACE(::testing::Message() << "entry " << i);
    // A fatal check, so a terminator that comes too early ends the test before the loop can read
    // past the table.
    ASSERT_NE(entries[i].keyedString, nullptr);
    EXPECT_STREQ(entries[i].keyedString, kKeyedStrings[i]);
    EXPECT_EQ(entries[i].word1, 0);
    EXPECT_EQ(entries[i].word2, 0);
    EXPECT_EQ(entries[i].word3, 0);
  }
  // The 17 strings fill entries 0 to 16, so the terminator is entry 17 and brings the header's
  // count to 18.
  const StringTableEntry& terminator = entries[17];
  EXPECT_EQ(terminator.keyedString, nullptr);
  EXPECT_EQ(terminator.word1, -1);
  EXPECT_EQ(terminator.word2, -1);
  EXPECT_EQ(terminator.word3, 0);
  EXPECT_EQ(minihost::CheckStringTable(module_.stringTableHeader()), "");
}

// Every text the declaration table gives with a string index is the exported table's entry at
// that index, so the front ends that read the declaration table show what the host shows.
TEST_F(StringTableTest, DeclarationTableTextsAreTheEntries) {
  const StringTableEntry* entries = module_.stringTableEntries();
  const auto entryText = [&](int32_t index) {
    const std::string keyed = entries[index].keyedString;
    // Cuts at the first equals sign: "$$$/KX/Spallow/LStr/0003=Amount" gives "Amount", and a later
    // equals sign would stay in the text.
    return keyed.substr(keyed.find('=') + 1);
  };
  for (const controls::ControlDecl& c : controls::kControls) {
    for (const controls::TextRef& text :
         {c.name, c.popup.choices, c.angle.staticLabel, c.angle.animatedLabel, c.checkbox.label}) {
      if (text.index == controls::kNoString) continue;
      // Both bounds are fatal because entryText indexes the table unchecked and builds a string
      // from the pointer it finds.
      ASSERT_GE(text.index, 0);
      ASSERT_LT(text.index, kStringCount);
      EXPECT_EQ(entryText(text.index), text.text) << "parameter " << c.index;
    }
  }
}

// The host may write into the table: all three objects must sit in memory that stays writable
// after relocation, not in data made read-only once loaded.
TEST_F(StringTableTest, LivesInWritableMemory) {
  const void* objects[] = {module_.stringTableEntries(), module_.stringTableHeader(),
                           module_.stringTableRef()};
  for (const void* object : objects) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    std::ifstream maps("/proc/self/maps");
    std::string line, permissions;
    bool found = false;
    // Testing found before reading on keeps permissions at the values of the matching line.
    while (!found && std::getline(maps, line)) {
      uintptr_t begin = 0, end = 0;
      std::istringstream fields(line);
      char dash;
      // A line starts like "7f10a000-7f10c000 rw-p": the hex reads stop at the dash, which needs
      // its own char, and the end address is exclusive.
      fields >> std::hex >> begin >> dash >> end >> permissions;
      found = address >= begin && address < end;
    }
    ASSERT_TRUE(found) << "no mapping holds " << object;
    EXPECT_EQ(permissions.substr(0, 2), "rw") << object;
  }
}

}  // namespace
}  // namespace spallow
