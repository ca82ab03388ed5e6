// Names go into a parameter record's fixed 32-byte field through the host's copyText, which
// cannot know how large the destination is: the effect bounds the text before handing it over.
#ifndef SPALLOW_EFFECT_PARAM_NAME_H
#define SPALLOW_EFFECT_PARAM_NAME_H

#include <cstddef>
#include <cstring>

#include "host/host_records.h"

namespace spallow {

inline constexpr size_t kNameFieldBytes = sizeof(ParamRecord::name);

// How many bytes of `text` fit a name field with its terminating zero. A longer text is cut
// before the UTF-8 character that would cross the limit; a text that is not UTF-8 loses at most
// the three bytes a character can continue over.
inline size_t FittingNameLength(const char* text) {
  const size_t length = strnlen(text, kNameFieldBytes);
  if (length < kNameFieldBytes) return length;
  size_t cut = kNameFieldBytes - 1;
  const auto continues = [&](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  if (continues(cut)) cut = kNameFieldBytes - 1;
  return cut;
}

// Copies a localised text into a name field, cut to fit.
inline void CopyName(const HostInput* in, char (&field)[kNameFieldBytes], const char* text) {
  char bounded[kNameFieldBytes];
  const size_t length = FittingNameLength(text);
  std::memcpy(bounded, text, length);
  bounded[length] = '\0';
  in->utils->copyText(field, bounded);
}

}  // namespace spallow

#endif  // SPALLOW_EFFECT_PARAM_NAME_H
