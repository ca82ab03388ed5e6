/*
 * Parses the size and layout of raw frames, plans how many are held and rendered at once, and runs
 * the effect over the stream. The plan comes first, because its job count sizes the band renderers
 * and the 8-bit buffers that StreamRawFrames sets up before the pipeline runs. Each worker then
 * renders a frame in place in the pipeline's buffer, using the renderer and buffer of its own
 * index. Frames with 8-bit samples go to the effect directly, 16-bit ones through an 8-bit copy of
 * their alphas.
 */
#include "pipeline/raw_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/apply_effect.h"
#include "pipeline/memory_budget.h"
#include "pipeline/threads.h"
#include "render/deep_alpha.h"

namespace spallow::pipeline {
namespace {

// The bytes 0x12 0x34 load as 0x1234 in big-endian order and as 0x3412 otherwise, whatever the
// byte order of the machine.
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
    // The frame is input and output at once, so copying the input and leaving the output both mean
    // doing nothing.
    case FramePlan::CopyInput:
    case FramePlan::LeaveOutput:
      return;
    case FramePlan::FillOutput:
      std::memset(pixels, 0, 8 * count);
      return;
    case FramePlan::Render:
      break;
  }
  // The buffer is kept from frame to frame, so a worker allocates only when it has to grow. Only
  // its alpha bytes are set below; the colour bytes may hold anything.
  proxy.resize(4 * count);
  for (size_t p = 0; p < count; ++p)
    proxy[4 * p + 3] =
        deep_alpha::EightBit(Load16(pixels + 8 * p + 6, bigEndian), deep_alpha::kMax16);
  imageio::ApplyInPlace(settings, AlphaPosition::Last,
                        Image{proxy.data(), 4 * static_cast<ptrdiff_t>(width), width, height},
                        bands);
  for (size_t p = 0; p < count; ++p) {
    // The alpha is the fourth 16-bit sample, at byte 6 of 8. ParsePixelFormat gives deep formats
    // with the alpha last only, and this offset relies on that.
    uint8_t* alpha = pixels + 8 * p + 6;
    Store16(alpha,
            deep_alpha::Stored(Load16(alpha, bigEndian), proxy[4 * p + 3], deep_alpha::kMax16),
            bigEndian);
  }
}

}  // namespace

FrameSize ParseSize(const std::string& text, uint64_t maxPixels) {
  const size_t x = text.find('x');
  const auto width = x == std::string::npos ? std::nullopt : ParseInt(text.substr(0, x));
  const auto height = x == std::string::npos ? std::nullopt : ParseInt(text.substr(x + 1));
  // A quarter of INT32_MAX keeps a row of 4-byte pixels within 32 bits. With both sides bounded
  // here, the product below cannot overflow 64 bits.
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

StreamFrames PlanStream(FrameSize size, const PixelFormat& format, const std::string& sizeText,
                        unsigned jobs, unsigned threads) {
  StreamFrames plan;
  const size_t pixelCount = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  plan.frameBytes = format.bytesPerPixel * pixelCount;
  // The extra 4 bytes a pixel are the 8-bit frame ApplyDeep works in. They are counted for every
  // frame held, although only frames in rendering use one.
  plan.heldBytes = plan.frameBytes + (format.deep ? 4 * pixelCount : 0);
  // Enough frames for every job and one each in reading and writing, within a budget.
  plan.wanted = plan.jobs = FrameJobs(jobs, threads);
  // For 1920x1080 rgba a frame is 8294400 bytes, so the budget allows 129 and 8 jobs bring the
  // depth down to 10. A 7680x4320 deep frame holds 398131200 bytes, the budget allows 2, and the
  // depth is raised to 3.
  plan.depth = std::clamp<size_t>(kStreamBatchBytes / plan.heldBytes, 3, size_t{plan.jobs} + 2);
  // 0 means the amount is unknown, and the plan then rests on the budget alone.
  if (const uint64_t available = AvailableMemory(); available != 0) {
    if (plan.heldBytes > available) {
      throw Failure("--size " + sizeText + ": a frame takes " + Bytes(plan.heldBytes) + " (" +
                    std::to_string(format.bytesPerPixel) + " bytes a pixel" +
                    (format.deep ? " and its 8-bit alphas" : "") + "), more than the " +
                    Bytes(available) + " of memory available");
    }
    // This may go below 3, down to a single frame, since memory outranks keeping every worker
    // busy.
    plan.depth = FramesWithin(static_cast<unsigned>(plan.depth), plan.heldBytes, available);
  }
  // Two of the frames held are for reading and writing: a depth of 5 leaves 3 jobs. The maximum
  // with 3 keeps the unsigned subtraction from wrapping and leaves at least one job. A job count
  // given by the user is kept, and wanted still holds the number before the cut.
  if (const unsigned fit = static_cast<unsigned>(std::max<size_t>(plan.depth, 3) - 2);
      jobs == 0 && fit < plan.jobs) {
    plan.jobs = fit;
  }
  return plan;
}

FramePipeline::Result StreamRawFrames(FrameSize size, const PixelFormat& format,
                                      const StreamFrames& plan, unsigned threads,
                                      const std::function<NoiseSettings(int64_t)>& settingsAt,
                                      const std::function<void()>& written) {
  // Larger pipe buffers mean fewer wake-ups per frame; where the system says no, nothing changes.
#ifdef F_SETPIPE_SZ
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  const auto bands = BandRenderers(plan.jobs, threads);
  // One buffer for each worker, so they need no lock. This and bands are declared before the
  // pipeline, whose render function refers to them, and so are destroyed after it.
  std::vector<std::vector<uint8_t>> proxies(format.deep ? plan.jobs : 0);
  FramePipeline pipeline(
      plan.frameBytes, plan.jobs, plan.depth, [&](uint8_t* pixels, int64_t index, unsigned worker) {
        // Runs on the worker's thread, so settingsAt must allow calls from several threads at once
        // and not count on the order of the indices.
        const NoiseSettings settings = settingsAt(index);
        ParallelRenderer* band = bands.empty() ? nullptr : bands[worker].get();
        if (format.deep) {
          ApplyDeep(settings, format.bigEndian, pixels, size.width, size.height, proxies[worker],
                    band);
          return;
        }
        const Image image{pixels, 4 * static_cast<ptrdiff_t>(size.width), size.width, size.height};
        imageio::ApplyInPlace(settings, format.alpha, image, band);
      });
  return pipeline.Run(written);
}

}  // namespace spallow::pipeline
