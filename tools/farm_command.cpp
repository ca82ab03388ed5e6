#include "tools/farm_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/cli_error.h"
#include "tools/frames.h"

extern char** environ;

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  spallow farm slurm shot_%04d.png noisy_%04d.png --frames 1-240 --chunk 10 --amount 30 \
      --noise uniform-animation --phase 0@1,360@241 --cycle 1
  spallow farm slurm in.####.png out.####.png --frames 1-100 --partition render \
      --max-running 8 --dry-run)";

struct Range {
  int64_t first, last;
};

// A contiguous range, as a job array splits it into chunks.
Range ParseRange(const std::string& text) {
  const std::vector<int64_t> frames = ParseFrameList(text);
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] != frames[i - 1] + 1) {
      throw UsageError("--frames \"" + text +
                       "\": a farm job takes one range A-B of consecutive frames, such as 1-240");
    }
  }
  return Range{frames.front(), frames.back()};
}

// Names that go into #SBATCH lines, which sbatch reads itself: nothing that could end the line
// or start another option.
void CheckSlurmName(const std::string& value, const char* option) {
  const bool ok = !value.empty() && value.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_.,-") == std::string::npos;
  if (!ok || value.front() == '-') {
    throw UsageError(std::string(option) + " \"" + value +
                     "\": accepted are letters, digits and _ . , - (not first)");
  }
}

// The options of `spallow render` that the tasks pass on, as given here.
std::vector<std::string> RenderOptions(const FarmArgs& args) {
  std::vector<std::string> words;
  const auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    words.push_back(option);
    words.push_back(value);
  };
  add("--noise", args.effect.noise);
  add("--amount", args.effect.amount);
  add("--original-alpha", args.effect.originalAlpha);
  add("--overflow", args.effect.overflow);
  add("--phase", args.effect.angle);
  add("--phase-raw", args.effect.angleRaw);
  add("--cycle", args.effect.cycle);
  add("--variant", args.effect.variant);
  add("--png-compression", std::to_string(args.pngCompression));
  add("--max-pixels", std::to_string(args.maxPixels));
  return words;
}

std::string Absolute(const std::string& path) {
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

std::string ThisProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot find the spallow program itself: " + error.message());
  return self.string();
}

void CheckArgs(const FarmArgs& args) {
  const FramePattern in = FindPattern(args.in, "IN");
  const FramePattern out = FindPattern(args.out, "OUT");
  if (!in.present || !out.present) {
    throw UsageError(std::string(in.present ? "OUT" : "IN") +
                     " has no frame-number pattern: a farm job renders a sequence, so both need "
                     "one, such as shot_%04d.png or shot.####.png");
  }
  ParseRange(args.frames);
  if (args.chunk < 1) throw UsageError("--chunk " + std::to_string(args.chunk) + ": at least 1");
  if (args.maxRunning < 0) {
    throw UsageError("--max-running " + std::to_string(args.maxRunning) +
                     ": at least 1, or 0 for no limit");
  }
  if (args.cpusPerTask < 1) {
    throw UsageError("--cpus-per-task " + std::to_string(args.cpusPerTask) + ": at least 1");
  }
  if (!args.partition.empty()) CheckSlurmName(args.partition, "--partition");
  CheckSlurmName(args.jobName, "--job-name");
  ResolveEffect(args.effect);  // a wrong option fails now, not in every task
}

