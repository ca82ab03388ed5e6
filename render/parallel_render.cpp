/*
 * Splits rows into bands and runs them on a pool of waiting threads plus the calling one. RunBands
 * publishes a task under the mutex by raising a generation number, wakes the workers, takes bands
 * itself, then waits until every worker has reported back. Bands come one at a time from a shared
 * counter, so a thread that finishes early takes the next. The task holds a bare pointer to the
 * caller's callable, which that wait keeps valid.
 */
#include "render/parallel_render.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <string>

namespace spallow {
namespace {

int ThreadCount(int threads) {
  return threads > 0 ? threads : AvailableCores();
}

}  // namespace

int AvailableCores() {
#if defined(__linux__)
  // hardware_concurrency counts every core of the machine, whatever the process may use.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

ThreadStartError::ThreadStartError(std::string_view role, int index, int count,
                                   const std::system_error& cause)
    : std::runtime_error("cannot start thread " + std::to_string(index) + " of " +
                         std::to_string(count) + " " + std::string(role) + ": " +
                         cause.code().message()) {}

ParallelRenderer::ParallelRenderer(int threads) {
  const int count = ThreadCount(threads);
  workers_.reserve(static_cast<size_t>(count - 1));
  try {
    for (int i = 1; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error& e) {
    // No destructor runs for a constructor that throws: the started workers must end here.
    const int failed = static_cast<int>(workers_.size()) + 2;  // the caller is the first
    StopWorkers();
    throw ThreadStartError("for the bands of a frame", failed, count, e);
  }
}

ParallelRenderer::~ParallelRenderer() {
  StopWorkers();
}

void ParallelRenderer::StopWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void ParallelRenderer::RenderFrame(const NoiseSettings& settings, AlphaPosition alpha,
                                   const ConstImage& in, const Image& out, KernelChoice kernels) {
  if (PlanFrame(settings) != FramePlan::Render || out.width <= 0 || out.height <= 0) return;
  ForEachBand(out.height, [&](int32_t rowBegin, int32_t rowEnd) {
    RenderRows(settings, alpha, in, out, rowBegin, rowEnd, kernels);
  });
}

void ParallelRenderer::RunBands(int32_t height, BandCall call, const void* context) {
  if (height <= 0) return;
  const auto bands = std::min<int32_t>(height, threads());
  if (bands == 1) {
    call(context, 0, height);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    call_ = call;
    context_ = context;
    height_ = height;
    bands_ = bands;
    nextBand_ = 0;
    // Counts workers, not bands: with 8 threads and 3 rows there are 3 bands, yet all 7 workers
    // must wake and report back, even those that find no band left. No worker can then still be
    // reading this task when the next one overwrites it.
    busyWorkers_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  TakeBands();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return busyWorkers_ == 0; });
}

void ParallelRenderer::TakeBands() {
  for (;;) {
    int32_t band;
    {
      const std::lock_guard lock(mutex_);
      if (nextBand_ >= bands_) return;
      band = nextBand_++;
    }
    // Rows split as evenly as whole rows allow.
    const auto begin = static_cast<int32_t>(int64_t{height_} * band / bands_);
    // The next band begins by the same formula, so bands meet without gap or overlap: 10 rows in 4
    // bands give 0-2, 2-5, 5-7 and 7-10, ends excluded. The 64-bit product cannot overflow.
    const auto end = static_cast<int32_t>(int64_t{height_} * (band + 1) / bands_);
    call_(context_, begin, end);
  }
}

void ParallelRenderer::WorkerLoop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing generations, rather than relying on the signal alone, lets a worker that gets
      // here after the notify still pick up the task, and sends it back to sleep after a spurious
      // wake-up.
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    TakeBands();
    {
      const std::lock_guard lock(mutex_);
      --busyWorkers_;
    }
    finished_.notify_one();
  }
}

void RenderFrameParallel(const NoiseSettings& settings, AlphaPosition alpha, const ConstImage& in,
                         const Image& out, int threads, KernelChoice kernels) {
  // A thread without a row would have nothing to do, so 16 threads for 5 rows become 5; an empty
  // image gives 1 and starts none.
  const int count = std::min(ThreadCount(threads), std::max(out.height, 1));
  if (count == 1) {
    RenderFrame(settings, alpha, in, out, kernels);
    return;
  }
  ParallelRenderer renderer(count);
  renderer.RenderFrame(settings, alpha, in, out, kernels);
}

}  // namespace spallow
