// spallow demo [DIR]: shows what the effect does, with no input of the user's own.
#ifndef SPALLOW_TOOLS_DEMO_COMMAND_H
#define SPALLOW_TOOLS_DEMO_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace spallow::cli {

struct DemoArgs {
  std::string folder = "spallow-demo";
  unsigned jobs = 0;  // 0: all cores
  bool gallery = false;
};

CLI::App* AddDemoCommand(CLI::App& app, DemoArgs& args);
int RunDemo(const DemoArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_DEMO_COMMAND_H
