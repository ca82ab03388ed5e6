// The threads a render takes: how many frames render at once, and the band threads of each.
#ifndef SPALLOW_PIPELINE_THREADS_H
#define SPALLOW_PIPELINE_THREADS_H

#include <algorithm>
#include <memory>
#include <vector>

#include "render/parallel_for.h"
#include "render/parallel_render.h"

namespace spallow::pipeline {

// Frames at once: as asked, or by default as many as fill every core when each frame takes
// `threads` of them.
inline unsigned FrameJobs(unsigned jobs, unsigned threads) {
  return jobs != 0 ? jobs : std::max(1u, AllCores() / std::max(threads, 1u));
}

// The band threads of each of `jobs` frame jobs, started before any work so that a thread that
// cannot start fails the run before it begins; empty when frames are not split into bands.
inline std::vector<std::unique_ptr<ParallelRenderer>> BandRenderers(unsigned jobs,
                                                                    unsigned threads) {
  std::vector<std::unique_ptr<ParallelRenderer>> renderers;
  if (threads <= 1) return renderers;
  for (unsigned j = 0; j < jobs; ++j) {
    renderers.push_back(std::make_unique<ParallelRenderer>(static_cast<int>(threads)));
  }
  return renderers;
}

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_THREADS_H
