#include "pipeline/frame_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "base/errors.h"
#include "imageio/apply_effect.h"
#include "imageio/image_job.h"
#include "imageio/output_file.h"
#include "imageio/webp_io.h"
#include "pipeline/frame_memory.h"
#include "pipeline/memory_budget.h"
#include "pipeline/threads.h"
#include "render/parallel_for.h"

namespace spallow::pipeline {
namespace {

// name: how messages call the file ("standard input", or its path in quotes). A pipe has no
// end it must reach: what would not fit in memory is refused rather than read until the system
// runs out.
std::vector<uint8_t> ReadAll(std::FILE* file, const std::string& name) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t got = 0;
  const uint64_t available = AvailableMemory();
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (available != 0 && bytes.size() + got > available / 2) {
      throw Failure("cannot read " + name + ": it holds more than half the " + Bytes(available) +
                    " of memory available; what is read whole (standard input, a pipe) must fit "
                    "in memory beside its pixels");
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (std::ferror(file)) throw Failure("cannot read " + name + ": " + std::strerror(errno));
  return bytes;
}

// A single image is written on every core. A sequence's frames each on one thread: its frame
// jobs fill the cores already, and so its files come out the same bytes at any number of jobs.
int PngThreads(bool sequence) {
  return sequence ? 1 : static_cast<int>(AllCores());
}

// An 8-bit PNG read by our own reader: from bytes when given, else from the file.
imageio::RgbaImage ReadEightBitPng(const std::string& path, const std::string& name,
                                   const std::vector<uint8_t>* bytes, uint64_t maxPixels,
                                   imageio::PngChunks* chunks, bool* grey) {
  if (bytes == nullptr) return imageio::ReadPng(path, maxPixels, chunks, grey);
  std::FILE* memory = fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb");
  if (memory == nullptr) throw Failure("out of memory");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(memory, &std::fclose);
  return imageio::ReadPng(memory, name, maxPixels, chunks, grey);
}

// still: the input's bytes, read once for every frame; null: read task.in.
void RenderOne(const FrameTask& task, const NoiseSettings& settings, const FrameWork& work,
               ParallelRenderer* bands, int pngThreads, const std::vector<uint8_t>* still) {
  const imageio::OutputPlan& plan = work.plan;
  const std::string& format = plan.format;
  const std::string name = task.in == "-" ? "standard input" : task.in;
  std::vector<uint8_t> ownBytes;
  const bool once = still == nullptr && ReadOnlyOnce(task.in);
  if (once) ownBytes = ReadWhole(task.in);
  const bool fromInput = still != nullptr || once;
  const std::vector<uint8_t>& bytes = still != nullptr ? *still : ownBytes;
  const std::vector<uint8_t> head = fromInput ? std::vector<uint8_t>() : FileHead(task.in);
  const std::vector<uint8_t>& start = fromInput ? bytes : head;
  // 8-bit PNG to PNG keeps its own reader and writer: exact, fastest, and its chunks kept as
  // stored.
  if (OwnPngPath(format, plan.alpha, start)) {
    // Large frames stream through in bands, each rendered as that window of the whole frame.
    if (!fromInput && imageio::StreamPng(task.in, task.out, work.maxPixels, kStreamFromPixels,
                                         plan.pngLevel, [&](const Image& band, int32_t firstRow) {
                                           imageio::ApplyInPlace(settings, AlphaPosition::Last,
                                                                 band, bands, firstRow);
                                         })) {
      return;
    }
    imageio::PngChunks chunks;
    bool grey = false;  // and written back as grey+alpha
    imageio::RgbaImage image = ReadEightBitPng(task.in, name, fromInput ? &bytes : nullptr,
                                               work.maxPixels, &chunks, &grey);
    imageio::ApplyInPlace(settings, AlphaPosition::Last, image.View(), bands);
    imageio::WritePng(task.out, image, plan.pngLevel, chunks, pngThreads, grey);
    return;
  }
  // WebP to WebP needs nothing of the image-file module, whose libraries take longer to load than
  // the frame takes to code; its metadata chunks are kept as stored.
  if (OwnWebpPath(format, plan.alpha, start)) {
    imageio::WebpMetadata metadata;
    imageio::RgbaImage image = imageio::ReadWebp(
        fromInput ? bytes : ReadWhole(task.in), name, work.maxPixels,
        [&](int width, int height) { imageio::CheckWebpSize(task.out, width, height); }, &metadata);
    imageio::ApplyInPlace(settings, AlphaPosition::Last, image.View(), bands);
    imageio::WriteWebp(task.out, image, imageio::WebpLevel(plan.compression), metadata);
    return;
  }
  imageio::ImageJob job;
  job.in = name;
  job.bytes = fromInput ? &bytes : nullptr;
  job.out = task.out;
  job.format = format;
  job.compression = plan.compression;
  job.alpha = plan.alpha;
  job.maxPixels = work.maxPixels;
  job.settings = settings;
  job.bands = bands;
  job.streamFromPixels = kStreamFromPixels;
  // What the library cannot read, our reader hands over as pixels.
  imageio::RgbaImage decoded;
  imageio::PngChunks chunks;
  if (imageio::BeyondLibraryPngReader(start)) {
    decoded = ReadEightBitPng(task.in, name, job.bytes, work.maxPixels, &chunks, &job.decodedGrey);
    job.decoded = &decoded;
    job.chunks = &chunks;
  }
  imageio::RenderImageFile(job);
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool ReadOnlyOnce(const std::string& path) {
  struct stat info;
  return path == "-" || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode));
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  if (path == "-") return ReadAll(stdin, "standard input");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  return ReadAll(file, "\"" + path + "\"");
}

void CheckOutputFolders(const std::string& out, const std::vector<FrameTask>& tasks) {
  std::map<std::string, long> folders;  // each with the longest name it takes
  for (const FrameTask& task : tasks) {
    const imageio::OutputTarget target = imageio::ResolveOutput(task.out);
    if (target.kind != imageio::OutputTarget::Kind::File) continue;
    const std::string folder = imageio::FolderOf(target.path);
    auto [entry, added] = folders.emplace(folder, 0);
    if (added) entry->second = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t name = target.path.size() - target.path.find_last_of('/') - 1;
    if (entry->second > 0 && name > static_cast<size_t>(entry->second)) {
      throw UsageError("OUT \"" + out + "\": the name of frame " + std::to_string(task.frame) +
                       "'s file is " + std::to_string(name) + " bytes long, more than the " +
                       std::to_string(entry->second) +
                       " its folder takes; accepted: a frame-number pattern of fewer digits or "
                       "a shorter name");
    }
  }
  for (const auto& [folder, longest] : folders) {
    struct stat info;
    std::string why;
    if (stat(folder.c_str(), &info) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
      why = "it is not a folder";
    } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
      why = std::strerror(errno);
    }
    if (!why.empty()) {
      throw Failure("cannot write into the output folder \"" + folder + "\": " + why);
    }
  }
}

