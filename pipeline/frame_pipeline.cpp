/*
 * Streams fixed-size frames from standard input to standard output while several threads render
 * them. The thread that calls Run reads, jobs_ workers render and one more thread writes in frame
 * order. A slot's state passes from Free to Read to Rendered and back to Free, and tells which
 * stage may touch its pixels outside the lock. The states and counters are guarded by mutex_, and
 * each change is announced through changed_. The first failure is kept and brings the stages to an
 * end.
 */
#include "pipeline/frame_pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "pipeline/memory_budget.h"
#include "render/parallel_render.h"

namespace spallow::pipeline {
namespace {

// Reads up to size bytes; fewer only at the end of the stream, or once `stop` is readable: a
// reader that waits on a pipe whose writer keeps it open must not outlive a failed output.
size_t ReadFully(uint8_t* data, size_t size, int stop) {
  size_t done = 0;
  while (done < size) {
    pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    // Checked before the input, so a stop wins even when both are readable.
    if (ready[1].revents != 0) return done;
    const ssize_t got = read(STDIN_FILENO, data + done, size - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

void WriteFully(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t put = write(STDOUT_FILENO, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(put);
  }
}

}  // namespace

FramePipeline::FramePipeline(size_t frameBytes, unsigned jobs, size_t depth, RenderFn render)
    : frameBytes_(frameBytes), jobs_(std::max(jobs, 1u)), render_(std::move(render)) {
  slots_.resize(std::max<size_t>(depth, 1));
  // The stop byte is never read back, so once written it makes every later poll return at once.
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    throw Failure(std::string("cannot start the stream: ") + std::strerror(errno));
  }
}

FramePipeline::~FramePipeline() {
  close(stop_[0]);
  close(stop_[1]);
}

// Nothing here resets the counters, failure_ or the stop byte, so an object serves one run.
FramePipeline::Result FramePipeline::Run(const std::function<void()>& written) {
  std::vector<std::jthread> threads;
  try {
    for (unsigned j = 0; j < jobs_; ++j) threads.emplace_back([this, j] { RenderFrames(j); });
    threads.emplace_back([this, &written] { WriteFrames(written); });
  } catch (const std::system_error& e) {
    // With 4 jobs, a failure on the second worker finds one thread started and reports thread 3 of
    // 6.
    const int failed = static_cast<int>(threads.size()) + 2;  // this thread reads
    // Must come before the join: threads already started wait on changed_ and would otherwise
    // never return.
    Fail(e.what());
    threads.clear();  // joins
    throw ThreadStartError("for the stream", failed, static_cast<int>(jobs_) + 2, e);
  }
  ReadFrames();
  threads.clear();  // joins
  return {written_, partialBytes_, failure_};
}

// Takes mutex_ itself, so callers must not hold it. Setting inputDone_ is what releases the
// workers, whose wait does not look at failure_.
void FramePipeline::Fail(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = why;
  inputDone_ = true;
  changed_.notify_all();
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = write(stop_[1], &byte, 1);  // wakes the reader
}

void FramePipeline::ReadFrames() {
  for (int64_t frame = 0;; ++frame) {
    Slot& slot = SlotOf(frame);
    {
      std::unique_lock lock(mutex_);
      // Waiting for a Free slot keeps the reader from running ahead of the writer without limit.
      changed_.wait(lock, [&] { return slot.state == State::Free || !failure_.empty(); });
      if (!failure_.empty()) return;
    }
    try {
      try {
        slot.pixels.resize(frameBytes_);
      } catch (const std::bad_alloc&) {
        throw Failure("cannot allocate the " + Bytes(frameBytes_) + " of frame " +
                      std::to_string(frame + 1) + " in memory: out of memory");
      }
      const size_t got = ReadFully(slot.pixels.data(), frameBytes_, stop_[0]);
      std::lock_guard lock(mutex_);
      // A stop also cuts ReadFully short; without this test those bytes would pass for a partial
      // last frame.
      if (!failure_.empty()) return;
      // With 100-byte frames, 250 bytes of input give two frames and partialBytes_ 50; the tail is
      // not rendered.
      if (got < frameBytes_) {
        partialBytes_ = got;
        inputDone_ = true;
      } else {
        slot.state = State::Read;
        ++read_;
      }
      changed_.notify_all();
      if (inputDone_) return;
    } catch (const std::exception& e) {
      Fail(e.what());
      return;
    }
  }
}

void FramePipeline::RenderFrames(unsigned worker) {
  while (true) {
    int64_t frame = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return rendering_ < read_ || inputDone_; });
      // Leaves only when no read frame is unclaimed, so the end of input does not drop frames
      // still queued.
      if (rendering_ >= read_) return;
      // Claimed under the lock, so no two workers get the same frame; they may finish out of
      // order.
      frame = rendering_++;
    }
    Slot& slot = SlotOf(frame);
    render_(slot.pixels.data(), frame, worker);
    std::lock_guard lock(mutex_);
    slot.state = State::Rendered;
    changed_.notify_all();
  }
}

void FramePipeline::WriteFrames(const std::function<void()>& written) {
  for (int64_t frame = 0;; ++frame) {
    Slot& slot = SlotOf(frame);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        // With read_ at 5 and the input done, the writer still waits for frame 4 and ends at frame
        // 5.
        return slot.state == State::Rendered || (inputDone_ && frame >= read_) || !failure_.empty();
      });
      if (slot.state != State::Rendered || !failure_.empty()) return;
    }
    try {
      WriteFully(slot.pixels.data(), frameBytes_);
    } catch (const std::exception& e) {
      Fail(e.what());
      return;
    }
    // Runs on the writer thread without the lock, before the slot is freed for the reader.
    written();
    std::lock_guard lock(mutex_);
    slot.state = State::Free;
    written_ = frame + 1;
    changed_.notify_all();
  }
}

}  // namespace spallow::pipeline
