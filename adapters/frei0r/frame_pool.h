// The threads the frei0r filter renders its frames on, one set for every instance of a process.
#ifndef SPALLOW_ADAPTERS_FREI0R_FRAME_POOL_H
#define SPALLOW_ADAPTERS_FREI0R_FRAME_POOL_H

#include "render/render_pass.h"

namespace spallow::frei0r {

// Threads for a frame: SPALLOW_THREADS when it is a whole number from 1 to kMaxThreads (1 renders
// on the host's thread alone), otherwise one per core.
inline constexpr int kMaxThreads = 256;
int FrameThreads();

// Instances announce themselves so the threads start with the first frame that needs them and
// end with the last instance.
void InstanceCreated();
void InstanceDestroyed();
// Ends the threads now (f0r_deinit); the next frame starts them again.
void ReleaseFramePool();

// RenderFrame's bits, in bands on the shared threads. A frame that finds them busy with another
// instance's frame, or a process where they cannot start, renders on the caller's thread.
void RenderFrameInBands(const NoiseSettings& settings, const ConstImage& in, const Image& out);

}  // namespace spallow::frei0r

#endif  // SPALLOW_ADAPTERS_FREI0R_FRAME_POOL_H
