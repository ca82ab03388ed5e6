#include "adapters/frei0r/frame_pool.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "render/parallel_render.h"

namespace spallow::frei0r {
namespace {

// One pool, not one an instance: MLT runs several instances on threads of its own, and a pool
// each would start cores x instances threads. Whoever holds `mutex` owns the pool, so a frame
// that cannot take it at once renders alone; the host is then rendering frames side by side
// already.
struct FramePool {
  std::mutex mutex;
  std::unique_ptr<ParallelRenderer> renderer;  // guarded by mutex
  bool serial = false;  // one thread asked for, or none could start; guarded by mutex
  int instances = 0;    // guarded by mutex

  ~FramePool() {
    const std::lock_guard lock(mutex);
    renderer.reset();
  }
};

FramePool& Pool() {
  static FramePool pool;
  return pool;
}

}  // namespace

int FrameThreads() {
  const char* text = std::getenv("SPALLOW_THREADS");
  if (text == nullptr || *text == '\0') return AvailableCores();
  int threads = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, threads);
  if (error == std::errc{} && stop == end && threads >= 1 && threads <= kMaxThreads) {
    return threads;
  }
  // A filter has no way to report an error, so this goes to the log the host shows.
  const int cores = AvailableCores();
  std::fprintf(stderr,
               "spallow: SPALLOW_THREADS=\"%s\" is not a whole number from 1 to %d; rendering on "
               "%d threads, one per core\n",
               text, kMaxThreads, cores);
  return cores;
}

void InstanceCreated() {
  FramePool& pool = Pool();
  const std::lock_guard lock(pool.mutex);
  ++pool.instances;
}

void InstanceDestroyed() {
  FramePool& pool = Pool();
  const std::lock_guard lock(pool.mutex);
  if (--pool.instances <= 0) {
    pool.instances = 0;
    pool.renderer.reset();
    pool.serial = false;
  }
}

void ReleaseFramePool() {
  FramePool& pool = Pool();
  const std::lock_guard lock(pool.mutex);
  pool.renderer.reset();
  pool.serial = false;
}

void RenderFrameInBands(const NoiseSettings& settings, const ConstImage& in, const Image& out) {
  FramePool& pool = Pool();
  std::unique_lock lock(pool.mutex, std::try_to_lock);
  if (lock.owns_lock() && pool.renderer == nullptr && !pool.serial) {
    const int threads = FrameThreads();
    try {
      if (threads > 1) pool.renderer = std::make_unique<ParallelRenderer>(threads);
    } catch (...) {
      // Threads that cannot start leave the frames to the host's thread, with the same bits.
    }
    pool.serial = pool.renderer == nullptr;
  }
  if (lock.owns_lock() && pool.renderer != nullptr) {
    pool.renderer->RenderFrame(settings, AlphaPosition::Last, in, out);
    return;
  }
  lock = {};
  RenderFrame(settings, AlphaPosition::Last, in, out);
}

}  // namespace spallow::frei0r
