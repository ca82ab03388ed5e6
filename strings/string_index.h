// The indices of the localised string table's texts, for the effect and for the declaration
// table that names each control's texts by them.
#ifndef SPALLOW_STRINGS_STRING_INDEX_H
#define SPALLOW_STRINGS_STRING_INDEX_H

#include <cstdint>

namespace spallow {

// Indices of the keyed strings, by what the effect uses each for.
enum StringIndex : int32_t {
  kStringAbout = 0,
  kStringNoiseName = 1,
  kStringNoiseChoices = 2,
  kStringAmountName = 3,
  kStringOriginalAlphaName = 4,
  kStringOriginalAlphaChoices = 5,
  kStringOverflowName = 6,
  kStringOverflowChoices = 7,
  kStringSeedPhaseName = 8,
  kStringAnimationGroupName = 9,
  kStringCycleNoiseName = 10,
  kStringCycleNoiseLabel = 11,
  kStringCycleRevolutionsName = 12,
  kStringAcquireSuiteFailed = 13,
  kStringRandomSeed = 14,
  kStringNoisePhase = 15,
  kStringReleaseSuiteFailed = 16,
  kStringCount = 17
};

}  // namespace spallow

#endif  // SPALLOW_STRINGS_STRING_INDEX_H
