#include "tools/stream_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/apply_effect.h"
#include "tools/cli_error.h"
#include "tools/memory_budget.h"
#include "tools/parallel.h"
#include "tools/parse.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba - |
    spallow stream --size 1920x1080 --amount 30 --noise uniform-animation --phase 0@1,360@241 |
    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 24 -i - -c:v qtrle out.mov
  spallow stream --size 640x360 --pix-fmt argb --amount 50 < frames.raw > noisy.raw)";

// Frames in flight are held in memory at once; this bounds them for very large frames.
constexpr size_t kBatchBytes = size_t{1} << 30;

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

FrameSize ParseSize(const std::string& text, uint64_t maxPixels) {
  const size_t x = text.find('x');
  const auto width = x == std::string::npos ? std::nullopt : ParseInt(text.substr(0, x));
  const auto height = x == std::string::npos ? std::nullopt : ParseInt(text.substr(x + 1));
  if (!width || !height || *width < 1 || *height < 1 || *width > INT32_MAX / 4 ||
      *height > INT32_MAX) {
    throw UsageError("--size: \"" + text +
                     "\" is not a frame size; accepted: WIDTHxHEIGHT in pixels, for example "
                     "1920x1080");
  }
  if (static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) > maxPixels) {
    throw UsageError("--size: " + text + " is more than the limit of " + std::to_string(maxPixels) +
                     " pixels; raise it with --max-pixels");
  }
  return {static_cast<int32_t>(*width), static_cast<int32_t>(*height)};
}

// The effect reads and writes only alpha, so the colour order does not matter, only where the
// alpha byte is.
AlphaPosition ParsePixelFormat(const std::string& text) {
  const std::string name = Lowercase(text);
  if (name == "rgba" || name == "bgra") return AlphaPosition::Last;
  if (name == "argb" || name == "abgr") return AlphaPosition::First;
  throw UsageError("--pix-fmt: \"" + text +
                   "\" is not a pixel format; accepted: rgba, argb (and bgra, abgr: the colour "
                   "bytes are never changed)");
}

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
  FramePipeline(size_t frameBytes, unsigned jobs, size_t depth, RenderFn render)
      : frameBytes_(frameBytes), jobs_(std::max(jobs, 1u)), render_(std::move(render)) {
    slots_.resize(std::max<size_t>(depth, 1));
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      throw Failure(std::string("cannot start the stream: ") + std::strerror(errno));
    }
  }
  ~FramePipeline() {
    close(stop_[0]);
    close(stop_[1]);
  }
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Throws ThreadStartError, before reading anything, if a thread cannot be started.
  Result Run(const std::function<void()>& written) {
    std::vector<std::jthread> threads;
    try {
      for (unsigned j = 0; j < jobs_; ++j) threads.emplace_back([this, j] { RenderFrames(j); });
      threads.emplace_back([this, &written] { WriteFrames(written); });
    } catch (const std::system_error& e) {
      const int failed = static_cast<int>(threads.size()) + 2;  // this thread reads
      Fail(e.what());
      threads.clear();  // joins
      throw ThreadStartError("for the stream", failed, static_cast<int>(jobs_) + 2, e);
    }
    ReadFrames();
    threads.clear();  // joins
    return {written_, partialBytes_, failure_};
  }

 private:
  enum class State { Free, Read, Rendered };
  struct Slot {
    std::vector<uint8_t> pixels;
    State state = State::Free;
  };

  Slot& SlotOf(int64_t frame) { return slots_[static_cast<size_t>(frame) % slots_.size()]; }

  void Fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    inputDone_ = true;
    changed_.notify_all();
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(stop_[1], &byte, 1);  // wakes the reader
  }

  void ReadFrames() {
    for (int64_t frame = 0;; ++frame) {
      Slot& slot = SlotOf(frame);
      {
        std::unique_lock lock(mutex_);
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
        if (!failure_.empty()) return;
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

  void RenderFrames(unsigned worker) {
    while (true) {
      int64_t frame = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return rendering_ < read_ || inputDone_; });
        if (rendering_ >= read_) return;
        frame = rendering_++;
      }
      Slot& slot = SlotOf(frame);
      render_(slot.pixels.data(), frame, worker);
      std::lock_guard lock(mutex_);
      slot.state = State::Rendered;
      changed_.notify_all();
    }
  }

  void WriteFrames(const std::function<void()>& written) {
    for (int64_t frame = 0;; ++frame) {
      Slot& slot = SlotOf(frame);
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return slot.state == State::Rendered || (inputDone_ && frame >= read_) ||
                 !failure_.empty();
        });
        if (slot.state != State::Rendered || !failure_.empty()) return;
      }
      try {
        WriteFully(slot.pixels.data(), frameBytes_);
      } catch (const std::exception& e) {
        Fail(e.what());
        return;
      }
      written();
      std::lock_guard lock(mutex_);
      slot.state = State::Free;
      written_ = frame + 1;
      changed_.notify_all();
    }
  }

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

}  // namespace

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args) {
  CLI::App* command = app.add_subcommand(
      "stream", "Apply the effect to raw frames from standard input, to standard output");
  command->add_option("--size,-s", args.size, "frame size in pixels")->type_name("WxH")->required();
  command
      ->add_option("--pix-fmt", args.pixelFormat,
                   "byte order of the pixels: rgba (alpha last) or argb (alpha first) "
                   "(default rgba)")
      ->type_name("rgba|argb");
  AddEffectOptions(*command, args.effect);
  command
      ->add_option("--start-number", args.startNumber,
                   "frame number of the first frame, for keys over frames (default 1)")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40).description(""));
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kMaxPixelsOption,
                   {.quiet = "no progress or notice",
                    .maxPixels = "refuse a --size with more pixels than this"});
  command->footer(kExamples);
  return command;
}

