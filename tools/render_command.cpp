/*
 * Runs the effect over one image or a sequence of frames and reports the result. RunRender
 * resolves the effect options first, then hands over to RunSequence if --frames was given;
 * otherwise it renders a single task itself. Both paths plan the output and refuse bad
 * combinations of options before any rendering starts. They describe their work as tasks with one
 * outcome each, which PrintSummary turns into JSON. Standard output is kept for that summary or
 * for the image, so progress, notices and failures are written to standard error.
 */
#include "tools/render_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/errors.h"
#include "imageio/output_plan.h"
#include "pipeline/frame_job.h"
#include "pipeline/frames.h"
#include "pipeline/sequence_files.h"
#include "pipeline/threads.h"
#include "tools/exit_codes.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

// Shown below the options in the command's help. In a raw string the backslash at a line's end
// stays in the text, as the shell example needs.
constexpr const char* kExamples = R"(Examples:
  spallow render in.png out.png --amount 40 --original-alpha add
  spallow render in.png out.png --amount 25 --noise squared --seed 12.5
  spallow render shot_%04d.png noisy_%04d.png --frames 1-100 --amount 30 \
      --noise uniform-animation --phase 0@1,360@101 --cycle 1
  spallow render in.####.png out.####.png --frames 1-240x2 --shard 0/4 --skip-existing
  spallow render logo.png noisy_%04d.png --frames 1-48 --amount 0@1,50@48 \
      --noise squared-animation --phase 0@1,360@48   # a still as every frame
  spallow render beauty.exr noisy.exr --amount 20 --compression dwaa:45
Deep images (16 and 32-bit, half, float, double): colour and every channel but alpha are kept bit
for bit; the alpha's nearest 8-bit value goes through the effect, an unchanged one keeps the stored
alpha exactly, a changed one a' is stored as the nearest value to a'/255 (16-bit: a'*257). Under
associated alpha (--alpha; OpenEXR's own) colour is scaled by the new alpha over the old. With
--alpha given, OUT of IN's format holds the colour in that convention, not converted; between
formats it is written in the writer's own (OpenEXR associated, TIFF either, marked; others straight).
Several subimages (OpenEXR parts, TIFF pages): the first is rendered, the others copied unchanged;
OUT must hold them all (.exr, .tif). MIP-mapped files (textures): the top level is rendered and,
where OUT holds levels (.exr, .tif, .tx), those below are made again from it by the library's
texture maker with the input's tile size, wrap modes and filter; other formats get the top alone.
Levels the library cannot make again (OpenEXR RIP maps, 32-bit integers, cube or volume textures)
are refused there. A channel type OUT lacks is widened so that every value reads back as stored:
half to float in TIFF (also where a subimage mixes half and float, since TIFF holds one type a
subimage), 8-bit to half and 16-bit to float in OpenEXR, 32-bit integers to double in DPX; where
no type holds them (double in OpenEXR, either in 8 or 16-bit formats) they are refused before any
work, and so are 32-bit integer channels beside others into TIFF.
WebP (by libwebp): written lossless with the colour under zero alpha kept, at most 16383 x 16383;
deeper inputs rounded to 8 bits. A lossy WebP reads as any other; an animated one is refused.
Images of 2^27 pixels or more stream through in bands of rows (rows of tiles for tiled files),
so memory stays a few bands; files of several subimages, interlaced PNGs, WebP, standard input
and a still rendered as every frame are read whole. --max-pixels weighs what is held at once: a
file read whole is refused above it; PNG, TIFF, OpenEXR and DPX files that can stream do so
above it too, refused only where their least band (a row, a strip, a row of tiles) holds more.)";

// On standard output, alone there: progress and notices go to standard error.
void PrintSummary(const std::vector<pipeline::FrameTask>& tasks,
                  const std::vector<pipeline::FrameOutcome>& outcomes, bool sequence) {
  using Json = nlohmann::ordered_json;
  Json written = Json::array(), skipped = Json::array(), failed = Json::array();
  for (size_t i = 0; i < tasks.size(); ++i) {
    Json entry = Json::object();
    // A single render carries the filler frame number 0, which would mislead a reader of the
    // summary.
    if (sequence) entry["frame"] = tasks[i].frame;
    entry["input"] = tasks[i].in;
    entry["output"] = tasks[i].out;
    // The two lists run in parallel: outcomes[i] must belong to tasks[i].
    switch (outcomes[i].kind) {
      case pipeline::FrameOutcome::Kind::Written:
        written.push_back(entry);
        break;
      case pipeline::FrameOutcome::Kind::Skipped:
        entry["reason"] = "the output exists (--skip-existing)";
        skipped.push_back(entry);
        break;
      case pipeline::FrameOutcome::Kind::Failed:
        entry["reason"] = outcomes[i].reason;
        failed.push_back(entry);
        break;
    }
  }
  // The three lists are present even when empty, so a script can read them without testing for the
  // keys. The ordered type keeps the keys in the order written here.
  const Json summary = {
      {"frames", tasks.size()}, {"written", written}, {"skipped", skipped}, {"failed", failed}};
  std::printf("%s\n", summary.dump(2).c_str());
  std::fflush(stdout);
}

// Standard output holds the summary, so it cannot also hold the image.
void CheckJsonOutput(const RenderArgs& args) {
  if (!args.json) return;
  struct stat out, standardOutput;
  // Comparing device and inode also catches OUT given as /dev/stdout, or as the very file that
  // standard output is redirected to. An OUT that does not exist yet fails the stat and counts as
  // different.
  const bool same =
      args.out == "-" ||
      (stat(args.out.c_str(), &out) == 0 && fstat(STDOUT_FILENO, &standardOutput) == 0 &&
       out.st_dev == standardOutput.st_dev && out.st_ino == standardOutput.st_ino);
  if (same) {
    throw UsageError("--json: OUT \"" + args.out +
                     "\" is standard output, where the summary goes; accepted: --json with OUT "
                     "a file, or OUT standard output without --json");
  }
}

void Notice(const controls::EffectSetup& setup, bool quiet) {
  const std::string notice = controls::ZeroAmountNotice(setup);
  // An empty notice means there is nothing to tell.
  if (!quiet && !notice.empty()) std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());
}

