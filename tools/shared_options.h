// The options that render, stream and farm share, declared once with their checks. farm takes them
// too and hands them to each task's render from the same declarations, so a wrong value fails
// once, when the job is submitted, not in every task.
#ifndef SPALLOW_TOOLS_SHARED_OPTIONS_H
#define SPALLOW_TOOLS_SHARED_OPTIONS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/output_plan.h"
#include "imageio/png_io.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct SharedArgs : imageio::FileOptions {
  unsigned jobs = 0;     // 0: all cores (divided by threads)
  unsigned threads = 1;  // bands of each frame rendered at once
  bool quiet = false;
  uint64_t maxPixels = imageio::kDefaultMaxPixels;
};

// Which of the options a command takes.
enum SharedOption : unsigned {
  kJobsOption = 1u << 0,
  kThreadsOption = 1u << 1,
  kQuietOption = 1u << 2,
  kPngCompressionOption = 1u << 3,
  kMaxPixelsOption = 1u << 4,
  kCompressionOption = 1u << 5,
  kAlphaOption = 1u << 6,
};

// What the options are for, where that differs between commands; empty: the common text.
struct SharedHelp {
  std::string quiet;
  std::string maxPixels;
};

void AddSharedOptions(CLI::App& command, SharedArgs& args, unsigned which,
                      const SharedHelp& help = {});

// The same checks for values that come another way (a program's own FarmArgs, or farm's
// --cpus-per-task, which is each task's --jobs): a UsageError that names `option`. A compression
// depends on the output's format: PlanOutput checks it.
void CheckJobs(int64_t jobs, std::string_view option);
void CheckSharedArgs(const SharedArgs& args, unsigned which);

// The words that give `spallow render` the options in `which` (not jobs or quiet, which a task
// sets for itself) with the values of args: threads and --max-pixels always, the others where
// they were given.
std::vector<std::string> SharedOptionWords(const SharedArgs& args, unsigned which);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_SHARED_OPTIONS_H
