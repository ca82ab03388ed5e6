// One frame's job (read, render, write) and the frames of a sequence at once over such jobs:
// what `spallow render` runs once its arguments are settled.
#ifndef SPALLOW_PIPELINE_FRAME_JOB_H
#define SPALLOW_PIPELINE_FRAME_JOB_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/output_plan.h"
#include "imageio/png_io.h"
#include "pipeline/sequence_files.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace spallow::pipeline {

// Images of this many pixels or more (512 MB in memory at 8 bits) stream through in bands: a
// frame held whole would take more than a farm node's job may have. Below, the whole frame renders
// in bands on the frame's threads.
inline constexpr uint64_t kStreamFromPixels = uint64_t{1} << 27;

// What every frame of a render shares.
struct FrameWork {
  imageio::OutputPlan plan;
  uint64_t maxPixels = imageio::kDefaultMaxPixels;
  unsigned jobs = 0;     // frames at once as asked; 0: as many as the cores and the memory hold
  unsigned threads = 1;  // bands of each frame rendered at once
  bool skipExisting = false;
  bool quiet = false;  // no notice when fewer frames fit in memory than asked
};

// What became of one frame.
struct FrameOutcome {
  enum class Kind { Written, Skipped, Failed } kind = Kind::Written;
  std::string reason;  // of a failure
};

// As lstat sees it: a link counts, whether or not what it names exists.
bool Exists(const std::string& path);

// Standard input ("-"), a FIFO, a device: what cannot be read twice, so it is read whole first.
bool ReadOnlyOnce(const std::string& path);

// The whole of path ("-": standard input): a still read for every frame of a sequence, or an
// input that can be read only once. Failure where it cannot be read or would not fit in memory.
std::vector<uint8_t> ReadWhole(const std::string& path);

// One clear message before any work, rather than the same failure for every frame: a UsageError
// naming OUT for a frame whose file name is longer than its folder takes, a Failure for a folder
// that cannot be written into.
void CheckOutputFolders(const std::string& out, const std::vector<FrameTask>& tasks);

// A single image, on every core: first weighed against the memory available (where it can be
// read twice), then read, rendered and written. bands: from BandRenderers(1, work.threads), made
// by the caller so that a thread that cannot start fails before the frame is tried.
void RenderSingle(const FrameTask& task, const NoiseSettings& settings, const FrameWork& work,
                  ParallelRenderer* bands);

// The frames at once for a sequence: work.jobs, or at the default no more than the memory
// available holds, each frame taking what the first input to render takes (a missing or
// unreadable one fails on its own).
unsigned FramesAtOnce(const std::vector<FrameTask>& tasks, const FrameWork& work,
                      const std::vector<uint8_t>* still);

// Every task's frame, `jobs` at once, each on one thread and its bands, so that its files come out
// the same bytes at any number of jobs; a frame that fails leaves the others to render. still: the
// input's bytes, read once for every frame; null: each reads its own input. settingsAt: the effect
// at a frame. done: after each frame, from the thread that did it. Throws only when the threads
// cannot be started.
std::vector<FrameOutcome> RenderFrames(const std::vector<FrameTask>& tasks,
                                       const std::function<NoiseSettings(int64_t)>& settingsAt,
                                       const FrameWork& work, unsigned jobs,
                                       const std::vector<uint8_t>* still,
                                       const std::function<void()>& done);

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_FRAME_JOB_H
