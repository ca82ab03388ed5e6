#include "tools/stream_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/apply_effect.h"
#include "pipeline/frame_jobs.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/memory_budget.h"
#include "render/deep_alpha.h"
#include "render/parallel_for.h"
#include "tools/exit_codes.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba - |
    spallow stream --size 1920x1080 --amount 30 --noise uniform-animation --phase 0@1,360@241 |
    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 24 -i - -c:v qtrle out.mov
  spallow stream --size 640x360 --pix-fmt argb --amount 50 < frames.raw > noisy.raw
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba64le - |
    spallow stream --size 1920x1080 --pix-fmt rgba64le --amount 30 |
    ffmpeg -f rawvideo -pix_fmt rgba64le -s 1920x1080 -r 24 -i - -c:v prores_ks -profile:v 4444 \
      -pix_fmt yuva444p10le out.mov)";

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

struct PixelFormat {
  AlphaPosition alpha = AlphaPosition::Last;
  size_t bytesPerPixel = 4;
  bool deep = false;  // 16-bit samples
  bool bigEndian = false;
};

// The effect reads and writes only alpha, so the colour order does not matter, only where the
// alpha is.
PixelFormat ParsePixelFormat(const std::string& text) {
  const std::string name = Lowercase(text);
  if (name == "rgba" || name == "bgra") return {};
  if (name == "argb" || name == "abgr") return {.alpha = AlphaPosition::First};
  if (name == "rgba64le" || name == "bgra64le") return {.bytesPerPixel = 8, .deep = true};
  if (name == "rgba64be" || name == "bgra64be")
    return {.bytesPerPixel = 8, .deep = true, .bigEndian = true};
  throw UsageError("--pix-fmt: \"" + text +
                   "\" is not a pixel format; accepted: rgba, argb, rgba64le, rgba64be (and "
                   "bgra, abgr, bgra64le, bgra64be: the colour is never changed)");
}

uint32_t Load16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
}

void Store16(uint8_t* p, uint32_t v, bool bigEndian) {
  p[bigEndian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[bigEndian ? 1 : 0] = static_cast<uint8_t>(v);
}

// 16-bit RGBA: the alphas' nearest 8-bit values go through the effect in an 8-bit frame; an alpha
// the effect leaves unchanged keeps its 16 bits, and the colour is never touched.
void ApplyDeep(const NoiseSettings& settings, bool bigEndian, uint8_t* pixels, int32_t width,
               int32_t height, std::vector<uint8_t>& proxy, ParallelRenderer* bands) {
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  switch (PlanFrame(settings)) {
    case FramePlan::CopyInput:
    case FramePlan::LeaveOutput:
      return;
    case FramePlan::FillOutput:
      std::memset(pixels, 0, 8 * count);
      return;
    case FramePlan::Render:
      break;
  }
  proxy.resize(4 * count);
  for (size_t p = 0; p < count; ++p)
    proxy[4 * p + 3] =
        deep_alpha::EightBit(Load16(pixels + 8 * p + 6, bigEndian), deep_alpha::kMax16);
  ApplyInPlace(settings, AlphaPosition::Last,
               Image{proxy.data(), 4 * static_cast<ptrdiff_t>(width), width, height}, bands);
  for (size_t p = 0; p < count; ++p) {
    uint8_t* alpha = pixels + 8 * p + 6;
    Store16(alpha,
            deep_alpha::Stored(Load16(alpha, bigEndian), proxy[4 * p + 3], deep_alpha::kMax16),
            bigEndian);
  }
}

}  // namespace

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args) {
  CLI::App* command = app.add_subcommand(
      "stream", "Apply the effect to raw frames from standard input, to standard output");
  command->add_option("--size,-s", args.size, "frame size in pixels")->type_name("WxH")->required();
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
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kMaxPixelsOption,
                   {.quiet = "no progress or notice",
                    .maxPixels = "refuse a --size with more pixels than this"});
  command->footer(kExamples);
  return command;
}

int RunStream(const StreamArgs& args) {
  const FrameSize size = ParseSize(args.size, args.shared.maxPixels);
  const PixelFormat format = ParsePixelFormat(args.pixelFormat);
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

  const size_t pixelCount = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  const size_t frameBytes = format.bytesPerPixel * pixelCount;
  // A deep frame in rendering also holds its 8-bit alphas.
  const size_t heldBytes = frameBytes + (format.deep ? 4 * pixelCount : 0);
  const std::string perPixel = std::to_string(format.bytesPerPixel) + " bytes a pixel";
  // Enough frames for every job and one each in reading and writing, within a budget.
  unsigned jobs = FrameJobs(args.shared.jobs, args.shared.threads);
  size_t depth = std::clamp<size_t>(kBatchBytes / heldBytes, 3, size_t{jobs} + 2);
  if (const uint64_t available = AvailableMemory(); available != 0) {
    if (heldBytes > available) {
      throw Failure("--size " + args.size + ": a frame takes " + Bytes(heldBytes) + " (" +
                    perPixel + (format.deep ? " and its 8-bit alphas" : "") + "), more than the " +
                    Bytes(available) + " of memory available");
    }
    depth = FramesWithin(static_cast<unsigned>(depth), heldBytes, available);
  }
  if (const unsigned fit = static_cast<unsigned>(std::max<size_t>(depth, 3) - 2);
      args.shared.jobs == 0 && fit < jobs) {
    if (!args.shared.quiet) {
      std::fprintf(stderr,
                   "spallow: note: %s: %s frames take %s each, and a stream holds %zu at once "
                   "(within %s, or the memory available); --jobs sets the number\n",
                   FewerFrames(fit, jobs).c_str(), args.size.c_str(), Bytes(heldBytes).c_str(),
                   depth, Bytes(kBatchBytes).c_str());
    }
    jobs = fit;
  }
  // Larger pipe buffers mean fewer wake-ups per frame; where the system says no, nothing changes.
#ifdef F_SETPIPE_SZ
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  const auto bands = BandRenderers(jobs, args.shared.threads);
  std::vector<std::vector<uint8_t>> proxies(format.deep ? jobs : 0);
  FramePipeline pipeline(
      frameBytes, jobs, depth, [&](uint8_t* pixels, int64_t index, unsigned worker) {
        const NoiseSettings settings = setup.AtFrame(args.startNumber + index);
        ParallelRenderer* band = bands.empty() ? nullptr : bands[worker].get();
        if (format.deep) {
          ApplyDeep(settings, format.bigEndian, pixels, size.width, size.height, proxies[worker],
                    band);
          return;
        }
        const Image image{pixels, 4 * static_cast<ptrdiff_t>(size.width), size.width, size.height};
        ApplyInPlace(settings, format.alpha, image, band);
      });
  Progress progress(0, ShowsProgress(args.shared.quiet));
  const FramePipeline::Result result = pipeline.Run([&] { progress.Advance(); });
  progress.Finish();
  if (!result.failure.empty()) throw Failure(result.failure);
  if (result.partialBytes != 0) {
    throw Failure("standard input ended inside frame " +
                  std::to_string(args.startNumber + result.frames) + ": it had " +
                  std::to_string(result.partialBytes) + " of the " + std::to_string(frameBytes) +
                  " bytes of a " + args.size + " frame with " + perPixel +
                  "; check --size and --pix-fmt against the stream");
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
