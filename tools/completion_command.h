// spallow completion bash: a bash completion script for the tool, generated from its own command
// tree, so the completion knows exactly the commands, options and choice values --help lists.
#ifndef SPALLOW_TOOLS_COMPLETION_COMMAND_H
#define SPALLOW_TOOLS_COMPLETION_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace spallow::cli {

struct CompletionArgs {
  std::string shell;
};

CLI::App* AddCompletionCommand(CLI::App& app, CompletionArgs& args);
int RunCompletion(const CLI::App& app, const CompletionArgs& args);

// The script for the command tree under app (exposed for tests).
std::string BashCompletion(const CLI::App& app);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_COMPLETION_COMMAND_H
