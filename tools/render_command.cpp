#include "tools/render_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "tools/apply_effect.h"
#include "tools/cli_error.h"
#include "tools/frames.h"
#include "tools/memory_budget.h"
#include "tools/output_file.h"
#include "tools/parallel.h"
#include "tools/progress.h"
#include "tools/sequence_files.h"

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  spallow render in.png out.png --amount 40 --original-alpha add
  spallow render in.png out.png --amount 25 --noise squared --seed 12.5
  spallow render shot_%04d.png noisy_%04d.png --frames 1-100 --amount 30 \
      --noise uniform-animation --phase 0@1,360@101 --cycle 1
  spallow render in.####.png out.####.png --frames 1-240x2 --shard 0/4 --skip-existing)";

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// One clear message before any work, rather than the same failure for every frame.
void CheckOutputFolders(const std::vector<FrameTask>& tasks) {
  std::set<std::string> folders;
  for (const FrameTask& task : tasks) {
    const OutputTarget target = ResolveOutput(task.out);
    if (target.kind == OutputTarget::Kind::File) folders.insert(FolderOf(target.path));
  }
  for (const std::string& folder : folders) {
    struct stat info;
    std::string why;
    if (stat(folder.c_str(), &info) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
      why = "it is not a folder";
    } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
      why = std::strerror(errno);
    }
    if (!why.empty()) {
      throw Failure("cannot write into the output folder \"" + folder + "\": " + why);
    }
  }
}

void Notice(const EffectSetup& setup, bool quiet) {
  const std::string notice = ZeroAmountNotice(setup);
  if (!quiet && !notice.empty()) std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());
}

void RenderOne(const FrameTask& task, const NoiseSettings& settings, const RenderArgs& args,
               ParallelRenderer* bands) {
  RgbaImage image = ReadPng(task.in, args.shared.maxPixels);
  ApplyInPlace(settings, AlphaPosition::Last, image.View(), bands);
  WritePng(task.out, image, args.shared.pngCompression);
}

// Tells a pattern the user did not mean to give from one that needs --frames.
void CheckPatterns(const RenderArgs& args, const FramePattern& in, const FramePattern& out,
                   bool sequence) {
  const std::string forms = "accepted: \"%04d\", \"####\" or \"@@@@\" (one digit each)";
  if (!sequence) {
    if ((in.present || out.present) && !Exists(args.in)) {
      throw UsageError(std::string(in.present ? "IN" : "OUT") + " \"" +
                       (in.present ? args.in : args.out) + "\" holds a frame-number pattern (\"" +
                       (in.present ? in.form : out.form) +
                       "\"): give the frames to render with --frames, for example --frames 1-100");
    }
    return;
  }
  if (!in.present && !out.present) {
    throw UsageError("IN \"" + args.in + "\" and OUT \"" + args.out +
                     "\" hold no frame-number pattern: with --frames both need one; " + forms);
  }
  if (!in.present || !out.present) {
    const bool inLacks = !in.present;
    throw UsageError(std::string(inLacks ? "IN" : "OUT") + " \"" + (inLacks ? args.in : args.out) +
                     "\" holds no frame-number pattern, but " + (inLacks ? "OUT" : "IN") +
                     " does: with --frames both need one; " + forms);
  }
}

// At the default, no more frames at once than the memory available holds, each frame as large
// as --max-pixels allows.
unsigned FrameJobsWithin(const RenderArgs& args, size_t frames) {
  const auto jobs = static_cast<unsigned>(
      std::min<size_t>(FrameJobs(args.shared.jobs, args.shared.threads), frames));
  const uint64_t available = AvailableMemory();
  if (args.shared.jobs != 0 || available == 0) return jobs;
  const uint64_t frameBytes = args.shared.maxPixels * kBytesPerFramePixel;
  const unsigned fit = FramesWithin(jobs, frameBytes, available);
  if (fit < jobs && !args.shared.quiet) {
    std::fprintf(stderr,
                 "spallow: note: %s: a frame of up to %llu pixels (--max-pixels) takes up to %s, "
                 "and %s of memory is available; --jobs sets the number\n",
                 FewerFrames(fit, jobs).c_str(),
                 static_cast<unsigned long long>(args.shared.maxPixels), Bytes(frameBytes).c_str(),
                 Bytes(available).c_str());
  }
  return fit;
}

