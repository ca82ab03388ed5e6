/*
 * Turns one frame sequence into a Slurm job array in which each task renders a chunk of the frame
 * list. RunFarm checks every argument first, then SlurmScript builds the batch script from the
 * checked values, and the script is either printed or piped to sbatch by Submit, which hands back
 * the job id. SlurmScript repeats none of those checks: it writes values straight into #SBATCH
 * lines and divides by the chunk size, so CheckArgs has to run before it. Words meant for the
 * shell go through ShellQuote instead, which takes any text.
 */
#include "tools/farm_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <sstream>

#include "base/errors.h"
#include "controls/controls.h"
#include "controls/names.h"
#include "controls/settings.h"
#include "imageio/output_plan.h"
#include "pipeline/frames.h"
#include "pipeline/sequence_files.h"
#include "tools/exit_codes.h"
#include "tools/shared_options.h"

// POSIX leaves this declaration to the program. Submit passes it on so that sbatch sees the
// caller's own environment.
extern char** environ;

namespace spallow::cli {
namespace {

// Footer of both `farm` and `farm slurm`. As a raw string it keeps the backslashes at the line
// ends, which the reader's shell needs as continuations.
constexpr const char* kExamples = R"(Examples:
  spallow farm slurm shot_%04d.png noisy_%04d.png --frames 1-240 --chunk 10 --amount 30 \
      --noise uniform-animation --phase 0@1,360@241 --cycle 1
  spallow farm slurm in.####.png out.####.png --frames 1-100x2,150 --partition render \
      --max-running 8 --time 30:00 --mem 4G --log logs/%A_%a.txt --dry-run
  spallow farm slurm logo.exr noisy_%04d.exr --frames 1-48 --amount 0@1,50@48 \
      --noise squared-animation --compression dwaa:45   # a still as every frame)";

// What the shared options are for here: the ones farm hands to every task, and its own --quiet.
constexpr unsigned kForwarded =
    kThreadsOption | kPngCompressionOption | kMaxPixelsOption | kCompressionOption | kAlphaOption;

// True for an empty value as well, so callers that need some text test for that themselves.
bool OnlyOf(const std::string& value, std::string_view allowed) {
  return value.find_first_not_of(allowed) == std::string::npos;
}

// The comma lets --partition name several partitions, as sbatch allows: "gpu,long" passes, "gpu
// long" does not.
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.,-";

// Values that go into #SBATCH lines, which sbatch reads itself: nothing that could end the line,
// quote, comment or start another option.
void CheckSlurmValue(const std::string& value, const char* option, std::string_view allowed,
                     const char* accepted) {
  if (value.empty() || !OnlyOf(value, allowed) || value.front() == '-') {
    throw UsageError(std::string(option) + " \"" + value + "\": accepted " + accepted);
  }
}

void CheckSlurmName(const std::string& value, const char* option) {
  CheckSlurmValue(value, option, kNameCharacters, "are letters, digits and _ . , - (not first)");
}

// sbatch's forms: minutes, minutes:seconds, hours:minutes:seconds, days-hours,
// days-hours:minutes, days-hours:minutes:seconds.
bool IsSlurmTime(const std::string& text) {
  // "2-12:30" splits into days "2" and clock "12:30"; without a dash the whole text is the clock.
  // A dash with nothing before it is refused below.
  const size_t dash = text.find('-');
  const std::string days = dash == std::string::npos ? "" : text.substr(0, dash);
  const std::string clock = dash == std::string::npos ? text : text.substr(dash + 1);
  if (dash != std::string::npos && (days.empty() || !OnlyOf(days, "0123456789"))) return false;
  // Counts the colons passed, not the numbers: "1:30:00" leaves the loop with 2, "1:2:3:4" with 3
  // and is refused. An empty piece, as in "90:" or "1::2", fails on the way.
  int parts = 0;
  for (size_t start = 0;; ++parts) {
    const size_t colon = clock.find(':', start);
    const std::string part =
        clock.substr(start, colon == std::string::npos ? colon : colon - start);
    if (part.empty() || !OnlyOf(part, "0123456789")) return false;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts < 3;
}

bool IsSlurmMemory(const std::string& text) {
  // Index of the first character that is no digit. "4000" has none and passes, "4G" gives 1 with
  // just the unit after it, "4GB" has one character too many, and "G" gives 0. Empty text would
  // pass too, so CheckArgs asks only about a value that was given.
  const size_t digits = text.find_first_not_of("0123456789");
  return digits != 0 && (digits == std::string::npos ||
                         (digits + 1 == text.size() && OnlyOf(text.substr(digits), "KMGTkmgt")));
}

// The options of `spallow render` that the tasks pass on: the effect's as given here, the shared
// ones from their declarations.
std::vector<std::string> RenderOptions(const FarmArgs& args) {
  std::vector<std::string> words;
  // An empty value means the option was not given; leaving it out lets render apply its own
  // default. Option and value stay separate words because SlurmScript quotes them one by one.
  const auto add = [&](const std::string& option, const std::string& value) {
    if (value.empty()) return;
    words.push_back(option);
    words.push_back(value);
  };
  using controls::AliasName, controls::Control, controls::OptionName, controls::RawName;
  // This control is passed on under its alias, and its raw form under the raw name made from that
  // alias, to match the two fields that hold them.
  const controls::ControlDecl& angle = Control(kParamSeedPhase);
  add(OptionName(Control(kParamNoise)), args.effect.noise);
  add(OptionName(Control(kParamAmount)), args.effect.amount);
  add(OptionName(Control(kParamOriginalAlpha)), args.effect.originalAlpha);
  add(OptionName(Control(kParamOverflow)), args.effect.overflow);
  add(AliasName(angle), args.effect.angle);
  add(RawName(AliasName(angle)), args.effect.angleRaw);
  add(OptionName(Control(kParamCycleRevolutions)), args.effect.cycle);
  add("--variant", args.effect.variant);
  for (std::string& word : SharedOptionWords(args.shared, kForwarded)) {
    words.push_back(std::move(word));
  }
  return words;
}

// Makes the path independent of the folder a task starts in. The work is on the text alone, so a
// pattern such as ../in/a_%04d.png, which names no real file, still resolves: from /work/job it
// becomes /work/in/a_%04d.png.
std::string Absolute(const std::string& path) {
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

// Asks the kernel for the running executable rather than trusting the name it was called by, which
// may be relative or found through PATH. The tasks call this same path, so it has to exist on the
// nodes too.
std::string ThisProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot find the spallow program itself: " + error.message());
  return self.string();
}

// Division rounded up: 25 frames in chunks of 10 give 24 / 10 + 1 = 3. Subtracting first, rather
// than adding chunk - 1, keeps a huge chunk from overflowing. Needs at least one frame and a chunk
// of at least 1.
int64_t TaskCount(size_t frames, int64_t chunk) {
  return (static_cast<int64_t>(frames) - 1) / chunk + 1;
}

// Every check a task's render would make, so that a wrong value fails once, here.
void CheckArgs(const FarmArgs& args) {
  if (args.in == "-") {
    throw UsageError(
        "IN \"-\": each task runs on a node of its own and cannot read this standard input; "
        "accepted: a frame pattern, or a still rendered as every frame, in a folder the nodes "
        "share");
  }
  // Called for the errors it raises; the result is dropped, as are those of PlanOutput and
  // ResolveEffect below.
  pipeline::SequenceTasks(args.in, args.out, pipeline::ParseFrameList(args.frames));
  if (args.chunk < 1) throw UsageError("--chunk " + std::to_string(args.chunk) + ": at least 1");
  if (args.maxRunning < 0) {
    throw UsageError("--max-running " + std::to_string(args.maxRunning) +
                     ": at least 1, or 0 for no limit");
  }
  CheckJobs(args.cpusPerTask, "--cpus-per-task");
  CheckSharedArgs(args.shared, kForwarded);
  imageio::PlanOutput(args.out, args.shared);
  if (!args.partition.empty()) CheckSlurmName(args.partition, "--partition");
  if (!args.account.empty()) CheckSlurmName(args.account, "--account");
  // Checked without an emptiness test, unlike its neighbours, because the script writes a job name
  // in every case.
  CheckSlurmName(args.jobName, "--job-name");
  if (!args.time.empty() && !IsSlurmTime(args.time)) {
    throw UsageError("--time \"" + args.time +
                     "\": accepted are sbatch's forms, minutes (\"90\"), minutes:seconds, "
                     "hours:minutes:seconds (\"1:30:00\"), days-hours, days-hours:minutes and "
                     "days-hours:minutes:seconds");
  }
  if (!args.memory.empty() && !IsSlurmMemory(args.memory)) {
    throw UsageError("--mem \"" + args.memory +
                     "\": accepted is a whole number of megabytes, or with the unit K, M, G or T "
                     "(\"4G\")");
  }
  if (!args.log.empty()) {
    CheckSlurmValue(args.log, "--log",
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.,-/%+=@",
                    "are letters, digits, _ . , - / % + = @ (not - first), with sbatch's %A (the "
                    "job) and %a (the task)");
  }
  controls::ResolveEffect(args.effect);
}

// Runs sbatch with the script on its standard input; returns the job id it prints.
std::string Submit(const std::string& script) {
  // One pipe carries the script to sbatch, the other its answer back. Standard error is not
  // redirected, so sbatch's own complaints reach the user directly, which the refusal message
  // below relies on.
  int input[2], output[2];
  if (pipe(input) != 0 || pipe(output) != 0) throw Failure("cannot start sbatch: no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The child drops all four pipe ends once the two it needs are duplicated. If it kept input[1],
  // its own standard input would never reach an end.
  for (const int fd : {input[0], input[1], output[0], output[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  char sbatch[] = "sbatch";
  char parsable[] = "--parsable";
  char* argv[] = {sbatch, parsable, nullptr};
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, hence strerror(spawned) below.
  const int spawned = posix_spawnp(&pid, "sbatch", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to let go of the child's ends: while it held output[1] open, the read loop
  // below would wait forever for the end of the reply.
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    throw Failure(std::string("cannot run sbatch: ") + std::strerror(spawned) +
                  " (is Slurm installed? --dry-run prints the script instead)");
  }
  size_t written = 0;
  // A pipe may take less than it is offered, so the rest is sent in further rounds. A real error
  // just ends the loop; the count in written then falls short and is reported after sbatch has
  // been waited for.
  while (written < script.size()) {
    const ssize_t n = write(input[1], script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing marks the end of the script, and must come before reading: sbatch answers only once it
  // has the whole of it.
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
  // A reply of "4711;main" has been cut to "4711" by here. Anything but digits would mislead
  // whoever passes the id on to other Slurm commands.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw Failure("sbatch answered \"" + reply + "\", not a job id");
  }
  return id;
}

}  // namespace

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string SlurmScript(const FarmArgs& args, const std::string& program) {
  const std::vector<int64_t> frames = pipeline::ParseFrameList(args.frames);
  const int64_t tasks = TaskCount(frames.size(), args.chunk);
  std::ostringstream script;
  script << "#!/bin/bash\n";
  script << "#SBATCH --job-name=" << args.jobName << "\n";
  // Task numbers start at 0 to match the bash array written below. 240 frames in chunks of 10 with
  // at most 8 running give 0-23%8.
  script << "#SBATCH --array=0-" << tasks - 1;
  if (args.maxRunning > 0) script << "%" << args.maxRunning;
  script << "\n";
  script << "#SBATCH --cpus-per-task=" << args.cpusPerTask << "\n";
  // Options left empty write no line, so the cluster's own defaults hold. These lines must all
  // stand above the first command, where sbatch stops looking for them.
  const auto directive = [&](const char* name, const std::string& value) {
    if (!value.empty()) script << "#SBATCH --" << name << "=" << value << "\n";
  };
  directive("partition", args.partition);
  directive("account", args.account);
  directive("time", args.time);
  directive("mem", args.memory);
  directive("output", args.log);
  script << "# Written by spallow farm slurm. Each array task renders its own chunk of frames;\n"
            "# outputs are renamed into place whole and existing ones are skipped, so a task\n"
            "# that is killed or requeued leaves no partial frame and a rerun renders only\n"
            "# what is missing.\n";
  // With -u, running the script outside an array stops at the unset SLURM_ARRAY_TASK_ID instead of
  // rendering some chunk.
  script << "set -euo pipefail\n";
  script << "frames=(\n";
  // A chunk longer than the list is cut to the list: 1000 for 24 frames becomes 24. The task count
  // is 1 either way, and the products below stay within the list.
  const size_t chunk = std::min(static_cast<uint64_t>(args.chunk), uint64_t{frames.size()});
  for (int64_t task = 0; task < tasks; ++task) {
    // For 25 frames and a chunk of 10 the tasks start at 0, 10 and 20 and take 10, 10 and 5
    // frames.
    const size_t first = static_cast<size_t>(task) * chunk;
    const size_t count = std::min(chunk, frames.size() - first);
    script << "  " << ShellQuote(pipeline::FrameListText(std::span(frames).subspan(first, count)))
           << "\n";
  }
  script << ")\n";
  // Shares the task's cores among frames rendered side by side: 8 cores at 2 threads a frame give
  // 4 jobs. With more threads than cores the division gives 0, raised to 1.
  const unsigned jobs = std::max(1u, static_cast<unsigned>(args.cpusPerTask) / args.shared.threads);
  // exec puts the renderer in the shell's place, so Slurm's signals and the exit status concern it
  // directly. The frames word is in double quotes because each task has to expand it when it runs;
  // the other words are fixed now.
  script << "exec " << ShellQuote(program) << " render " << ShellQuote(Absolute(args.in)) << " "
         << ShellQuote(Absolute(args.out))
         << " --frames \"${frames[$SLURM_ARRAY_TASK_ID]}\" --skip-existing --quiet"
         << " --jobs " << jobs;
  for (const std::string& word : RenderOptions(args)) script << " " << ShellQuote(word);
  script << "\n";
  return script.str();
}

// The options are bound to args by reference, so args must outlive the parsing. What comes back is
// the inner `slurm` command, not `farm`.
CLI::App* AddFarmCommand(CLI::App& app, FarmArgs& args) {
  CLI::App* farm = app.add_subcommand("farm", "Render a frame sequence on a cluster");
  farm->require_subcommand(1);
  farm->footer(kExamples);
  CLI::App* command = farm->add_subcommand(
      "slurm", "Render a frame sequence as a Slurm job array: one task per chunk of frames");
  command->footer(kExamples);
  command
      ->add_option("IN", args.in,
                   "input frame pattern, such as shot_%04d.png, or a still rendered as every "
                   "frame")
      ->required();
  command->add_option("OUT", args.out, "output frame pattern, such as out_####.png")->required();
  command
      ->add_option("--frames", args.frames,
                   "the frames, as render takes them: 1-240, 1-240x2 or lists such as 1,5,10-20")
      ->type_name("LIST")
      ->required();
  command->add_option("--chunk", args.chunk, "frames of the list per array task (default 10)");
  command->add_option("--partition", args.partition, "the Slurm partition (default: Slurm's)");
  command->add_option("--account", args.account, "the account charged (default: Slurm's)");
  command->add_option("--time", args.time,
                      "each task's time limit, as sbatch takes it: 90, 1:30:00, 2-0 (default: "
                      "the partition's)");
  command->add_option("--mem", args.memory,
                      "memory per node, as sbatch takes it: 4000, 4G (default: the partition's)");
  command->add_option("--log", args.log,
                      "each task's log, as sbatch's --output takes it: logs/%A_%a.txt (default: "
                      "slurm-%A_%a.out in the folder it is submitted from)");
  command->add_option("--max-running", args.maxRunning,
                      "array tasks running at once (default: no limit)");
  command->add_option("--cpus-per-task", args.cpusPerTask,
                      "cores each task asks for and renders frames on, 1 to 4096 (default 1)");
  command->add_option("--job-name", args.jobName, "the job's name (default spallow)");
  command->add_flag("--dry-run", args.dryRun, "print the batch script instead of submitting it");
  // --quiet is offered here but is not among the forwarded options: it silences farm's summary,
  // while the script gives every task a --quiet of its own.
  AddSharedOptions(
      *command, args.shared, kForwarded | kQuietOption,
      {.quiet = "print only the job id",
       .maxPixels = "each task's limit on the pixels of an input held at once, as for render"});
  AddEffectOptions(*command, args.effect);
  return command;
}

int RunFarm(const FarmArgs& args) {
  CheckArgs(args);
  const std::string script = SlurmScript(args, ThisProgram());
  if (args.dryRun) {
    // Nothing but the script goes to standard output, so it can be saved or piped as it is.
    std::fputs(script.c_str(), stdout);
    return kExitSuccess;
  }
  const std::string id = Submit(script);
  // The bare id goes to standard output and the summary to standard error, so a calling script can
  // capture the id alone.
  std::printf("%s\n", id.c_str());
  if (!args.shared.quiet) {
    const std::vector<int64_t> frames = pipeline::ParseFrameList(args.frames);
    std::fprintf(stderr, "spallow farm slurm: submitted job %s, %zu frames in %lld tasks\n",
                 id.c_str(), frames.size(),
                 static_cast<long long>(TaskCount(frames.size(), args.chunk)));
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