// Runs sbatch with the script on its standard input; returns the job id it prints.
std::string Submit(const std::string& script) {
  int input[2], output[2];
  if (pipe(input) != 0 || pipe(output) != 0) throw Failure("cannot start sbatch: no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  for (const int fd : {input[0], input[1], output[0], output[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  char sbatch[] = "sbatch";
  char parsable[] = "--parsable";
  char* argv[] = {sbatch, parsable, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sbatch", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    throw Failure(std::string("cannot run sbatch: ") + std::strerror(spawned) +
                  " (is Slurm installed? --dry-run prints the script instead)");
  }
  size_t written = 0;
  while (written < script.size()) {
    const ssize_t n = write(input[1], script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(input[1]);
  std::string reply;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(output[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || written != script.size()) {
    throw Failure("sbatch refused the job (its message is above)");
  }
  // --parsable prints "id" or "id;cluster".
  const std::string id = reply.substr(0, reply.find_first_of(";\n"));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw Failure("sbatch answered \"" + reply + "\", not a job id");
  }
  return id;
}

}  // namespace

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string SlurmScript(const FarmArgs& args, const std::string& program) {
  const Range range = ParseRange(args.frames);
  const int64_t tasks = (range.last - range.first) / args.chunk + 1;
  std::ostringstream script;
  script << "#!/bin/bash\n";
  script << "#SBATCH --job-name=" << args.jobName << "\n";
  script << "#SBATCH --array=0-" << tasks - 1;
  if (args.maxRunning > 0) script << "%" << args.maxRunning;
  script << "\n";
  script << "#SBATCH --cpus-per-task=" << args.cpusPerTask << "\n";
  if (!args.partition.empty()) script << "#SBATCH --partition=" << args.partition << "\n";
  script << "# Written by spallow farm slurm. Each array task renders its own chunk of frames;\n"
            "# outputs are renamed into place whole and existing ones are skipped, so a task\n"
            "# that is killed or requeued leaves no partial frame and a rerun renders only\n"
            "# what is missing.\n";
  script << "set -euo pipefail\n";
  script << "first=" << range.first << "\nlast=" << range.last << "\nchunk=" << args.chunk << "\n";
  // bash's arithmetic is 64-bit, as frame numbers are: nothing here may pass the last frame.
  script
      << "start=$(( first + SLURM_ARRAY_TASK_ID * chunk ))\n"
         "if (( last - start < chunk )); then end=$last; else end=$(( start + chunk - 1 )); fi\n";
  script << "exec " << ShellQuote(program) << " render " << ShellQuote(Absolute(args.in)) << " "
         << ShellQuote(Absolute(args.out)) << " --frames \"$start-$end\" --skip-existing --quiet"
         << " --jobs " << args.cpusPerTask;
  for (const std::string& word : RenderOptions(args)) script << " " << ShellQuote(word);
  script << "\n";
  return script.str();
}

CLI::App* AddFarmCommand(CLI::App& app, FarmArgs& args) {
  CLI::App* farm = app.add_subcommand("farm", "Render a frame sequence on a cluster");
  farm->require_subcommand(1);
  CLI::App* command = farm->add_subcommand(
      "slurm", "Render a frame sequence as a Slurm job array: one task per chunk of frames");
  command->footer(kExamples);
  command->add_option("IN", args.in, "input frame pattern, such as shot_%04d.png")->required();
  command->add_option("OUT", args.out, "output frame pattern, such as out_####.png")->required();
  command->add_option("--frames", args.frames, "the frames, one range A-B")->required();
  command->add_option("--chunk", args.chunk, "frames per array task (default 10)");
  command->add_option("--partition", args.partition, "the Slurm partition (default: Slurm's)");
  command->add_option("--max-running", args.maxRunning,
                      "array tasks running at once (default: no limit)");
  command->add_option("--cpus-per-task", args.cpusPerTask,
                      "cores each task asks for and renders frames on (default 1)");
  command->add_option("--job-name", args.jobName, "the job's name (default spallow)");
  command->add_flag("--dry-run", args.dryRun, "print the batch script instead of submitting it");
  command->add_flag("--quiet,-q", args.quiet, "print only the job id");
  command->add_option("--png-compression", args.pngCompression,
                      "zlib level of the PNGs written, 0 to 9");
  command->add_option("--max-pixels", args.maxPixels, "largest input accepted, in pixels");
  AddEffectOptions(*command, args.effect);
  return command;
}

int RunFarm(const FarmArgs& args) {
  CheckArgs(args);
  const std::string script = SlurmScript(args, ThisProgram());
  if (args.dryRun) {
    std::fputs(script.c_str(), stdout);
    return kExitSuccess;
  }
  const std::string id = Submit(script);
  std::printf("%s\n", id.c_str());
  if (!args.quiet) {
    const Range range = ParseRange(args.frames);
    std::fprintf(stderr, "spallow farm slurm: submitted job %s, frames %lld-%lld in %lld tasks\n",
                 id.c_str(), static_cast<long long>(range.first),
                 static_cast<long long>(range.last),
                 static_cast<long long>((range.last - range.first) / args.chunk + 1));
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
