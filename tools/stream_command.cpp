#include "tools/stream_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "tools/apply_effect.h"
#include "tools/cli_error.h"
#include "tools/frame_pipeline.h"
#include "tools/memory_budget.h"
#include "tools/parallel.h"
#include "tools/parse.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba - |
    spallow stream --size 1920x1080 --amount 30 --noise uniform-animation --phase 0@1,360@241 |
    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 24 -i - -c:v qtrle out.mov
  spallow stream --size 640x360 --pix-fmt argb --amount 50 < frames.raw > noisy.raw)";

// Frames in flight are held in memory at once; this bounds them for very large frames.
constexpr size_t kBatchBytes = size_t{1} << 30;

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

FrameSize ParseSize(const std::string& text, uint64_t maxPixels) {
  const size_t x = text.find('x');
  const auto width = x == std::string::npos ? std::nullopt : ParseInt(text.substr(0, x));
  const auto height = x == std::string::npos ? std::nullopt : ParseInt(text.substr(x + 1));
  if (!width || !height || *width < 1 || *height < 1 || *width > INT32_MAX / 4 ||
      *height > INT32_MAX) {
    throw UsageError("--size: \"" + text +
                     "\" is not a frame size; accepted: WIDTHxHEIGHT in pixels, for example "
                     "1920x1080");
  }
  if (static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) > maxPixels) {
    throw UsageError("--size: " + text + " is more than the limit of " + std::to_string(maxPixels) +
                     " pixels; raise it with --max-pixels");
  }
  return {static_cast<int32_t>(*width), static_cast<int32_t>(*height)};
}

// The effect reads and writes only alpha, so the colour order does not matter, only where the
// alpha byte is.
AlphaPosition ParsePixelFormat(const std::string& text) {
  const std::string name = Lowercase(text);
  if (name == "rgba" || name == "bgra") return AlphaPosition::Last;
  if (name == "argb" || name == "abgr") return AlphaPosition::First;
  throw UsageError("--pix-fmt: \"" + text +
                   "\" is not a pixel format; accepted: rgba, argb (and bgra, abgr: the colour "
                   "bytes are never changed)");
}

}  // namespace

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args) {
  CLI::App* command = app.add_subcommand(
      "stream", "Apply the effect to raw frames from standard input, to standard output");
  command->add_option("--size,-s", args.size, "frame size in pixels")->type_name("WxH")->required();
  command
      ->add_option("--pix-fmt", args.pixelFormat,
                   "byte order of the pixels: rgba (alpha last) or argb (alpha first) "
                   "(default rgba)")
      ->type_name("rgba|argb");
  AddEffectOptions(*command, args.effect);
  command
      ->add_option("--start-number", args.startNumber,
                   "frame number of the first frame, for keys over frames (default 1)")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40).description(""));
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kMaxPixelsOption,
                   {.quiet = "no progress or notice",
                    .maxPixels = "refuse a --size with more pixels than this"});
  command->footer(kExamples);
  return command;
}

int RunStream(const StreamArgs& args) {
  const FrameSize size = ParseSize(args.size, args.shared.maxPixels);
  const AlphaPosition alpha = ParsePixelFormat(args.pixelFormat);
  const EffectSetup setup = ResolveEffect(args.effect);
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
  const std::string notice = ZeroAmountNotice(setup);
  if (!args.shared.quiet && !notice.empty())
    std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());

  const size_t frameBytes = 4 * static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  // Enough frames for every job and one each in reading and writing, within a budget.
  unsigned jobs = FrameJobs(args.shared.jobs, args.shared.threads);
  size_t depth = std::clamp<size_t>(kBatchBytes / frameBytes, 3, size_t{jobs} + 2);
  if (const uint64_t available = AvailableMemory(); available != 0) {
    if (frameBytes > available) {
      throw Failure("--size " + args.size + ": a frame takes " + Bytes(frameBytes) +
                    " (4 bytes a pixel), more than the " + Bytes(available) +
                    " of memory available");
    }
    depth = FramesWithin(static_cast<unsigned>(depth), frameBytes, available);
  }
  if (const unsigned fit = static_cast<unsigned>(std::max<size_t>(depth, 3) - 2);
      args.shared.jobs == 0 && fit < jobs) {
    if (!args.shared.quiet) {
      std::fprintf(stderr,
                   "spallow: note: %s: %s frames take %s each, and a stream holds %zu at once "
                   "(within %s, or the memory available); --jobs sets the number\n",
                   FewerFrames(fit, jobs).c_str(), args.size.c_str(), Bytes(frameBytes).c_str(),
                   depth, Bytes(kBatchBytes).c_str());
    }
    jobs = fit;
  }
  // Larger pipe buffers mean fewer wake-ups per frame; where the system says no, nothing changes.
#ifdef F_SETPIPE_SZ
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  const auto bands = BandRenderers(jobs, args.shared.threads);
  FramePipeline pipeline(
      frameBytes, jobs, depth, [&](uint8_t* pixels, int64_t index, unsigned worker) {
        const Image image{pixels, 4 * static_cast<ptrdiff_t>(size.width), size.width, size.height};
        ApplyInPlace(setup.AtFrame(args.startNumber + index), alpha, image,
                     bands.empty() ? nullptr : bands[worker].get());
      });
  Progress progress(0, ShowsProgress(args.shared.quiet));
  const FramePipeline::Result result = pipeline.Run([&] { progress.Advance(); });
  progress.Finish();
  if (!result.failure.empty()) throw Failure(result.failure);
  if (result.partialBytes != 0) {
    throw Failure("standard input ended inside frame " +
                  std::to_string(args.startNumber + result.frames) + ": it had " +
                  std::to_string(result.partialBytes) + " of the " + std::to_string(frameBytes) +
                  " bytes of a " + args.size +
                  " frame with 4 bytes a pixel; check --size and --pix-fmt against the stream");
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
