// What the command line calls each control and each choice; the bindings' keywords and the
// editors' texts are made from the same names.
#ifndef SPALLOW_CONTROLS_NAMES_H
#define SPALLOW_CONTROLS_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controls/controls.h"

namespace spallow::controls {

// The tool's names for a control: "--" and its option or its alias (empty for none); the angle
// also takes its raw value under each name with "-raw".
std::string OptionName(const ControlDecl& control);
std::string AliasName(const ControlDecl& control);
std::string RawName(const std::string& name);
// Every option of render and stream that sets the control; Cycle Noise is turned on by the
// cycle option.
std::vector<std::string> OptionsSetting(const ControlDecl& control);

// A popup's choice names in order, each inside quote, the separator line left out.
std::string ChoiceNames(const ControlDecl& control, std::string_view separator,
                        std::string_view quote = {});
std::string DefaultChoiceName(const ControlDecl& control);

enum class Spellings { Names, NamesAndLabels };
// The popup value of the choice spelled so, in any case; nothing where no choice is.
std::optional<int32_t> ChoiceByName(const ControlDecl& control, std::string_view text,
                                    Spellings spellings = Spellings::Names);

}  // namespace spallow::controls

#endif  // SPALLOW_CONTROLS_NAMES_H
