/*
 * Draws a status line that rewrites itself on standard error. Advance counts a frame under the
 * mutex and redraws at most about ten times a second, plus once at the last frame; Finish wipes
 * the line and also runs on destruction.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace spallow::cli {

bool ShowsProgress(bool quiet) {
  return !quiet && isatty(STDERR_FILENO) == 1;
}

Progress::Progress(int64_t total, bool show) : total_(total), show_(show) {}

void Progress::Advance() {
  if (!show_) return;
  std::lock_guard lock(mutex_);
  ++done_;
  const Clock::time_point now = Clock::now();
  // A few redraws a second are enough for the eye and cost nothing.
  if (now - lastDraw_ >= std::chrono::milliseconds(100) || done_ == total_) Draw(now);
}

// The caller must hold mutex_. With 25 of 100 frames done in 5 seconds, the bar has 30 * 25 / 100
// = 7 marks, the rate is 5 and the time left 75 / 5 = 15 seconds.
void Progress::Draw(Clock::time_point now) {
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
  char line[160];
  if (total_ > 0) {
    constexpr int64_t kBarWidth = 30;
    const auto filled = static_cast<size_t>(kBarWidth * done_ / total_);
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    const auto left = rate > 0 ? static_cast<long>(static_cast<double>(total_ - done_) / rate) : 0L;
    std::snprintf(line, sizeof line, "\r[%s] %lld/%lld frames  %.1f frames/s  %ld:%02ld left\x1b[K",
                  bar.c_str(), static_cast<long long>(done_), static_cast<long long>(total_), rate,
                  left / 60, left % 60);
  } else {
    std::snprintf(line, sizeof line, "\r%lld frames  %.1f frames/s\x1b[K",
                  static_cast<long long>(done_), rate);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}

void Progress::Finish() {
  if (!show_) return;
  std::lock_guard lock(mutex_);
  // Wipes only a line that was drawn, so a second call prints nothing.
  if (drawn_) std::fputs("\r\x1b[K", stderr);
  drawn_ = false;
}

}  // namespace spallow::cli