int RunSequence(const RenderArgs& args, const EffectSetup& setup) {
  const FramePattern inPattern = FindPattern(args.in, "IN");
  const FramePattern outPattern = FindPattern(args.out, "OUT");
  CheckPatterns(args, inPattern, outPattern, true);
  const std::vector<int64_t> frames = ParseFrameList(args.frames);
  const Shard shard = args.shard.empty() ? Shard{} : ParseShard(args.shard);
  std::vector<FrameTask> tasks;
  InputFiles inputs;  // of every shard: the others read theirs at the same time
  for (size_t p = 0; p < frames.size(); ++p) {
    const std::string in = inPattern.Path(frames[p]);
    inputs.Add(in, frames[p]);
    if (shard.Takes(p)) tasks.push_back({frames[p], in, outPattern.Path(frames[p])});
  }
  RefuseOverwritingInputs(tasks, inputs, true);
  CheckOutputFolders(tasks);
  Notice(setup, args.shared.quiet);

  std::mutex mutex;
  std::vector<std::pair<size_t, std::string>> failures;
  std::atomic<int64_t> skipped{0};
  const unsigned jobs = FrameJobsWithin(args, tasks.size());
  const auto bands = BandRenderers(jobs, args.shared.threads);
  Progress progress(static_cast<int64_t>(tasks.size()), ShowsProgress(args.shared.quiet));
  ParallelFor(tasks.size(), jobs, [&](size_t i, unsigned job) {
    const FrameTask& task = tasks[i];
    try {
      if (args.skipExisting && Exists(task.out)) {
        ++skipped;
      } else {
        RenderOne(task, setup.AtFrame(task.frame), args,
                  bands.empty() ? nullptr : bands[job].get());
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mutex);
      failures.emplace_back(i, "out of memory");
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      failures.emplace_back(i, e.what());
    }
    progress.Advance();
  });
  progress.Finish();
  if (!failures.empty()) {
    std::sort(failures.begin(), failures.end());
    std::fprintf(stderr, "spallow render: %zu of %zu frames failed; the others were rendered:\n",
                 failures.size(), tasks.size());
    for (const auto& [i, message] : failures) {
      std::fprintf(stderr, "  frame %lld: %s\n", static_cast<long long>(tasks[i].frame),
                   message.c_str());
    }
    return kExitFailure;
  }
  if (!args.shared.quiet) {
    const int64_t rendered = static_cast<int64_t>(tasks.size()) - skipped;
    std::fprintf(stderr, "spallow: rendered %lld frames", static_cast<long long>(rendered));
    if (skipped > 0) {
      std::fprintf(stderr, ", skipped %lld that exist", static_cast<long long>(skipped.load()));
    }
    std::fprintf(stderr, "\n");
  }
  return kExitSuccess;
}

}  // namespace

CLI::App* AddRenderCommand(CLI::App& app, RenderArgs& args) {
  CLI::App* command = app.add_subcommand(
      "render", "Read a PNG (or a frame sequence), apply the effect, write a PNG");
  command->add_option("IN", args.in, "input PNG, or a frame pattern such as shot_%04d.png")
      ->required();
  command->add_option("OUT", args.out, "output PNG, or a frame pattern such as out_####.png")
      ->required();
  AddEffectOptions(*command, args.effect);
  command
      ->add_option("--frames", args.frames,
                   "frames of a sequence: 1-100, 1-100x2 (a step) or lists such as 1,5,10-20")
      ->type_name("LIST")
      ->group("Sequence");
  command
      ->add_option("--shard", args.shard,
                   "render only the frames at positions p of the list with p mod N = I, to split "
                   "a sequence across machines")
      ->type_name("I/N")
      ->group("Sequence");
  command
      ->add_flag("--skip-existing", args.skipExisting,
                 "leave frames whose output file exists (outputs only ever appear whole)")
      ->group("Sequence");
  AddSharedOptions(
      *command, args.shared,
      kJobsOption | kThreadsOption | kQuietOption | kPngCompressionOption | kMaxPixelsOption);
  command->footer(kExamples);
  return command;
}

int RunRender(const RenderArgs& args) {
  const EffectSetup setup = ResolveEffect(args.effect);
  if (!args.frames.empty()) return RunSequence(args, setup);
  CheckPatterns(args, FindPattern(args.in, "IN"), FindPattern(args.out, "OUT"), false);
  if (setup.angle.keyed()) {
    throw UsageError(
        "--seed/--phase: keys over frames need a sequence: give IN and OUT a "
        "frame-number pattern and the frames with --frames");
  }
  if (!args.shard.empty()) {
    throw UsageError("--shard: splits a sequence; give the frames with --frames");
  }
  const FrameTask task{0, args.in, args.out};
  InputFiles input;
  input.Add(task.in, task.frame);
  RefuseOverwritingInputs({task}, input, false);
  if (args.skipExisting && Exists(task.out)) return kExitSuccess;
  Notice(setup, args.shared.quiet);
  const auto bands = BandRenderers(1, args.shared.threads);
  RenderOne(task, setup.settings, args, bands.empty() ? nullptr : bands[0].get());
  return kExitSuccess;
}

}  // namespace spallow::cli
