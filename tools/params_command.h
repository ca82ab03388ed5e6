// spallow params: every control of the effect, from the declaration table.
#ifndef SPALLOW_TOOLS_PARAMS_COMMAND_H
#define SPALLOW_TOOLS_PARAMS_COMMAND_H

namespace CLI {
class App;
}

namespace spallow::cli {

struct ParamsArgs {
  bool json = false;
};

CLI::App* AddParamsCommand(CLI::App& app, ParamsArgs& args);
int RunParams(const ParamsArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_PARAMS_COMMAND_H