void RenderSingle(const FrameTask& task, const NoiseSettings& settings, const FrameWork& work,
                  ParallelRenderer* bands) {
  if (!ReadOnlyOnce(task.in)) {  // read whole first, and then it is too late
    FramesInFlight(MemoryOfFrame(task.in, nullptr, work.plan.format, work.plan.alpha,
                                 work.maxPixels, kStreamFromPixels),
                   "\"" + task.in + "\"", 1, true, work.quiet);
  }
  RenderOne(task, settings, work, bands, PngThreads(false), nullptr);
}

unsigned FramesAtOnce(const std::vector<FrameTask>& tasks, const FrameWork& work,
                      const std::vector<uint8_t>* still) {
  const auto jobs =
      static_cast<unsigned>(std::min<size_t>(FrameJobs(work.jobs, work.threads), tasks.size()));
  for (const FrameTask& task : tasks) {
    if ((still == nullptr && !Exists(task.in)) || (work.skipExisting && Exists(task.out))) continue;
    imageio::FrameMemory frame;
    try {
      frame = MemoryOfFrame(task.in, still, work.plan.format, work.plan.alpha, work.maxPixels,
                            kStreamFromPixels);
    } catch (const Failure&) {
      continue;
    }
    return FramesInFlight(frame, "\"" + task.in + "\"", jobs, work.jobs != 0, work.quiet);
  }
  return jobs;
}

std::vector<FrameOutcome> RenderFrames(const std::vector<FrameTask>& tasks,
                                       const std::function<NoiseSettings(int64_t)>& settingsAt,
                                       const FrameWork& work, unsigned jobs,
                                       const std::vector<uint8_t>* still,
                                       const std::function<void()>& done) {
  std::vector<FrameOutcome> outcomes(tasks.size());  // each set only by its own frame's job
  const auto bands = BandRenderers(jobs, work.threads);
  ParallelFor(tasks.size(), jobs, [&](size_t i, unsigned job) {
    const FrameTask& task = tasks[i];
    try {
      if (work.skipExisting && Exists(task.out)) {
        outcomes[i].kind = FrameOutcome::Kind::Skipped;
      } else {
        RenderOne(task, settingsAt(task.frame), work, bands.empty() ? nullptr : bands[job].get(),
                  PngThreads(true), still);
      }
    } catch (const std::bad_alloc&) {
      outcomes[i] = {FrameOutcome::Kind::Failed, "out of memory"};
    } catch (const std::exception& e) {
      outcomes[i] = {FrameOutcome::Kind::Failed, e.what()};
    }
    done();
  });
  return outcomes;
}

}  // namespace spallow::pipeline
