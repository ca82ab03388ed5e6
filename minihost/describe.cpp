/*
 * Loads a plug-in module, asks it what it registers and which parameters each effect declares, and
 * prints the answers as text. DescribeModule registers in one host, then DescribeEffect takes each
 * registration through setup and setdown in a host of its own. The results are plain copies that
 * outlive those hosts, so FormatDescription works from them alone, with no module loaded. Failure
 * codes and the hosts' objections are kept as data and appear in the text.
 */
#include "minihost/describe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/param_type_names.h"

namespace spallow::minihost {
namespace {

constexpr double kFixedOne = 65536.0;  // 1.0 in 16.16

ParamDescription Describe(const ParamRecord& kept) {
  // The record's text pointers may not outlive the host that kept it, so the text is copied into
  // the description and the pointer in the copied record cleared. Later code must read choices and
  // label instead.
  ParamDescription d{kept, {}, {}};
  if (kept.type == kParamTypePopup) {
    d.choices = kept.value.popup.choiceNames;
    d.record.value.popup.choiceNames = nullptr;
  } else if (kept.type == kParamTypeCheckbox) {
    d.label = kept.value.checkbox.label;
    d.record.value.checkbox.label = nullptr;
  }
  return d;
}

EffectDescription DescribeEffect(const std::string& modulePath, const RegistrationCall& record) {
  EffectDescription d;
  d.registration = record;
  Host host(modulePath);
  const EffectEntryFn entry = host.module().EntryPoint(record.entryPointName);
  d.entryPointFound = entry != nullptr;
  // Without an entry point no command can be sent, and globalSetup keeps its initial value;
  // FormatEffect therefore tests entryPointFound first.
  if (entry == nullptr) return d;
  d.globalSetup = host.CommandThrough(entry, kHostCommandGlobalSetup).code;
  // About, parameter setup and setdown are sent only after a global setup that succeeded. Setdown
  // follows even when parameter setup fails, and the parameters declared up to then are still
  // listed.
  if (d.globalSetup == kErrNone) {
    host.CommandThrough(entry, kHostCommandAbout);
    d.about = host.Message();
    d.paramsSetup = host.CommandThrough(entry, kHostCommandParamsSetup).code;
    d.paramCount = host.output().paramCount;
    for (const ParamRecord& kept : host.declaredParams()) d.params.push_back(Describe(kept));
    host.CommandThrough(entry, kHostCommandGlobalSetdown);
  }
  // Copied last, so objections raised during setdown are included.
  d.errors = host.errors();
  return d;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  // Longer text is cut to 255 characters, so text of unbounded length, such as a popup's choices,
  // is joined as strings instead.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Number(double value) {
  return Printed("%g", value);
}

std::string TypeName(int32_t type) {
  const std::string_view name = ParamTypeName(type);
  return name.empty() ? "type " + std::to_string(type) : std::string(name);
}

template <class T>
std::string Ranges(T validMin, T validMax, T sliderMin, T sliderMax, T defaultValue, double scale) {
  // The scale is a double, so integer values divide without losing their fraction: 98304 / 65536
  // prints as 1.5.
  return "valid " + Number(validMin / scale) + " to " + Number(validMax / scale) + ", slider " +
         Number(sliderMin / scale) + " to " + Number(sliderMax / scale) + ", default " +
         Number(defaultValue / scale);
}

std::string Details(const ParamDescription& p) {
  const ParamValue& v = p.record.value;
  // The type decides which member of the value may be read; types not listed here give an empty
  // string, and their line ends after the flags.
  switch (p.record.type) {
    case kParamTypePopup: {
      std::string items;
      // The choices are one string split by bars, so "Red|Green" is printed as "Red | Green".
      for (const char c : p.choices) items += c == '|' ? std::string(" | ") : std::string(1, c);
      return "default " + std::to_string(v.popup.defaultChoice) + " of " +
             std::to_string(v.popup.choiceCount) + ": " + items;
    }
    case kParamTypeFloatSlider:
      return Ranges(v.floatSlider.validMin, v.floatSlider.validMax, v.floatSlider.sliderMin,
                    v.floatSlider.sliderMax, v.floatSlider.defaultValue, 1.0) +
             ", precision " + std::to_string(v.floatSlider.precision) + ", display flags " +
             std::to_string(v.floatSlider.displayFlags);
    // Fixed and plain sliders share the slider member; only the scale differs, so a stored 65536
    // prints as 1 here and as 65536 for a plain slider.
    case kParamTypeFixedSlider:
      return Ranges(v.slider.validMin, v.slider.validMax, v.slider.sliderMin, v.slider.sliderMax,
                    v.slider.defaultValue, kFixedOne) +
             ", precision " + std::to_string(v.slider.precision) + ", display flags " +
             std::to_string(v.slider.displayFlags);
    case kParamTypeSlider:
      return Ranges(v.slider.validMin, v.slider.validMax, v.slider.sliderMin, v.slider.sliderMax,
                    v.slider.defaultValue, 1.0);
    case kParamTypeAngle:
      return "default " + Number(v.angle.defaultValue / kFixedOne) + " degrees";
    case kParamTypeCheckbox:
      return "\"" + p.label + "\", default " + (v.checkbox.defaultValue != 0 ? "on" : "off");
    default:
      return {};
  }
}

std::string Quoted(const char* name) {
  std::string quoted(1, '"');
  // strnlen stops at the array's size, so a name that fills the array with no terminator is not
  // read past its end.
  quoted.append(name, strnlen(name, sizeof ParamRecord::name));
  quoted += '"';
  return quoted;
}

void FormatEffect(const EffectDescription& e, std::string& out) {
  const RegistrationCall& r = e.registration;
  out += "\n\"" + r.matchName + "\", entered through " + r.entryPointName + "\n";
  out += "  display name  " + r.nameKey + "\n";
  out += "  category      " + r.categoryKey + "\n";
  // The code's four bytes, highest first, then a terminator: 0x41424344 prints as "ABCD". A zero
  // byte among them ends the printed text there, which is why the hexadecimal value is printed
  // too.
  const char kind[5] = {static_cast<char>(r.kind >> 24), static_cast<char>(r.kind >> 16),
                        static_cast<char>(r.kind >> 8), static_cast<char>(r.kind), '\0'};
  out += Printed("  kind          0x%08X \"%s\", %d, %d, reserved %u\n", r.kind, kind, r.thirteen,
                 r.eighteen, r.reserved);
  if (!e.entryPointFound) {
    out += "  the module exports no " + r.entryPointName + "\n";
  } else if (e.globalSetup != kErrNone) {
    out += "  global setup failed with code " + std::to_string(e.globalSetup) + "\n";
  } else {
    out += "  about         " + e.about + "\n";
    if (e.paramsSetup != kErrNone)
      out += "  parameter setup failed with code " + std::to_string(e.paramsSetup) + "\n";
    out += Printed("  parameters    %d: the input layer and %zu declared\n", e.paramCount,
                   e.params.size());
    // Starts at the length of the heading "name". The widest quoted name is found before any line
    // is printed, so that the columns after it line up.
    size_t nameWidth = 4;
    for (const ParamDescription& p : e.params)
      nameWidth = std::max(nameWidth, Quoted(p.record.name).size());
    const int width = static_cast<int>(nameWidth);
    out += Printed("    %2s  %-*s  %-12s  %5s  %s\n", "#", width, "name", "type", "flags",
                   "definition");
    for (const ParamDescription& p : e.params) {
      std::string line =
          Printed("    %2d  %-*s  %-12s  %5d", p.record.id, width, Quoted(p.record.name).c_str(),
                  TypeName(p.record.type).c_str(), p.record.flags);
      std::string details = Details(p);
      // The flags follow a comma only where details came before them, so a type without details
      // shows the flags alone.
      if (p.record.uiFlags != 0)
        details += (details.empty() ? "" : ", ") + Printed("ui flags 0x%X", p.record.uiFlags);
      if (!details.empty()) line += "  " + details;
      out += line + "\n";
    }
  }
  for (const std::string& error : e.errors) out += "  host objected: " + error + "\n";
}

}  // namespace

ModuleDescription DescribeModule(const std::string& modulePath) {
  ModuleDescription d;
  d.path = modulePath;
  std::vector<RegistrationCall> registered;
  {
    // This host is gone before the effects are described, each in a fresh one, so the
    // registrations and errors are copied out of it first.
    Host host(modulePath);
    d.registration = host.Register();
    registered = host.registered();
    d.errors = host.errors();
  }
  // Effects registered before a failing return are described as well; the code is kept in
  // d.registration.
  for (const RegistrationCall& record : registered)
    d.effects.push_back(DescribeEffect(modulePath, record));
  return d;
}

std::string FormatDescription(const ModuleDescription& d) {
  std::string out = d.path + " registers " + std::to_string(d.effects.size()) +
                    (d.effects.size() == 1 ? " effect" : " effects");
  // A success reads "registers 2 effects." and a failure with code 3 "registers 2 effects, then
  // registration returned 3."
  out += d.registration == kErrNone
             ? std::string(".\n")
             : ", then registration returned " + std::to_string(d.registration) + ".\n";
  for (const std::string& error : d.errors) out += "host objected: " + error + "\n";
  for (const EffectDescription& e : d.effects) FormatEffect(e, out);
  return out;
}

}  // namespace spallow::minihost
