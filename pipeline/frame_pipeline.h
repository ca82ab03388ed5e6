// The stream's frame pipeline: frames of a fixed size read from standard input, rendered on
// several threads and written to standard output in their order.
#ifndef SPALLOW_PIPELINE_FRAME_PIPELINE_H
#define SPALLOW_PIPELINE_FRAME_PIPELINE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace spallow::pipeline {

// Reading, rendering and writing overlap: one thread reads frames into free slots, the workers
// render them, another thread writes them out in order and frees their slots.
class FramePipeline {
 public:
  // worker: which of the jobs renders it.
  using RenderFn = std::function<void(uint8_t* pixels, int64_t index, unsigned worker)>;
  struct Result {
    int64_t frames = 0;       // whole frames read, rendered and written
    size_t partialBytes = 0;  // of a frame the input ended inside
    std::string failure;
  };

  // depth: frames held at once, at least 1; jobs + 2 keeps every worker busy.
  FramePipeline(size_t frameBytes, unsigned jobs, size_t depth, RenderFn render);
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Throws ThreadStartError, before reading anything, if a thread cannot be started.
  Result Run(const std::function<void()>& written);

 private:
  enum class State { Free, Read, Rendered };
  struct Slot {
    std::vector<uint8_t> pixels;
    State state = State::Free;
  };

  Slot& SlotOf(int64_t frame) { return slots_[static_cast<size_t>(frame) % slots_.size()]; }

  void Fail(const std::string& why);
  void ReadFrames();
  void RenderFrames(unsigned worker);
  void WriteFrames(const std::function<void()>& written);

  const size_t frameBytes_;
  const unsigned jobs_;
  const RenderFn render_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t read_ = 0;       // frames read whole
  int64_t rendering_ = 0;  // frames handed to a worker
  int64_t written_ = 0;
  bool inputDone_ = false;
  size_t partialBytes_ = 0;
  std::string failure_;
  int stop_[2] = {-1, -1};  // a pipe that Fail makes readable
};

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_FRAME_PIPELINE_H