// Tells a pattern the user did not mean to give from one that needs --frames.
void CheckPatterns(const RenderArgs& args, const pipeline::FramePattern& in,
                   const pipeline::FramePattern& out) {
  // Whether IN exists decides for both names. An existing file literally called shot_%04d.png is
  // taken as it stands, while a missing one means that the pattern was meant for a sequence.
  if ((in.present || out.present) && !pipeline::Exists(args.in)) {
    throw UsageError(std::string(in.present ? "IN" : "OUT") + " \"" +
                     (in.present ? args.in : args.out) + "\" holds a frame-number pattern (\"" +
                     (in.present ? in.form : out.form) +
                     "\"): give the frames to render with --frames, for example --frames 1-100");
  }
}

// What every frame of a render shares, from the options.
pipeline::FrameWork WorkOf(const RenderArgs& args, const imageio::OutputPlan& plan) {
  // Designated initializers have to follow the order in which FrameWork declares its members.
  return {.plan = plan,
          .maxPixels = args.shared.maxPixels,
          .jobs = args.shared.jobs,
          .threads = args.shared.threads,
          .skipExisting = args.skipExisting,
          .quiet = args.shared.quiet};
}

// Renders the listed frames and returns a failure code if even one of them failed. A failed frame
// comes back as an outcome with a reason, so the summary and the closing messages cover the whole
// run.
int RunSequence(const RenderArgs& args, const controls::EffectSetup& setup) {
  const std::vector<int64_t> frames = pipeline::ParseFrameList(args.frames);
  const pipeline::Shard shard =
      args.shard.empty() ? pipeline::Shard{} : pipeline::ParseShard(args.shard);
  const std::vector<pipeline::FrameTask> tasks =
      pipeline::SequenceTasks(args.in, args.out, frames, shard);
  // IN without a pattern is one still, used as the source of every frame.
  const bool fromStill = !pipeline::FindPattern(args.in, "IN").present;
  // Placed before the output is planned and the still is read, so a clash over standard output
  // costs no work.
  CheckJsonOutput(args);
  const pipeline::FrameWork work = WorkOf(args, imageio::PlanOutput(args.out, args.shared));
  pipeline::CheckOutputFolders(args.out, tasks);
  Notice(setup, args.shared.quiet);
  // The still is read once and its bytes are shared by all frames. If the shard leaves this run no
  // frames, it is not read at all.
  const std::vector<uint8_t> still =
      fromStill && !tasks.empty() ? pipeline::ReadWhole(args.in) : std::vector<uint8_t>();
  // Null says that there is no shared still. Otherwise this points at the local vector above,
  // which has to stay alive and unchanged until RenderFrames returns.
  const std::vector<uint8_t>* stillBytes = fromStill ? &still : nullptr;

  const unsigned jobs = pipeline::FramesAtOnce(tasks, work, stillBytes);
  Progress progress(static_cast<int64_t>(tasks.size()), ShowsProgress(args.shared.quiet));
  // Settings are worked out for each frame through AtFrame, which is how keyed options get their
  // values. The last callback may come from any thread, as Advance takes a lock.
  const std::vector<pipeline::FrameOutcome> outcomes = pipeline::RenderFrames(
      tasks, [&](int64_t frame) { return setup.AtFrame(frame); }, work, jobs, stillBytes,
      [&] { progress.Advance(); });
  // Clears the progress line before anything else is printed, or the messages below would run into
  // it on a terminal.
  progress.Finish();
  if (args.json) PrintSummary(tasks, outcomes, true);
  const auto count = [&](pipeline::FrameOutcome::Kind kind) {
    return std::count_if(
        outcomes.begin(), outcomes.end(),
        [&](const pipeline::FrameOutcome& outcome) { return outcome.kind == kind; });
  };
  // The failures are listed even under --quiet, which silences only the closing count.
  if (const auto failed = count(pipeline::FrameOutcome::Kind::Failed); failed > 0) {
    std::fprintf(stderr, "spallow render: %zu of %zu frames failed; the others were rendered:\n",
                 static_cast<size_t>(failed), tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (outcomes[i].kind != pipeline::FrameOutcome::Kind::Failed) continue;
      std::fprintf(stderr, "  frame %lld: %s\n", static_cast<long long>(tasks[i].frame),
                   outcomes[i].reason.c_str());
    }
    return kExitFailure;
  }
  if (!args.shared.quiet) {
    const auto skipped = count(pipeline::FrameOutcome::Kind::Skipped);
    // No frame failed if this line is reached, so whatever was not skipped was rendered: 48 tasks
    // with 8 skipped give 40.
    const int64_t rendered = static_cast<int64_t>(tasks.size()) - skipped;
    std::fprintf(stderr, "spallow: rendered %lld frames", static_cast<long long>(rendered));
    if (skipped > 0) {
      std::fprintf(stderr, ", skipped %lld that exist", static_cast<long long>(skipped));
    }
    std::fprintf(stderr, "\n");
  }
  return kExitSuccess;
}

}  // namespace

