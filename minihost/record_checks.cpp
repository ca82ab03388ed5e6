#include "minihost/record_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

namespace spallow::minihost {
namespace {

template <class T>
std::string RangeDefect(T validMin, T validMax, T sliderMin, T sliderMax, T defaultValue) {
  if (!(validMin <= sliderMin && sliderMin <= sliderMax && sliderMax <= validMax))
    return "its slider range " + std::to_string(sliderMin) + " to " + std::to_string(sliderMax) +
           " does not lie in order within its valid range " + std::to_string(validMin) + " to " +
           std::to_string(validMax);
  if (!(validMin <= defaultValue && defaultValue <= validMax))
    return "its default " + std::to_string(defaultValue) + " is outside its valid range";
  return {};
}

// The fields of the records the effect may write, by command.
enum FieldBit : unsigned {
  kInGlobalData = 1u << 0,
  kOutVersion = 1u << 1,
  kOutGlobalData = 1u << 2,
  kOutParamCount = 1u << 3,
  kOutFlags = 1u << 4,
  kOutMessage = 1u << 5,
  kOutFlags2 = 1u << 6,
};

struct Field {
  const char* name;
  size_t offset;
  size_t size;
  unsigned bit;  // 0: never the effect's
};

unsigned WritableFields(uint32_t command) {
  switch (command) {
    case kHostCommandAbout:
      return kOutMessage;
    case kHostCommandGlobalSetup:
      return kInGlobalData | kOutVersion | kOutGlobalData | kOutFlags | kOutMessage | kOutFlags2;
    case kHostCommandGlobalSetdown:
      return kInGlobalData | kOutGlobalData;
    case kHostCommandParamsSetup:
      return kOutParamCount;
    case kHostCommandRefreshInterface:
    case kHostCommandRefreshInterfaceAlt:
      return kOutFlags | kOutMessage;
    default:
      return 0;
  }
}

// Names the fields a command changed without leave; bytes outside every field count as one.
std::set<std::string> UnwrittenFieldsChanged(const std::vector<uint8_t>& before,
                                             const std::vector<uint8_t>& after,
                                             const std::vector<Field>& fields, unsigned writable,
                                             const char* record) {
  std::set<std::string> changed;
  for (size_t offset = 0; offset < before.size(); ++offset) {
    if (before[offset] == after[offset]) continue;
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
      return offset >= f.offset && offset < f.offset + f.size;
    });
    if (field == fields.end())
      changed.insert(std::string(record) + " bytes the effect does not own");
    else if ((field->bit & writable) == 0)
      changed.insert(field->name);
  }
  return changed;
}

}  // namespace

std::optional<size_t> ValueBytes(int32_t type) {
  switch (type) {
    case kParamTypePopup:
      return sizeof(ParamPopupValue);
    case kParamTypeCheckbox:
      return sizeof(ParamCheckboxValue);
    case kParamTypeAngle:
      return sizeof(ParamAngleValue);
    case kParamTypeSlider:
      return offsetof(ParamSliderValue, precision);
    case kParamTypeFixedSlider:
      return sizeof(ParamSliderValue);
    case kParamTypeFloatSlider:
      return offsetof(ParamFloatSliderValue, reservedTail);
    case kParamTypeGroupStart:
    case kParamTypeGroupEnd:
      return 0;
    default:
      return std::nullopt;
  }
}

std::string DefinitionDefect(const ParamRecord& record) {
  const ParamValue& v = record.value;
  switch (record.type) {
    case kParamTypePopup: {
      if (v.popup.choiceNames == nullptr) return "a popup without choices";
      const std::string_view choices = v.popup.choiceNames;
      const auto count = 1 + std::count(choices.begin(), choices.end(), '|');
      if (count != v.popup.choiceCount)
        return "choice count " + std::to_string(v.popup.choiceCount) + ", but " +
               std::to_string(count) + " choices in \"" + std::string(choices) + "\"";
      if (v.popup.defaultChoice < 1 || v.popup.defaultChoice > count)
        return "default choice " + std::to_string(v.popup.defaultChoice) + " is not one of them";
      return {};
    }
    case kParamTypeCheckbox:
      return v.checkbox.label == nullptr ? "a checkbox without a label" : "";
    case kParamTypeSlider:
    case kParamTypeFixedSlider:
      return RangeDefect(v.slider.validMin, v.slider.validMax, v.slider.sliderMin,
                         v.slider.sliderMax, v.slider.defaultValue);
    case kParamTypeFloatSlider:
      return RangeDefect(v.floatSlider.validMin, v.floatSlider.validMax, v.floatSlider.sliderMin,
                         v.floatSlider.sliderMax, v.floatSlider.defaultValue);
    default:
      return {};
  }
}

bool NameTerminated(const ParamRecord& record) {
  return std::memchr(record.name, '\0', sizeof record.name) != nullptr;
}

std::vector<std::string> RecordChangeDefects(uint32_t command,
                                             const std::vector<uint8_t>& inputBefore,
                                             const std::vector<uint8_t>& inputAfter,
                                             const std::vector<uint8_t>& outputBefore,
                                             const std::vector<uint8_t>& outputAfter,
                                             size_t messageCapacity) {
  std::vector<std::string> defects;
  const unsigned writable = WritableFields(command);
  const std::vector<Field> inputFields = {
      {"HostInput globalData", offsetof(HostInput, globalData), sizeof(Handle), kInGlobalData}};
  const size_t message = offsetof(HostOutput, returnMessage);
  const Field outFlags{"HostOutput outFlags", offsetof(HostOutput, outFlags), 4, kOutFlags};
  const Field outFlags2{"HostOutput outFlags2", offsetof(HostOutput, outFlags2), 4, kOutFlags2};
  const std::vector<Field> outputFields = {
      {"HostOutput version", offsetof(HostOutput, version), 4, kOutVersion},
      {"HostOutput globalData", offsetof(HostOutput, globalData), sizeof(Handle), kOutGlobalData},
      {"HostOutput paramCount", offsetof(HostOutput, paramCount), 4, kOutParamCount},
      outFlags,
      {"HostOutput returnMessage", message, messageCapacity, kOutMessage},
      {"HostOutput returnMessage past the host's capacity", message + messageCapacity,
       sizeof(HostOutput::returnMessage) - messageCapacity, 0},
      outFlags2};
  for (const std::string& field :
       UnwrittenFieldsChanged(inputBefore, inputAfter, inputFields, writable, "HostInput"))
    defects.push_back("changed " + field + ", which this command may not write");
  for (const std::string& field :
       UnwrittenFieldsChanged(outputBefore, outputAfter, outputFields, writable, "HostOutput"))
    defects.push_back("changed " + field + ", which this command may not write");
  // Flags are only ever added.
  const auto word = [](const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  for (const Field& flags : {outFlags, outFlags2}) {
    const uint32_t before = word(outputBefore, flags.offset);
    const uint32_t cleared = before & ~word(outputAfter, flags.offset);
    if (cleared != 0) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%X", cleared);
      defects.push_back(std::string("cleared ") + flags.name + " bits " + bits);
    }
  }
  return defects;
}

}  // namespace spallow::minihost
