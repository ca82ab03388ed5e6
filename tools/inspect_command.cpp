#include "tools/inspect_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <string>

#include "effect/controls.h"
#include "minihost/host.h"
#include "tools/cli_error.h"

namespace spallow::cli {
namespace {

using minihost::Entry;
using minihost::Host;

double Fixed(int32_t raw) {
  return raw / 65536.0;
}

// The about text as a host shows it: its line breaks and copyright tokens expanded.
std::string Expand(std::string text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::pair<std::string, std::string> tokens[] = {
      {"#{cr}", "\n"},
      {"#{copy}", "\u00A9"},
      {"{{*CopyYear*}}", std::to_string(1900 + local.tm_year)}};
  for (const auto& [token, shown] : tokens) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), shown);
      at += shown.size();
    }
  }
  return text;
}

void PrintParam(const ParamRecord& p) {
  const std::string type(controls::TypeName(p.type));
  std::printf("  %d  %-12s \"%.32s\"  flags %d, interface flags %u\n", p.id, type.c_str(), p.name,
              p.flags, p.uiFlags);
  const ParamValue& v = p.value;
  switch (p.type) {
    case kParamTypePopup:
      std::printf("       value %d, %d choices, default %d: \"%s\"\n", v.popup.value,
                  v.popup.choiceCount, v.popup.defaultChoice,
                  v.popup.choiceNames != nullptr ? v.popup.choiceNames : "(none)");
      break;
    case kParamTypeFloatSlider: {
      const ParamFloatSliderValue& f = v.floatSlider;
      std::printf(
          "       value %g; valid %g to %g; slider %g to %g; default %g; precision %d, display "
          "flags %d\n",
          f.value, double{f.validMin}, double{f.validMax}, double{f.sliderMin}, double{f.sliderMax},
          double{f.defaultValue}, f.precision, f.displayFlags);
      break;
    }
    case kParamTypeFixedSlider: {
      const ParamSliderValue& s = v.slider;
      std::printf(
          "       value %g; valid %g to %g; slider %g to %g; default %g (raw 16.16: %d; %d to %d; "
          "%d to %d; %d); precision %d, display flags %d\n",
          Fixed(s.value), Fixed(s.validMin), Fixed(s.validMax), Fixed(s.sliderMin),
          Fixed(s.sliderMax), Fixed(s.defaultValue), s.value, s.validMin, s.validMax, s.sliderMin,
          s.sliderMax, s.defaultValue, s.precision, s.displayFlags);
      break;
    }
    case kParamTypeSlider: {
      const ParamSliderValue& s = v.slider;
      std::printf("       value %d; valid %d to %d; slider %d to %d; default %d\n", s.value,
                  s.validMin, s.validMax, s.sliderMin, s.sliderMax, s.defaultValue);
      break;
    }
    case kParamTypeAngle:
      std::printf("       value %g degrees, default %g degrees (raw %d, %d)\n",
                  Fixed(v.angle.value), Fixed(v.angle.defaultValue), v.angle.value,
                  v.angle.defaultValue);
      break;
    case kParamTypeCheckbox:
      std::printf("       value %d, default %d, label \"%s\"\n", v.checkbox.value,
                  v.checkbox.defaultValue,
                  v.checkbox.label != nullptr ? v.checkbox.label : "(none)");
      break;
    default:
      break;
  }
}

// Global setup, about (once), parameter setup and setdown through one entry point, on a host of
// its own: one host serves one effect instance.
bool InspectEntry(const std::string& path, Entry entry, bool about) {
  const char* name = entry == Entry::MainNew ? "main_new (Current)" : "FilterMain (Legacy)";
  Host host(path);
  bool ok = true;
  const auto command = [&](uint32_t code, const char* what) {
    const int32_t result = host.Command(entry, code).code;
    if (result != kErrNone) {
      std::printf("%s: %s returned %d%s%s\n", name, what, result,
                  host.Message().empty() ? "" : ": ", host.Message().c_str());
      ok = false;
    }
    return result == kErrNone;
  };
  if (!command(kHostCommandGlobalSetup, "global setup")) return false;
  if (about && command(kHostCommandAbout, "about")) {
    std::printf("About:\n%s\n", Expand(host.Message()).c_str());
  }
  if (command(kHostCommandParamsSetup, "parameter setup")) {
    const auto& params = host.declaredParams();
    std::printf("Parameters declared through %s: %zu, paramCount %d\n", name, params.size(),
                host.output().paramCount);
    for (const ParamRecord& p : params) PrintParam(p);
  }
  command(kHostCommandGlobalSetdown, "global setdown");
  for (const std::string& error : host.errors()) {
    std::printf("%s: host-side error: %s\n", name, error.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

CLI::App* AddInspectCommand(CLI::App& app, InspectArgs& args) {
  CLI::App* command = app.add_subcommand(
      "inspect", "Load a built module through our host and print what it declares");
  command->add_option("MODULE", args.module, "the plug-in module, for example Spallow.so")
      ->required();
  command->footer("Examples:\n  spallow inspect build/release/module/Spallow.so");
  return command;
}

int RunInspect(const InspectArgs& args) {
  // The loader looks a bare name up in the system's library folders; the user means this folder.
  const std::string path =
      args.module.find('/') == std::string::npos ? "./" + args.module : args.module;
  bool ok = true;
  try {
    Host host(path);
    std::printf("Module %s\n", args.module.c_str());
    if (host.module().pluginDataEntry() == nullptr) {
      std::printf("Registration: the module exports no PluginDataEntryFunction\n");
    } else {
      const int32_t result = host.Register();
      const auto records = host.CallsOf<minihost::RegistrationCall>();
      std::printf("Registration: %zu records, result %d\n", records.size(), result);
      for (const auto& r : records) {
        std::printf(
            "  \"%s\" (match name \"%s\"), category \"%s\", entry point %s; kind 0x%X, %d, %d, "
            "reserved %u; the host answered %d\n",
            r.nameKey.c_str(), r.matchName.c_str(), r.categoryKey.c_str(), r.entryPointName.c_str(),
            r.kind, r.thirteen, r.eighteen, r.reserved, r.result);
      }
      ok = result == kErrNone;
    }
    ok = InspectEntry(path, Entry::MainNew, true) && ok;
    ok = InspectEntry(path, Entry::FilterMain, false) && ok;
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("cannot inspect \"") + args.module + "\": " + e.what());
  }
  return ok ? kExitSuccess : kExitFailure;
}

}  // namespace spallow::cli
