// The seventeen keyed strings and the terminator. Each text is the key, "=", and the default
// text the host shows where it has no translation; markup tokens and "%ld" stay for the host
// and the about command to expand.
#include "strings/string_table.h"

#define SPALLOW_KEY(digits) "$$$/KX/Spallow/LStr/" digits "="

namespace {

constexpr StringTableEntry Keyed(const char* text) {
  return StringTableEntry{text, 0, 0, 0};
}

}  // namespace

constinit StringTableEntry TLVK_Spallow_G_ztab[spallow::kStringCount + 1] = {
    Keyed(SPALLOW_KEY("0000") "Spallow, v%ld.%ld#{cr}#{cr}"
                              "Copyright #{copy} {{*CopyYear*}} the Spallow authors."
                              "#{cr}#{cr}Introduce noise to the alpha channel of a layer.#{cr}"),
    Keyed(SPALLOW_KEY("0001") "Noise"),
    Keyed(
        SPALLOW_KEY("0002") "Uniform Random|Squared Random|(-|Uniform Animation|Squared Animation"),
    Keyed(SPALLOW_KEY("0003") "Amount"),
    Keyed(SPALLOW_KEY("0004") "Original Alpha"),
    Keyed(SPALLOW_KEY("0005") "Add|Clamp|Scale|Edges"),
    Keyed(SPALLOW_KEY("0006") "Overflow"),
    Keyed(SPALLOW_KEY("0007") "Clip|Wrap Back|Wrap"),
    Keyed(SPALLOW_KEY("0008") "Contextual Control"),
    Keyed(SPALLOW_KEY("0009") "Noise Options (Animation)"),
    Keyed(SPALLOW_KEY("0010") " "),
    Keyed(SPALLOW_KEY("0011") "Cycle Noise"),
    Keyed(SPALLOW_KEY("0012") "Cycle (in Revolutions)"),
    Keyed(SPALLOW_KEY("0013") "Failed to acquire suite."),
    Keyed(SPALLOW_KEY("0014") "Random Seed"),
    Keyed(SPALLOW_KEY("0015") "Noise Phase"),
    Keyed(SPALLOW_KEY("0016") "Failed to release suite."),
    StringTableEntry{nullptr, -1, -1, 0},
};

constinit StringTableHeader TLVK_Spallow_G_zhdr = {"TLVK_Spallow", spallow::kStringCount + 1,
                                                   TLVK_Spallow_G_ztab, 0};

constinit StringTableHeader* TLVK_Spallow_G_zref = &TLVK_Spallow_G_zhdr;
