/*
 * Walks an exported string table and returns words for the first thing out of order, or an empty
 * text. The order of the checks matters: the header pointer, count and entries pointer are settled
 * before the count is used to find the terminator, and the terminator before the entries ahead of
 * it. Each key is taken apart from the left by helpers that share one view and shorten it as they
 * go.
 */
#include "minihost/string_table_check.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace spallow::minihost {
namespace {

bool TakePrefix(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

// A key segment and its "/": at least one character, none of them "/" or "=".
bool TakeSegment(std::string_view& rest) {
  // In "a=b/c" the "=" comes first and fails the segment, so slashes in the default text never
  // count as part of the key.
  const size_t end = rest.find_first_of("/=");
  if (end == 0 || end == std::string_view::npos || rest[end] != '/') return false;
  rest.remove_prefix(end + 1);
  return true;
}

std::string CheckKey(const char* keyed, int64_t index) {
  std::string_view rest(keyed);
  // The size test must precede rest[4], which needs five characters.
  const bool shaped = TakePrefix(rest, "$$$/") && TakeSegment(rest) && TakeSegment(rest) &&
                      TakePrefix(rest, "LStr/") && rest.size() >= 5 && rest[4] == '=' &&
                      rest.substr(0, 4).find_first_not_of("0123456789") == std::string_view::npos;
  if (!shaped) return "its key does not read $$$/<namespace>/<table>/LStr/<4 digits>=";
  char expected[24];
  // Index 12 gives "0012"; the largest accepted table ends its keys at 9999, still four digits.
  std::snprintf(expected, sizeof expected, "%04lld", static_cast<long long>(index));
  const std::string_view digits = rest.substr(0, 4);
  if (digits != expected) return "its key's index " + std::string(digits) + " is not its position";
  return {};
}

}  // namespace

std::string CheckStringTable(const StringTableHeader* header) {
  if (header == nullptr) return "the string table reference is null";
  if (header->tableName == nullptr || header->tableName[0] == '\0')
    return "the string table has no name";
  const std::string table = std::string("string table ") + header->tableName + ": ";
  const int64_t count = header->entryCount;
  if (count < 1 || count > kMaxStringTableEntries)
    return table + "entry count " + std::to_string(count) + " is outside 1 to " +
           std::to_string(kMaxStringTableEntries);
  if (header->entries == nullptr) return table + "no entries";
  if (header->zero != 0) return table + "the header's zero word is not zero";
  // A count of 3 means keyed entries 0 and 1 and the terminator at 2; a count of 1 is a terminator
  // alone and passes.
  const StringTableEntry& last = header->entries[count - 1];
  if (last.keyedString != nullptr || last.word1 != -1 || last.word2 != -1 || last.word3 != 0)
    return table + "entry " + std::to_string(count - 1) +
           ", the last one counted, is not the terminator {null, -1, -1, 0}";
  for (int64_t i = 0; i + 1 < count; ++i) {
    const StringTableEntry& entry = header->entries[i];
    const std::string where = table + "entry " + std::to_string(i) + " ";
    if (entry.keyedString == nullptr) return where + "has no string before the terminator";
    if (entry.word1 != 0 || entry.word2 != 0 || entry.word3 != 0)
      return where + "has non-zero words";
    const std::string defect = CheckKey(entry.keyedString, i);
    if (!defect.empty()) return where + "\"" + entry.keyedString + "\": " + defect;
  }
  return {};
}

const char* DefaultText(const char* keyedString) {
  // Points into the given string, without a copy; with no "=" it points at the closing null, an
  // empty text.
  const char* equals = std::strchr(keyedString, '=');
  return equals != nullptr ? equals + 1 : keyedString + std::strlen(keyedString);
}

}  // namespace spallow::minihost
