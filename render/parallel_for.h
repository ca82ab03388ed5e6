// Work in parallel on the standard library's threads: frames at once, or the parts of one.
#ifndef SPALLOW_RENDER_PARALLEL_FOR_H
#define SPALLOW_RENDER_PARALLEL_FOR_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "render/parallel_render.h"

namespace spallow {

inline unsigned AllCores() {
  return static_cast<unsigned>(AvailableCores());
}

// Calls work(i, worker) for every i below count on up to jobs threads (this one included), each i
// once; worker, below jobs, tells which thread calls. work must not throw. If a thread cannot be
// started, none of the work is done: ThreadStartError, with every started thread joined.
template <class Work>
void ParallelFor(size_t count, unsigned jobs, const Work& work) {
  const size_t workers = std::min<size_t>(std::max(jobs, 1u), count);
  if (workers == 0) return;
  std::atomic<size_t> next{0};
  enum Start : int { kWait, kGo, kGiveUp };
  std::atomic<int> start{kWait};
  const auto run = [&](unsigned worker) {
    start.wait(kWait);
    if (start.load() == kGiveUp) return;
    for (size_t i = next++; i < count; i = next++) work(i, worker);
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  try {
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(run, t);
  } catch (const std::system_error& e) {
    const int failed = static_cast<int>(threads.size()) + 2;  // this thread is the first
    start = kGiveUp;
    start.notify_all();
    threads.clear();  // joins
    throw ThreadStartError("for frames at once", failed, static_cast<int>(workers), e);
  }
  start = kGo;
  start.notify_all();
  run(0);
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_PARALLEL_FOR_H