int RunStream(const StreamArgs& args) {
  const FrameSize size = ParseSize(args.size, args.shared.maxPixels);
  const AlphaPosition alpha = ParsePixelFormat(args.pixelFormat);
  const EffectSetup setup = ResolveEffect(args.effect);
  if (isatty(STDIN_FILENO) == 1) {
    throw UsageError(
        "standard input is a terminal: spallow stream reads raw frames; pipe or "
        "redirect them in");
  }
  if (isatty(STDOUT_FILENO) == 1) {
    throw UsageError(
        "standard output is a terminal: spallow stream writes raw frames; pipe or "
        "redirect them to a program or a file");
  }
  const std::string notice = ZeroAmountNotice(setup);
  if (!args.shared.quiet && !notice.empty())
    std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());

  const size_t frameBytes = 4 * static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
  // Enough frames for every job and one each in reading and writing, within a budget.
  unsigned jobs = FrameJobs(args.shared.jobs, args.shared.threads);
  size_t depth = std::clamp<size_t>(kBatchBytes / frameBytes, 3, size_t{jobs} + 2);
  if (const uint64_t available = AvailableMemory(); available != 0) {
    if (frameBytes > available) {
      throw Failure("--size " + args.size + ": a frame takes " + Bytes(frameBytes) +
                    " (4 bytes a pixel), more than the " + Bytes(available) +
                    " of memory available");
    }
    depth = FramesWithin(static_cast<unsigned>(depth), frameBytes, available);
  }
  if (const unsigned fit = static_cast<unsigned>(std::max<size_t>(depth, 3) - 2);
      args.shared.jobs == 0 && fit < jobs) {
    if (!args.shared.quiet) {
      std::fprintf(stderr,
                   "spallow: note: %s: %s frames take %s each, and a stream holds %zu at once "
                   "(within %s, or the memory available); --jobs sets the number\n",
                   FewerFrames(fit, jobs).c_str(), args.size.c_str(), Bytes(frameBytes).c_str(),
                   depth, Bytes(kBatchBytes).c_str());
    }
    jobs = fit;
  }
  // Larger pipe buffers mean fewer wake-ups per frame; where the system says no, nothing changes.
#ifdef F_SETPIPE_SZ
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  const auto bands = BandRenderers(jobs, args.shared.threads);
  FramePipeline pipeline(
      frameBytes, jobs, depth, [&](uint8_t* pixels, int64_t index, unsigned worker) {
        const Image image{pixels, 4 * static_cast<ptrdiff_t>(size.width), size.width, size.height};
        ApplyInPlace(setup.AtFrame(args.startNumber + index), alpha, image,
                     bands.empty() ? nullptr : bands[worker].get());
      });
  Progress progress(0, ShowsProgress(args.shared.quiet));
  const FramePipeline::Result result = pipeline.Run([&] { progress.Advance(); });
  progress.Finish();
  if (!result.failure.empty()) throw Failure(result.failure);
  if (result.partialBytes != 0) {
    throw Failure("standard input ended inside frame " +
                  std::to_string(args.startNumber + result.frames) + ": it had " +
                  std::to_string(result.partialBytes) + " of the " + std::to_string(frameBytes) +
                  " bytes of a " + args.size +
                  " frame with 4 bytes a pixel; check --size and --pix-fmt against the stream");
  }
  return kExitSuccess;
}

}  // namespace spallow::cli
