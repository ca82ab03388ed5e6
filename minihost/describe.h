// What a module tells a host about itself: the effects it registers and, for each, the
// parameters it declares, gathered by our host and printed for people to read. The command-line
// tool's inspect shows it.
#ifndef SPALLOW_MINIHOST_DESCRIBE_H
#define SPALLOW_MINIHOST_DESCRIBE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"

namespace spallow::minihost {

struct ParamDescription {
  ParamRecord record;   // as the host keeps it; its text pointers are cleared
  std::string choices;  // a popup's "|"-separated items
  std::string label;    // a checkbox's label
};

struct EffectDescription {
  RegistrationCall registration;  // as the host accepted it
  bool entryPointFound = false;   // the module exports the entry point the record names
  int32_t globalSetup = 0;        // the codes of global setup and parameter setup
  int32_t paramsSetup = 0;
  int32_t paramCount = 0;
  std::string about;                     // the about text, its markup unexpanded
  std::vector<ParamDescription> params;  // parameter 1 first
  std::vector<std::string> errors;       // what the host objected to, each in a line
};

struct ModuleDescription {
  std::string path;
  int32_t registration = 0;                // what PluginDataEntryFunction returned
  std::vector<std::string> errors;         // what the host objected to at registration
  std::vector<EffectDescription> effects;  // in the order they were registered
};

// Loads the module, registers it and drives each registered effect through its own host:
// global setup, about, parameter setup and global setdown. Throws std::runtime_error when the
// module cannot be loaded.
ModuleDescription DescribeModule(const std::string& modulePath);

// The description as lines of text, one block per effect, one line per parameter.
std::string FormatDescription(const ModuleDescription& description);

}  // namespace spallow::minihost

#endif  // SPALLOW_MINIHOST_DESCRIBE_H
