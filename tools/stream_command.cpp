/*
 * Registers the stream subcommand and runs it: raw frames come from standard input, go through the
 * effect and leave on standard output. AddStreamCommand ties the options to a StreamArgs, which
 * RunStream reads after the parse. RunStream turns the text options into a size, a format and an
 * effect setup, plans how many frames to hold, then hands all of it to StreamRawFrames with a
 * callback that supplies each frame's settings. Notes go to standard error because standard output
 * carries the pixels.
 */
#include "tools/stream_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/errors.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/memory_budget.h"
#include "pipeline/raw_frames.h"
#include "tools/exit_codes.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

// A raw string, so the backslash and line breaks show in the help as typed. Each broken line ends
// in a pipe or a backslash, which lets a shell read on to the next. Size and pixel format are
// repeated for ffmpeg because raw frames carry no header.
constexpr const char* kExamples = R"(Examples:
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba - |
    spallow stream --size 1920x1080 --amount 30 --noise uniform-animation --phase 0@1,360@241 |
    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 24 -i - -c:v qtrle out.mov
  spallow stream --size 640x360 --pix-fmt argb --amount 50 < frames.raw > noisy.raw
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba64le - |
    spallow stream --size 1920x1080 --pix-fmt rgba64le --amount 30 |
    ffmpeg -f rawvideo -pix_fmt rgba64le -s 1920x1080 -r 24 -i - -c:v prores_ks -profile:v 4444 \
      -pix_fmt yuva444p10le out.mov)";

}  // namespace

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args) {
  CLI::App* command = app.add_subcommand(
      "stream", "Apply the effect to raw frames from standard input, to standard output");
  command->add_option("--size,-s", args.size, "frame size in pixels")->type_name("WxH")->required();
  // Only the text is stored here; RunStream parses it. The 257 in the help maps 8 bits onto the
  // whole 16-bit range: 255 * 257 = 65535.
  command
      ->add_option("--pix-fmt", args.pixelFormat,
                   "layout of the pixels: rgba (alpha last) or argb (alpha first), 8 bits a "
                   "sample; rgba64le or rgba64be, 16 bits a sample in either byte order, the "
                   "alpha's nearest 8-bit value through the effect, an alpha it leaves unchanged "
                   "kept exactly, a changed one a' stored as a'*257 (default rgba)")
      ->type_name("rgba|argb|rgba64le|rgba64be");
  AddEffectOptions(*command, args.effect);
  command
      ->add_option("--start-number", args.startNumber,
                   "frame number of the first frame, for keys over frames (default 1)")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40).description(""));
  // The options for written files are left out, since raw output has no file format to compress.
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kMaxPixelsOption,
                   {.quiet = "no progress or notice",
                    .maxPixels = "refuse a --size with more pixels than this"});
  command->footer(kExamples);
  return command;
}

int RunStream(const StreamArgs& args) {
  // The options are resolved before any input is read, so a wrong one is reported without
  // consuming a frame.
  const pipeline::FrameSize size = pipeline::ParseSize(args.size, args.shared.maxPixels);
  const pipeline::PixelFormat format = pipeline::ParsePixelFormat(args.pixelFormat);
  const controls::EffectSetup setup = controls::ResolveEffect(args.effect);
  if (isatty(STDIN_FILENO) == 1) {
    throw UsageError(
        "standard input is a terminal: spallow stream reads raw frames; pipe or "
        "redirect them in");
  }
  if (isatty(STDOUT_FILENO) == 1) {
    throw UsageError(
        "standard output is a terminal: spallow stream writes raw frames; pipe or "
        "redirect them to a program or a file");
  }
  const std::string notice = controls::ZeroAmountNotice(setup);
  if (!args.shared.quiet && !notice.empty())
    std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());

  const pipeline::StreamFrames plan =
      pipeline::PlanStream(size, format, args.size, args.shared.jobs, args.shared.threads);
  if (plan.jobs < plan.wanted && !args.shared.quiet) {
    std::fprintf(stderr,
                 "spallow: note: %s: %s frames take %s each, and a stream holds %zu at once "
                 "(within %s, or the memory available); --jobs sets the number\n",
                 pipeline::FewerFrames(plan.jobs, plan.wanted).c_str(), args.size.c_str(),
                 pipeline::Bytes(plan.heldBytes).c_str(), plan.depth,
                 pipeline::Bytes(pipeline::kStreamBatchBytes).c_str());
  }
  // A raw stream does not announce its length, so there is no total to give.
  Progress progress(0, ShowsProgress(args.shared.quiet));
  // index counts from the stream's first frame, and startNumber shifts it to the number that keys
  // use: with --start-number 101, index 4 takes the settings of frame 105.
  const pipeline::FramePipeline::Result result = pipeline::StreamRawFrames(
      size, format, plan, args.shared.threads,
      [&](int64_t index) { return setup.AtFrame(args.startNumber + index); },
      [&] { progress.Advance(); });
  // Comes before both throws, so progress is finished by the time an error is reported.
  progress.Finish();
  if (!result.failure.empty()) throw Failure(result.failure);
  // Leftover bytes mean the input is not a whole number of frames. Three rgba frames of 640x360
  // are 2764800 bytes; read as rgba64le, at 1843200 a frame, they make one whole frame and 921600
  // bytes over, reported as inside frame 2 when numbering starts at 1.
  if (result.partialBytes != 0) {
    throw Failure("standard input ended inside frame " +
                  std::to_string(args.startNumber + result.frames) + ": it had " +
                  std::to_string(result.partialBytes) + " of the " +
                  std::to_string(plan.frameBytes) + " bytes of a " + args.size + " frame with " +
                  std::to_string(format.bytesPerPixel) +
                  " bytes a pixel; check --size and --pix-fmt against the stream");
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
