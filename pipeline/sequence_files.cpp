/*
 * Pairs each frame of a sequence with its input and output path and refuses outputs that would
 * overwrite an input. InputFiles records inputs under their resolved path and under their device
 * and inode, and an output is looked up both ways. SequenceTasks collects the inputs of the whole
 * list, keeps the tasks of its own shard and checks them before returning, so a conflict is found
 * before any task is handed out.
 */
#include "pipeline/sequence_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/errors.h"

namespace spallow::pipeline {
namespace {

// Resolves links and ".." for the part of the path that exists, so it also works for an output not
// yet written. On an error the path is compared as written.
std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

void InputFiles::Add(const std::string& path, int64_t frame) {
  if (path == "-") return;  // standard input: read whole before anything is written
  // Where frames share an input, emplace keeps the first frame recorded.
  byPath_.emplace(Canonical(path), frame);
  struct stat info;
  if (stat(path.c_str(), &info) == 0) byFile_.emplace(std::pair{info.st_dev, info.st_ino}, frame);
}

std::optional<int64_t> InputFiles::Find(const std::string& path) const {
  if (path == "-") return std::nullopt;  // standard output
  if (const auto found = byPath_.find(Canonical(path)); found != byPath_.end()) {
    return found->second;
  }
  struct stat info;  // hard links
  // An output that does not exist yet cannot be a hard link to an input.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto found = byFile_.find(std::pair{info.st_dev, info.st_ino});
  return found == byFile_.end() ? std::nullopt : std::optional(found->second);
}

void RefuseOverwritingInputs(const std::vector<FrameTask>& tasks, const InputFiles& inputs,
                             bool sequence) {
  for (const FrameTask& task : tasks) {
    const std::optional<int64_t> frame = inputs.Find(task.out);
    if (!frame) continue;
    if (*frame == task.frame) {
      throw UsageError("OUT \"" + task.out + "\" is the same file as IN" +
                       (sequence ? " for frame " + std::to_string(task.frame) : std::string()) +
                       ": the input would be lost; choose another output path");
    }
    // With IN "a%d.png" and OUT "a1%d.png", frame 1 writes "a11.png", which frame 11 reads.
    throw UsageError("OUT \"" + task.out + "\" of frame " + std::to_string(task.frame) +
                     " is the input of frame " + std::to_string(*frame) +
                     ": it would be replaced before it is read; choose another output pattern");
  }
}

std::vector<FrameTask> SequenceTasks(const std::string& in, const std::string& out,
                                     const std::vector<int64_t>& frames, const Shard& shard) {
  const FramePattern inPattern = FindPattern(in, "IN");
  const FramePattern outPattern = FindPattern(out, "OUT");
  if (!outPattern.present) {
    throw UsageError("OUT \"" + out +
                     "\" holds no frame-number pattern: with --frames each frame needs its own "
                     "output; accepted: \"%04d\", \"####\" or \"@@@@\" (one digit each)");
  }
  const bool fromStill = !inPattern.present;
  std::vector<FrameTask> tasks;
  InputFiles inputs;  // of every shard: the others read theirs at the same time
  for (size_t p = 0; p < frames.size(); ++p) {
    const std::string input = fromStill ? in : inPattern.Path(frames[p]);
    // Comes before the shard test: shard 1/2 of frames 1 to 4 renders 2 and 4 but must not write
    // over the inputs 1 and 3.
    if (!fromStill) inputs.Add(input, frames[p]);
    if (shard.Takes(p)) tasks.push_back({frames[p], input, outPattern.Path(frames[p])});
  }
  RefuseOverwritingInputs(tasks, inputs, true);
  // A still is not in inputs, so it has its own check and message. The frame 0 it is added with is
  // not used, only whether something is found.
  if (fromStill && in != "-") {
    InputFiles still;
    still.Add(in, 0);
    for (const FrameTask& task : tasks) {
      if (still.Find(task.out)) {
        throw UsageError("OUT \"" + task.out + "\" of frame " + std::to_string(task.frame) +
                         " is the same file as IN, the still rendered as every frame; choose "
                         "another output pattern");
      }
    }
  }
  return tasks;
}

}  // namespace spallow::pipeline
