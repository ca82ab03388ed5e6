// spallow farm slurm IN OUT --frames A-B: a frame sequence rendered as a Slurm job array.
#ifndef SPALLOW_TOOLS_FARM_COMMAND_H
#define SPALLOW_TOOLS_FARM_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/effect_options.h"
#include "tools/shared_options.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct FarmArgs {
  std::string in, out, frames, partition, jobName = "spallow";
  std::string time, memory, account, log;  // sbatch's --time, --mem, --account, --output
  int64_t chunk = 10;
  int64_t maxRunning = 0;  // 0: no throttle
  int64_t cpusPerTask = 1;
  bool dryRun = false;
  SharedArgs shared;  // threads and the output options go to every task; quiet is farm's own
  controls::EffectArgs effect;
};

CLI::App* AddFarmCommand(CLI::App& app, FarmArgs& args);
int RunFarm(const FarmArgs& args);

// The batch script, for a spallow program at `program` (exposed for tests).
std::string SlurmScript(const FarmArgs& args, const std::string& program);

// One word for a POSIX shell, whatever it holds: single quotes, with each ' written as '\''.
std::string ShellQuote(const std::string& word);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_FARM_COMMAND_H
