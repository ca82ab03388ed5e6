// The files of a frame sequence: which path is which frame's input, so that no output replaces
// an input. Frames render in parallel, and the frames of a farm job on many machines at once.
#ifndef SPALLOW_PIPELINE_SEQUENCE_FILES_H
#define SPALLOW_PIPELINE_SEQUENCE_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/frames.h"

namespace spallow::pipeline {

struct FrameTask {
  int64_t frame = 0;
  std::string in, out;
};

// The input files by frame, found however a path spells them or links to them.
class InputFiles {
 public:
  void Add(const std::string& path, int64_t frame);
  std::optional<int64_t> Find(const std::string& path) const;

 private:
  std::map<std::string, int64_t> byPath_;
  std::map<std::pair<dev_t, ino_t>, int64_t> byFile_;
};

// A UsageError for the first task whose output is an input: its own (OUT is IN), or another
// frame's, which could be replaced before it is read.
void RefuseOverwritingInputs(const std::vector<FrameTask>& tasks, const InputFiles& inputs,
                             bool sequence);

// The tasks of `render IN OUT --frames`: each frame's input (IN's pattern, or IN itself, a still
// rendered as every frame) and output, for the positions of the list that shard takes.
// UsageError when OUT has no frame-number pattern, or an output is an input (of any shard's
// frames) or the still.
std::vector<FrameTask> SequenceTasks(const std::string& in, const std::string& out,
                                     const std::vector<int64_t>& frames, const Shard& shard = {});

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_SEQUENCE_FILES_H
