// Raw frames as pipes carry them (ffmpeg's rawvideo): their size and pixel layouts, how many
// fit in memory at once, and the effect on a stream of them from standard input to standard
// output.
#ifndef SPALLOW_PIPELINE_RAW_FRAMES_H
#define SPALLOW_PIPELINE_RAW_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/frame_pipeline.h"
#include "render/render_pass.h"

namespace spallow::pipeline {

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

// "--size" text, WIDTHxHEIGHT: a UsageError for anything else, or more pixels than maxPixels.
FrameSize ParseSize(const std::string& text, uint64_t maxPixels);

struct PixelFormat {
  AlphaPosition alpha = AlphaPosition::Last;
  size_t bytesPerPixel = 4;
  bool deep = false;  // 16-bit samples
  bool bigEndian = false;
};

// "--pix-fmt" text, ffmpeg's names; a UsageError naming those accepted for any other.
PixelFormat ParsePixelFormat(const std::string& text);

// Frames in flight are held in memory at once; this bounds them for very large frames.
inline constexpr size_t kStreamBatchBytes = size_t{1} << 30;

// How many frames a stream renders and holds at once.
struct StreamFrames {
  size_t frameBytes = 0;  // of a frame as it comes in
  size_t heldBytes = 0;   // of a frame in rendering: a deep one also holds its 8-bit alphas
  unsigned jobs = 1;      // rendered at once
  size_t depth = 3;       // held at once: every job's, and one each in reading and writing
  unsigned wanted = 1;    // the jobs asked for; more than jobs where the memory holds fewer
};

// jobs and threads as the options give them (jobs 0: as many as fill the cores, or as fit the
// memory available). Failure naming "--size sizeText" where one frame is more than the memory
// available.
StreamFrames PlanStream(FrameSize size, const PixelFormat& format, const std::string& sizeText,
                        unsigned jobs, unsigned threads);

// Frames from standard input to standard output in their order, rendered plan.jobs at once, each
// in bands on `threads`; settingsAt: the effect on the frame of that index from 0. written: after
// each frame is written. Throws ThreadStartError before reading anything, and a failure to start.
FramePipeline::Result StreamRawFrames(FrameSize size, const PixelFormat& format,
                                      const StreamFrames& plan, unsigned threads,
                                      const std::function<NoiseSettings(int64_t)>& settingsAt,
                                      const std::function<void()>& written);

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_RAW_FRAMES_H
