#include "tools/render_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/apply_effect.h"
#include "imageio/image_job.h"
#include "imageio/output_file.h"
#include "imageio/output_plan.h"
#include "imageio/webp_io.h"
#include "pipeline/frame_jobs.h"
#include "pipeline/frame_memory.h"
#include "pipeline/frames.h"
#include "pipeline/memory_budget.h"
#include "pipeline/sequence_files.h"
#include "render/parallel_for.h"
#include "tools/exit_codes.h"
#include "tools/progress.h"

namespace spallow::cli {
namespace {

constexpr const char* kExamples = R"(Examples:
  spallow render in.png out.png --amount 40 --original-alpha add
  spallow render in.png out.png --amount 25 --noise squared --seed 12.5
  spallow render shot_%04d.png noisy_%04d.png --frames 1-100 --amount 30 \
      --noise uniform-animation --phase 0@1,360@101 --cycle 1
  spallow render in.####.png out.####.png --frames 1-240x2 --shard 0/4 --skip-existing
  spallow render logo.png noisy_%04d.png --frames 1-48 --amount 0@1,50@48 \
      --noise squared-animation --phase 0@1,360@48   # a still as every frame
  spallow render beauty.exr noisy.exr --amount 20 --compression dwaa:45
Deep images (16 and 32-bit, half, float, double): colour and every channel but alpha are kept bit
for bit; the alpha's nearest 8-bit value goes through the effect, an unchanged one keeps the stored
alpha exactly, a changed one a' is stored as the nearest value to a'/255 (16-bit: a'*257). Under
associated alpha (--alpha; OpenEXR's own) colour is scaled by the new alpha over the old. With
--alpha given, OUT of IN's format holds the colour in that convention, not converted; between
formats it is written in the writer's own (OpenEXR associated, TIFF either, marked; others straight).
Several subimages (OpenEXR parts, TIFF pages): the first is rendered, the others copied unchanged;
OUT must hold them all (.exr, .tif). MIP-mapped files (textures): the top level is rendered and,
where OUT holds levels (.exr, .tif, .tx), those below are made again from it by the library's
texture maker with the input's tile size, wrap modes and filter; other formats get the top alone.
Levels the library cannot make again (OpenEXR RIP maps, 32-bit integers, cube or volume textures)
are refused there. A channel type OUT lacks is widened so that every value reads back as stored:
half to float in TIFF (also where a subimage mixes half and float, since TIFF holds one type a
subimage), 8-bit to half and 16-bit to float in OpenEXR, 32-bit integers to double in DPX; where
no type holds them (double in OpenEXR, either in 8 or 16-bit formats) they are refused before any
work, and so are 32-bit integer channels beside others into TIFF.
WebP (by libwebp): written lossless with the colour under zero alpha kept, at most 16383 x 16383;
deeper inputs rounded to 8 bits. A lossy WebP reads as any other; an animated one is refused.
Images of 2^27 pixels or more stream through in bands of rows (rows of tiles for tiled files),
so memory stays a few bands; files of several subimages, interlaced PNGs, WebP, standard input
and a still rendered as every frame are read whole. --max-pixels weighs what is held at once: a
file read whole is refused above it; PNG, TIFF, OpenEXR and DPX files that can stream do so
above it too, refused only where their least band (a row, a strip, a row of tiles) holds more.)";

// What became of one frame, for --json.
struct Outcome {
  enum class Kind { Written, Skipped, Failed } kind = Kind::Written;
  std::string reason;
};

// On standard output, alone there: progress and notices go to standard error.
void PrintSummary(const std::vector<FrameTask>& tasks, const std::vector<Outcome>& outcomes,
                  bool sequence) {
  using Json = nlohmann::ordered_json;
  Json written = Json::array(), skipped = Json::array(), failed = Json::array();
  for (size_t i = 0; i < tasks.size(); ++i) {
    Json entry = Json::object();
    if (sequence) entry["frame"] = tasks[i].frame;
    entry["input"] = tasks[i].in;
    entry["output"] = tasks[i].out;
    switch (outcomes[i].kind) {
      case Outcome::Kind::Written:
        written.push_back(entry);
        break;
      case Outcome::Kind::Skipped:
        entry["reason"] = "the output exists (--skip-existing)";
        skipped.push_back(entry);
        break;
      case Outcome::Kind::Failed:
        entry["reason"] = outcomes[i].reason;
        failed.push_back(entry);
        break;
    }
  }
  const Json summary = {
      {"frames", tasks.size()}, {"written", written}, {"skipped", skipped}, {"failed", failed}};
  std::printf("%s\n", summary.dump(2).c_str());
  std::fflush(stdout);
}

// Standard output holds the summary, so it cannot also hold the image.
void CheckJsonOutput(const RenderArgs& args) {
  if (!args.json) return;
  struct stat out, standardOutput;
  const bool same =
      args.out == "-" ||
      (stat(args.out.c_str(), &out) == 0 && fstat(STDOUT_FILENO, &standardOutput) == 0 &&
       out.st_dev == standardOutput.st_dev && out.st_ino == standardOutput.st_ino);
  if (same) {
    throw UsageError("--json: OUT \"" + args.out +
                     "\" is standard output, where the summary goes; accepted: --json with OUT "
                     "a file, or OUT standard output without --json");
  }
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// One clear message before any work, rather than the same failure for every frame (a name longer
// than its folder takes fails only as its frame is written).
void CheckOutputFolders(const std::string& out, const std::vector<FrameTask>& tasks) {
  std::map<std::string, long> folders;  // each with the longest name it takes
  for (const FrameTask& task : tasks) {
    const OutputTarget target = ResolveOutput(task.out);
    if (target.kind != OutputTarget::Kind::File) continue;
    const std::string folder = FolderOf(target.path);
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

void Notice(const controls::EffectSetup& setup, bool quiet) {
  const std::string notice = controls::ZeroAmountNotice(setup);
  if (!quiet && !notice.empty()) std::fprintf(stderr, "spallow: note: %s\n", notice.c_str());
}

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

std::vector<uint8_t> ReadStandardInput() {
  return ReadAll(stdin, "standard input");
}

// Standard input, a FIFO, a device: what cannot be read twice, so it is read whole first.
bool ReadOnlyOnce(const std::string& path) {
  struct stat info;
  return path == "-" || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode));
}

// A still read for every frame of a sequence, or an input that can be read only once.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  if (path == "-") return ReadStandardInput();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  return ReadAll(file, "\"" + path + "\"");
}

// The first bytes of a file, enough to tell an 8-bit PNG; the reader reports a missing file.
std::vector<uint8_t> Head(const std::string& path) {
  std::vector<uint8_t> head(32);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  head.resize(std::fread(head.data(), 1, head.size(), file));
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) throw Failure("cannot read \"" + path + "\": " + std::strerror(error));
  return head;
}

// Images of this many pixels or more (512 MB in memory at 8 bits) stream through in bands: a
// frame held whole would take more than a farm node's job may have. Below, the whole frame renders
// in bands on --threads.
constexpr uint64_t kStreamFromPixels = uint64_t{1} << 27;

// A single image is written on every core. A sequence's frames each on one thread: its frame
// jobs fill the cores already, and so its files come out the same bytes at any --jobs.
int PngThreads(bool sequence) {
  return sequence ? 1 : static_cast<int>(AllCores());
}

// An 8-bit PNG read by our own reader: from bytes when given, else from the file.
RgbaImage ReadEightBitPng(const std::string& path, const std::string& name,
                          const std::vector<uint8_t>* bytes, uint64_t maxPixels, PngChunks* chunks,
                          bool* grey) {
  if (bytes == nullptr) return ReadPng(path, maxPixels, chunks, grey);
  std::FILE* memory = fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb");
  if (memory == nullptr) throw Failure("out of memory");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(memory, &std::fclose);
  return ReadPng(memory, name, maxPixels, chunks, grey);
}

// still: the input's bytes, read once for every frame; null: read task.in.
void RenderOne(const FrameTask& task, const NoiseSettings& settings, const RenderArgs& args,
               const OutputPlan& plan, ParallelRenderer* bands, int pngThreads,
               const std::vector<uint8_t>* still = nullptr) {
  const std::string& format = plan.format;
  const std::string name = task.in == "-" ? "standard input" : task.in;
  std::vector<uint8_t> ownBytes;
  const bool once = still == nullptr && ReadOnlyOnce(task.in);
  if (once) ownBytes = ReadWhole(task.in);
  const bool fromInput = still != nullptr || once;
  const std::vector<uint8_t>& bytes = still != nullptr ? *still : ownBytes;
  const std::vector<uint8_t> head = fromInput ? std::vector<uint8_t>() : Head(task.in);
  const std::vector<uint8_t>& start = fromInput ? bytes : head;
  // 8-bit PNG to PNG keeps its own reader and writer: exact, fastest, and its chunks kept as
  // stored.
  if (OwnPngPath(format, plan.alpha, start)) {
    // Large frames stream through in bands, each rendered as that window of the whole frame.
    if (!fromInput && StreamPng(task.in, task.out, args.shared.maxPixels, kStreamFromPixels,
                                plan.pngLevel, [&](const Image& band, int32_t firstRow) {
                                  ApplyInPlace(settings, AlphaPosition::Last, band, bands,
                                               firstRow);
                                })) {
      return;
    }
    PngChunks chunks;
    bool grey = false;  // and written back as grey+alpha
    RgbaImage image = ReadEightBitPng(task.in, name, fromInput ? &bytes : nullptr,
                                      args.shared.maxPixels, &chunks, &grey);
    ApplyInPlace(settings, AlphaPosition::Last, image.View(), bands);
    WritePng(task.out, image, plan.pngLevel, chunks, pngThreads, grey);
    return;
  }
  // WebP to WebP needs nothing of the image-file module, whose libraries take longer to load than
  // the frame takes to code; its metadata chunks are kept as stored.
  if (OwnWebpPath(format, plan.alpha, start)) {
    WebpMetadata metadata;
    RgbaImage image = ReadWebp(
        fromInput ? bytes : ReadWhole(task.in), name, args.shared.maxPixels,
        [&](int width, int height) { CheckWebpSize(task.out, width, height); }, &metadata);
    ApplyInPlace(settings, AlphaPosition::Last, image.View(), bands);
    WriteWebp(task.out, image, WebpLevel(plan.compression), metadata);
    return;
  }
  ImageJob job;
  job.in = name;
  job.bytes = fromInput ? &bytes : nullptr;
  job.out = task.out;
  job.format = format;
  job.compression = plan.compression;
  job.alpha = plan.alpha;
  job.maxPixels = args.shared.maxPixels;
  job.settings = settings;
  job.bands = bands;
  job.streamFromPixels = kStreamFromPixels;
  // What the library cannot read, our reader hands over as pixels.
  RgbaImage decoded;
  PngChunks chunks;
  if (BeyondLibraryPngReader(start)) {
    decoded =
        ReadEightBitPng(task.in, name, job.bytes, args.shared.maxPixels, &chunks, &job.decodedGrey);
    job.decoded = &decoded;
    job.chunks = &chunks;
  }
  RenderImageFile(job);
}

// Tells a pattern the user did not mean to give from one that needs --frames.
void CheckPatterns(const RenderArgs& args, const FramePattern& in, const FramePattern& out) {
  if ((in.present || out.present) && !Exists(args.in)) {
    throw UsageError(std::string(in.present ? "IN" : "OUT") + " \"" +
                     (in.present ? args.in : args.out) + "\" holds a frame-number pattern (\"" +
                     (in.present ? in.form : out.form) +
                     "\"): give the frames to render with --frames, for example --frames 1-100");
  }
}

// At the default --jobs, no more frames at once than the memory available holds, each frame
// taking what the first input to render takes (a missing or unreadable one fails on its own).
unsigned FrameJobsWithin(const RenderArgs& args, const std::vector<FrameTask>& tasks,
                         const OutputPlan& plan, const std::vector<uint8_t>* still) {
  const auto jobs = static_cast<unsigned>(
      std::min<size_t>(FrameJobs(args.shared.jobs, args.shared.threads), tasks.size()));
  for (const FrameTask& task : tasks) {
    if ((still == nullptr && !Exists(task.in)) || (args.skipExisting && Exists(task.out))) continue;
    FrameMemory frame;
    try {
      frame = MemoryOfFrame(task.in, still, plan.format, plan.alpha, args.shared.maxPixels,
                            kStreamFromPixels);
    } catch (const Failure&) {
      continue;
    }
    return FramesInFlight(frame, "\"" + task.in + "\"", jobs, args.shared.jobs != 0,
                          args.shared.quiet);
  }
  return jobs;
}

int RunSequence(const RenderArgs& args, const controls::EffectSetup& setup) {
  const std::vector<int64_t> frames = ParseFrameList(args.frames);
  const Shard shard = args.shard.empty() ? Shard{} : ParseShard(args.shard);
  const std::vector<FrameTask> tasks = SequenceTasks(args.in, args.out, frames, shard);
  const bool fromStill = !FindPattern(args.in, "IN").present;
  CheckJsonOutput(args);
  const OutputPlan plan = PlanOutput(args.out, args.shared);
  CheckOutputFolders(args.out, tasks);
  Notice(setup, args.shared.quiet);
  const std::vector<uint8_t> still =
      fromStill && !tasks.empty() ? ReadWhole(args.in) : std::vector<uint8_t>();

  std::mutex mutex;
  std::vector<std::pair<size_t, std::string>> failures;
  std::atomic<int64_t> skipped{0};
  std::vector<uint8_t> skippedAt(tasks.size(), 0);  // one byte each: set from many threads
  const unsigned jobs = FrameJobsWithin(args, tasks, plan, fromStill ? &still : nullptr);
  const auto bands = BandRenderers(jobs, args.shared.threads);
  Progress progress(static_cast<int64_t>(tasks.size()), ShowsProgress(args.shared.quiet));
  ParallelFor(tasks.size(), jobs, [&](size_t i, unsigned job) {
    const FrameTask& task = tasks[i];
    try {
      if (args.skipExisting && Exists(task.out)) {
        ++skipped;
        skippedAt[i] = 1;
      } else {
        RenderOne(task, setup.AtFrame(task.frame), args, plan,
                  bands.empty() ? nullptr : bands[job].get(), PngThreads(true),
                  fromStill ? &still : nullptr);
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mutex);
      failures.emplace_back(i, "out of memory");
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      failures.emplace_back(i, e.what());
    }
    progress.Advance();
  });
  progress.Finish();
  if (args.json) {
    std::vector<Outcome> outcomes(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (skippedAt[i] != 0) outcomes[i].kind = Outcome::Kind::Skipped;
    }
    for (const auto& [i, message] : failures) outcomes[i] = {Outcome::Kind::Failed, message};
    PrintSummary(tasks, outcomes, true);
  }
  if (!failures.empty()) {
    std::sort(failures.begin(), failures.end());
    std::fprintf(stderr, "spallow render: %zu of %zu frames failed; the others were rendered:\n",
                 failures.size(), tasks.size());
    for (const auto& [i, message] : failures) {
      std::fprintf(stderr, "  frame %lld: %s\n", static_cast<long long>(tasks[i].frame),
                   message.c_str());
    }
    return kExitFailure;
  }
  if (!args.shared.quiet) {
    const int64_t rendered = static_cast<int64_t>(tasks.size()) - skipped;
    std::fprintf(stderr, "spallow: rendered %lld frames", static_cast<long long>(rendered));
    if (skipped > 0) {
      std::fprintf(stderr, ", skipped %lld that exist", static_cast<long long>(skipped.load()));
    }
    std::fprintf(stderr, "\n");
  }
  return kExitSuccess;
}

}  // namespace

CLI::App* AddRenderCommand(CLI::App& app, RenderArgs& args) {
  CLI::App* command = app.add_subcommand(
      "render", "Read an image (or a frame sequence), apply the effect, write an image");
  command
      ->add_option("IN", args.in,
                   "input image in any format OpenImageIO reads, told by its contents (\"-\": "
                   "standard input), or a frame pattern such as shot_%04d.exr; with --frames "
                   "and no pattern, a still rendered as every frame")
      ->required();
  command
      ->add_option("OUT", args.out,
                   "output image, its format named by its extension (PNG, TIFF, OpenEXR, DPX, "
                   "TGA, WebP, ...), or a frame pattern such as out_####.png")
      ->required();
  AddEffectOptions(*command, args.effect);
  command
      ->add_option("--frames", args.frames,
                   "frames of a sequence: 1-100, 1-100x2 (a step) or lists such as 1,5,10-20")
      ->type_name("LIST")
      ->group("Sequence");
  command
      ->add_option("--shard", args.shard,
                   "render only the frames at positions p of the list with p mod N = I, to split "
                   "a sequence across machines")
      ->type_name("I/N")
      ->group("Sequence");
  command
      ->add_flag("--json", args.json,
                 "print a summary on standard output: the frames written, skipped and failed "
                 "(with the reason), each with its input and output")
      ->group("Sequence");
  command
      ->add_flag("--skip-existing", args.skipExisting,
                 "leave frames whose output file exists (outputs only ever appear whole)")
      ->group("Sequence");
  AddSharedOptions(*command, args.shared,
                   kJobsOption | kThreadsOption | kQuietOption | kPngCompressionOption |
                       kMaxPixelsOption | kCompressionOption | kAlphaOption);
  command->footer(kExamples);
  return command;
}

int RunRender(const RenderArgs& args) {
  const controls::EffectSetup setup = controls::ResolveEffect(args.effect);
  if (!args.frames.empty()) return RunSequence(args, setup);
  CheckPatterns(args, FindPattern(args.in, "IN"), FindPattern(args.out, "OUT"));
  if (setup.keyed()) {
    throw UsageError(controls::KeyedOptions(setup) +
                     ": keys over frames need a sequence: give OUT a frame-number pattern and "
                     "the frames with --frames");
  }
  if (!args.shard.empty()) {
    throw UsageError("--shard: splits a sequence; give the frames with --frames");
  }
  const OutputPlan plan = PlanOutput(args.out, args.shared);
  const FrameTask task{0, args.in, args.out};
  InputFiles input;
  input.Add(task.in, task.frame);
  RefuseOverwritingInputs({task}, input, false);
  CheckJsonOutput(args);
  if (args.skipExisting && Exists(task.out)) {
    if (args.json) PrintSummary({task}, {{Outcome::Kind::Skipped, {}}}, false);
    return kExitSuccess;
  }
  Notice(setup, args.shared.quiet);
  const auto bands = BandRenderers(1, args.shared.threads);
  try {
    if (!ReadOnlyOnce(task.in)) {  // read whole first, and then it is too late
      FramesInFlight(MemoryOfFrame(task.in, nullptr, plan.format, plan.alpha, args.shared.maxPixels,
                                   kStreamFromPixels),
                     "\"" + task.in + "\"", 1, true, args.shared.quiet);
    }
    RenderOne(task, setup.settings, args, plan, bands.empty() ? nullptr : bands[0].get(),
              PngThreads(false));
  } catch (const std::exception& e) {
    // The error itself is reported on standard error as without --json.
    const std::bad_alloc* memory = dynamic_cast<const std::bad_alloc*>(&e);
    if (args.json) {
      PrintSummary({task}, {{Outcome::Kind::Failed, memory ? "out of memory" : e.what()}}, false);
    }
    throw;
  }
  if (args.json) PrintSummary({task}, {Outcome{}}, false);
  return kExitSuccess;
}

}  // namespace spallow::cli
