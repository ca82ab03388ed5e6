// spallow params: every control of the effect, from the declaration table.
#ifndef SPALLOW_TOOLS_PARAMS_COMMAND_H
#define SPALLOW_TOOLS_PARAMS_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace spallow::cli {

struct ParamsArgs {
  bool json = false;
};

CLI::App* AddParamsCommand(CLI::App& app, ParamsArgs& args);
int RunParams(const ParamsArgs& args);

// What spallow params --json prints, for the other front ends that describe the controls.
std::string ParamsJson();

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_PARAMS_COMMAND_H
