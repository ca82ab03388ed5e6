// Registration: the two variants reported to the host when it loads the module.
//
// The records are built with an allocator given by the caller, so that a test can make any one
// of the allocations fail; the module builds them with std::allocator.
#ifndef SPALLOW_REGISTRATION_REGISTER_VARIANTS_H
#define SPALLOW_REGISTRATION_REGISTER_VARIANTS_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_records.h"

namespace spallow::registration {

// What the host is told along with every record; its meaning is the host's.
inline constexpr uint32_t kPluginKind = 0x65464B54;  // "eFKT", first character highest
inline constexpr int32_t kThirteen = 13;             // the two integers after the kind
inline constexpr int32_t kEighteen = 18;

struct VariantTexts {
  std::string_view nameKey, matchName, categoryKey, entryPointName;
};

inline constexpr std::string_view kNameKey = "$$$/KX/Effect/Name/Spallow=Spallow";
inline constexpr std::string_view kCategoryKey =
    "$$$/Vantrel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain";

// In the order they are reported; the entry point names are the exported ones.
inline constexpr std::array<VariantTexts, 2> kVariants = {{
    {kNameKey, "TLVK Spallow2", kCategoryKey, "main_new"},
    {kNameKey, "TLVK Spallow", kCategoryKey, "FilterMain"},
}};

// One variant's record; it owns its texts.
template <class Alloc>
struct RegistrationRecord {
  using Text =
      std::basic_string<char, std::char_traits<char>,
                        typename std::allocator_traits<Alloc>::template rebind_alloc<char>>;
  Text nameKey, matchName, categoryKey, entryPointName;
  uint32_t reserved = 0;
};

template <class Alloc>
using RecordList = std::vector<
    RegistrationRecord<Alloc>,
    typename std::allocator_traits<Alloc>::template rebind_alloc<RegistrationRecord<Alloc>>>;

// Appends a record for each variant; throws what the allocator throws.
template <class Alloc>
void BuildRecords(RecordList<Alloc>& records, const Alloc& alloc) {
  using Record = RegistrationRecord<Alloc>;
  using Text = typename Record::Text;
  for (const VariantTexts& v : kVariants) {
    records.push_back(Record{Text(v.nameKey, alloc), Text(v.matchName, alloc),
                             Text(v.categoryKey, alloc), Text(v.entryPointName, alloc), 0});
  }
}

// Builds both records, then reports them in order until the host refuses one. Returns the
// refusal's code, 0 when the host took both, or 4 when the records could not be built, in which
// case nothing is reported. The list and every text are released on every way out.
template <class Alloc>
int32_t RegisterVariants(void* hostRef, PluginDataCallback callback, const Alloc& alloc) noexcept {
  RecordList<Alloc> records(alloc);
  try {
    BuildRecords(records, alloc);
  } catch (...) {
    // Building only allocates: whatever it throws is memory that could not be had.
    return kErrAllocFailed;
  }
  for (const RegistrationRecord<Alloc>& r : records) {
    const int32_t code =
        callback(hostRef, r.nameKey.c_str(), r.matchName.c_str(), r.categoryKey.c_str(),
                 r.entryPointName.c_str(), kPluginKind, kThirteen, kEighteen, r.reserved);
    if (code != kErrNone) return code;
  }
  return kErrNone;
}

}  // namespace spallow::registration

#endif  // SPALLOW_REGISTRATION_REGISTER_VARIANTS_H
