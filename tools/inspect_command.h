// spallow inspect MODULE: a built module as our host sees it.
#ifndef SPALLOW_TOOLS_INSPECT_COMMAND_H
#define SPALLOW_TOOLS_INSPECT_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace spallow::cli {

struct InspectArgs {
  std::string module;
};

CLI::App* AddInspectCommand(CLI::App& app, InspectArgs& args);
int RunInspect(const InspectArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_INSPECT_COMMAND_H
