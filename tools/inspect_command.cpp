/*
 * Registers the inspect subcommand and carries it out. Parsing writes the module name into the
 * InspectArgs given to AddInspectCommand, and RunInspect later reads that same object, so it has
 * to outlive the parse. A runtime error while the module is described becomes a Failure for the
 * caller to report.
 */
#include "tools/inspect_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "minihost/describe.h"
#include "tools/exit_codes.h"

namespace spallow::cli {

CLI::App* AddInspectCommand(CLI::App& app, InspectArgs& args) {
  CLI::App* command = app.add_subcommand(
      "inspect", "Load a built module through our host and print what it registers and declares");
  command->add_option("MODULE", args.module, "the plug-in module, for example Spallow.so")
      ->required();
  command->footer("Examples:\n  spallow inspect build/release/module/Spallow.so");
  return command;
}

int RunInspect(const InspectArgs& args) {
  // The loader looks a bare name up in the system's library folders; the user means this folder.
  const std::string path =
      args.module.find('/') == std::string::npos ? "./" + args.module : args.module;
  minihost::ModuleDescription description;
  try {
    description = minihost::DescribeModule(path);
  } catch (const std::runtime_error& e) {
    throw Failure("cannot inspect \"" + args.module + "\": " + e.what());
  }
  std::fputs(minihost::FormatDescription(description).c_str(), stdout);
  // The description is already printed, so a module with errors still shows what was found. One
  // effect with a missing entry point or a failed setup is enough for kExitFailure.
  bool ok = description.registration == kErrNone && description.errors.empty();
  for (const minihost::EffectDescription& effect : description.effects) {
    ok = ok && effect.entryPointFound && effect.globalSetup == kErrNone &&
         effect.paramsSetup == kErrNone && effect.errors.empty();
  }
  return ok ? kExitSuccess : kExitFailure;
}

}  // namespace spallow::cli