// The options write straight into args during parsing, so args has to live until then, and
// RunRender must be called afterwards. The strings for --frames and --shard are stored unparsed;
// RunSequence takes them apart.
CLI::App* AddRenderCommand(CLI::App& app, RenderArgs& args) {
  CLI::App* command = app.add_subcommand(
      "render", "Read an image (or a frame sequence), apply the effect, write an image");
  command
      ->add_option("IN", args.in,
                   "input image in any format OpenImageIO reads, told by its contents (\"-\": "
                   "standard input), or a frame pattern such as shot_%04d.exr; with --frames "
                   "and no pattern, a still rendered as every frame")
      ->required();
  command
      ->add_option("OUT", args.out,
                   "output image, its format named by its extension (PNG, TIFF, OpenEXR, DPX, "
                   "TGA, WebP, ...), or a frame pattern such as out_####.png")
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
      ->add_flag("--json", args.json,
                 "print a summary on standard output: the frames written, skipped and failed "
                 "(with the reason), each with its input and output")
      ->group("Sequence");
  command
      ->add_flag("--skip-existing", args.skipExisting,
                 "leave frames whose output file exists (outputs only ever appear whole)")
      ->group("Sequence");
  // The flags name the shared options that this command accepts.
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kPngCompressionOption |
                       kMaxPixelsOption | kCompressionOption | kAlphaOption);
  command->footer(kExamples);
  return command;
}

