// Band-parallel rendering for callers that may use threads (the command-line tool, the open-host
// adapters, the benchmarks). The exported Render never uses it: a host expects Render to stay on
// its own thread and to allocate nothing.
#ifndef SPALLOW_RENDER_PARALLEL_RENDER_H
#define SPALLOW_RENDER_PARALLEL_RENDER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "render/render_pass.h"

namespace spallow {

// The cores this process may run on: its affinity mask where the system has one (taskset, Slurm
// and containers narrow it), else every core; at least 1.
int AvailableCores();

// A thread that could not be started (a process or address-space limit, a container). Whoever
// throws it has stopped and joined the threads it had started.
class ThreadStartError : public std::runtime_error {
 public:
  // index: the one that failed, counted from 1, of count; role says what the threads were for.
  ThreadStartError(std::string_view role, int index, int count, const std::system_error& cause);
};

// A set of threads that splits frames into bands of rows, one band per thread, the calling
// thread taking one of them. Each band's generators start where a serial pass would have them,
// so a frame comes out with exactly the bits of RenderFrame. Keep one for many frames: the
// threads start once. One frame at a time per instance.
class ParallelRenderer {
 public:
  // threads: how many threads render, the caller included; 0 or less means one per core.
  // Throws ThreadStartError if one cannot be started.
  explicit ParallelRenderer(int threads);
  ~ParallelRenderer();
  ParallelRenderer(const ParallelRenderer&) = delete;
  ParallelRenderer& operator=(const ParallelRenderer&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void RenderFrame(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                   const Image& out, KernelChoice kernels = KernelChoice::Fastest);

  // Calls work(rowBegin, rowEnd) once for each band of rows [0, height) on the threads and
  // returns when all are done. For work of the same shape as a frame, such as a copy.
  template <class Work>
  void ForEachBand(int32_t height, const Work& work) {
    RunBands(
        height,
        [](const void* context, int32_t rowBegin, int32_t rowEnd) {
          (*static_cast<const Work*>(context))(rowBegin, rowEnd);
        },
        &work);
  }

 private:
  using BandCall = void (*)(const void* context, int32_t rowBegin, int32_t rowEnd);
  void RunBands(int32_t height, BandCall call, const void* context);
  void WorkerLoop();
  void StopWorkers();
  // Runs bands of the current task until none is left.
  void TakeBands();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // The current task, guarded by mutex_.
  uint64_t generation_ = 0;
  bool stopping_ = false;
  int busyWorkers_ = 0;
  BandCall call_ = nullptr;
  const void* context_ = nullptr;
  int32_t height_ = 0;
  int32_t bands_ = 0;
  int32_t nextBand_ = 0;
};

// One frame on `threads` threads (0 or less: one per core) that start and end with the call;
// the same bits as RenderFrame. Throws ThreadStartError if a thread cannot be started.
void RenderFrameParallel(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                         const Image& out, int threads,
                         KernelChoice kernels = KernelChoice::Fastest);

}  // namespace spallow

#endif  // SPALLOW_RENDER_PARALLEL_RENDER_H
