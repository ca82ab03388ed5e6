// Frames in parallel on the standard library's threads.
#ifndef SPALLOW_TOOLS_PARALLEL_H
#define SPALLOW_TOOLS_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace spallow::cli {

inline unsigned AllCores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// Frames at once: as asked, or by default as many as fill every core when each frame takes
// `threads` of them.
inline unsigned FrameJobs(unsigned jobs, unsigned threads) {
  return jobs != 0 ? jobs : std::max(1u, AllCores() / std::max(threads, 1u));
}

// Calls work(i) for every i below count on up to jobs threads (this one included), each i once.
// work must not throw.
template <class Work>
void ParallelFor(size_t count, unsigned jobs, const Work& work) {
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> threads;
  const size_t helpers = std::min<size_t>(std::max(jobs, 1u), count) - (count > 0 ? 1 : 0);
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(worker);
  worker();
}

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_PARALLEL_H
