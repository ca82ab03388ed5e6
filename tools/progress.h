// A progress line on standard error, for people watching a terminal: frames done, rate and time
// left. Nothing at all when standard error is not a terminal or --quiet is given.
#ifndef SPALLOW_TOOLS_PROGRESS_H
#define SPALLOW_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <mutex>

namespace spallow::cli {

bool ShowsProgress(bool quiet);

class Progress {
 public:
  // total 0: not known in advance (a stream).
  Progress(int64_t total, bool show);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance();  // one frame done; any thread
  void Finish();   // clears the line

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(Clock::time_point now);

  const int64_t total_;
  const bool show_;
  std::mutex mutex_;
  int64_t done_ = 0;
  bool drawn_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
};

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_PROGRESS_H
