/*
 * Builds option names and looks up popup choices from the control table. An empty option or alias
 * gives an empty name rather than a bare "--", and callers test for that. Popup items with an
 * empty name are separators, skipped in lists and lookups but still counted in the numbering.
 */
#include "controls/names.h"

#include "base/text.h"

namespace spallow::controls {

std::string OptionName(const ControlDecl& control) {
  return control.option.empty() ? std::string() : "--" + std::string(control.option);
}

std::string AliasName(const ControlDecl& control) {
  return control.alias.empty() ? std::string() : "--" + std::string(control.alias);
}

std::string RawName(const std::string& name) {
  return name + "-raw";
}

std::vector<std::string> OptionsSetting(const ControlDecl& control) {
  if (control.index == kParamCycleNoise) return {OptionName(Control(kParamCycleRevolutions))};
  std::vector<std::string> names;
  for (const std::string& name : {OptionName(control), AliasName(control)}) {
    if (!name.empty()) names.push_back(name);
  }
  if (control.index == kParamSeedPhase) {
    // The count is fixed before the loop because the loop appends to the same vector; testing
    // names.size() instead would never end.
    const size_t plain = names.size();
    for (size_t i = 0; i < plain; ++i) names.push_back(RawName(names[i]));
  }
  return names;
}

std::string ChoiceNames(const ControlDecl& control, std::string_view separator,
                        std::string_view quote) {
  std::string names;
  for (int i = 0; i < control.popup.choiceCount; ++i) {
    const std::string_view name = control.popup.items[static_cast<size_t>(i)].name;
    if (name.empty()) continue;
    // Testing the text built so far, not i, avoids a stray separator when an unnamed item comes
    // first.
    if (!names.empty()) names += separator;
    names.append(quote).append(name).append(quote);
  }
  return names;
}

std::string DefaultChoiceName(const ControlDecl& control) {
  return std::string(
      control.popup.items[static_cast<size_t>(control.popup.defaultChoice - 1)].name);
}

std::optional<int32_t> ChoiceByName(const ControlDecl& control, std::string_view text,
                                    Spellings spellings) {
  const std::string wanted = Lowercase(text);
  for (int32_t i = 0; i < control.popup.choiceCount; ++i) {
    const ChoiceItem& item = control.popup.items[static_cast<size_t>(i)];
    if (item.name.empty()) continue;  // the separator line is no choice
    if (wanted == Lowercase(item.name) ||
        (spellings == Spellings::NamesAndLabels && wanted == Lowercase(item.label))) {
      // The position counts separators too: after one name and a separator, the next name is value
      // 3.
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace spallow::controls