// Checks come in a fixed order: effect options, patterns, keys, shard, output plan, overwriting,
// and the clash with --json. Only after them may an existing output be skipped, so a wrong command
// line is reported even when there would be nothing to render.
int RunRender(const RenderArgs& args) {
  const controls::EffectSetup setup = controls::ResolveEffect(args.effect);
  if (!args.frames.empty()) return RunSequence(args, setup);
  CheckPatterns(args, pipeline::FindPattern(args.in, "IN"), pipeline::FindPattern(args.out, "OUT"));
  // A single image has no frame at which keys could be evaluated: the call below passes
  // setup.settings as it is, without AtFrame.
  if (setup.keyed()) {
    throw UsageError(controls::KeyedOptions(setup) +
                     ": keys over frames need a sequence: give OUT a frame-number pattern and "
                     "the frames with --frames");
  }
  // RunSequence is the only user of the shard, and it has been ruled out by now.
  if (!args.shard.empty()) {
    throw UsageError("--shard: splits a sequence; give the frames with --frames");
  }
  const pipeline::FrameWork work = WorkOf(args, imageio::PlanOutput(args.out, args.shared));
  const pipeline::FrameTask task{0, args.in, args.out};
  pipeline::InputFiles input;
  // The input is registered so that an OUT that would overwrite it is refused before it is
  // touched.
  input.Add(task.in, task.frame);
  pipeline::RefuseOverwritingInputs({task}, input, false);
  CheckJsonOutput(args);
  if (args.skipExisting && pipeline::Exists(task.out)) {
    // The skip still yields a summary with --json, and the exit code is that of a success.
    if (args.json) PrintSummary({task}, {{pipeline::FrameOutcome::Kind::Skipped, {}}}, false);
    return kExitSuccess;
  }
  Notice(setup, args.shared.quiet);
  // The list may come back empty, in which case RenderSingle gets a null renderer. Otherwise it
  // gets a plain pointer into bands, which must outlive the call.
  const auto bands = pipeline::BandRenderers(1, args.shared.threads);
  try {
    pipeline::RenderSingle(task, setup.settings, work, bands.empty() ? nullptr : bands[0].get());
  } catch (const std::exception& e) {
    // The error itself is reported on standard error as without --json.
    const std::bad_alloc* memory = dynamic_cast<const std::bad_alloc*>(&e);
    // Printed before the exception moves on, so a reader of standard output still gets a complete
    // summary with the failure in it. A failed allocation is given plain words, because the
    // library's own text for it says little.
    if (args.json) {
      PrintSummary({task},
                   {{pipeline::FrameOutcome::Kind::Failed, memory ? "out of memory" : e.what()}},
                   false);
    }
    // A bare throw passes on the original exception with its type intact; throwing e would cut it
    // down to std::exception, and handlers further up could not tell the kinds apart.
    throw;
  }
  // Reached only if RenderSingle returned normally.
  if (args.json) PrintSummary({task}, {pipeline::FrameOutcome{}}, false);
  return kExitSuccess;
}

}  // namespace spallow::cli
