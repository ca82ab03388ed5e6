// What every frame's output is written as, settled from OUT and the file options before any work:
// by render, and by farm before it submits a job whose every task would fail.
#ifndef SPALLOW_IMAGEIO_OUTPUT_PLAN_H
#define SPALLOW_IMAGEIO_OUTPUT_PLAN_H

#include <string>

#include "imageio/image_job.h"

namespace spallow::imageio {

// The options that choose how a file is written, as given.
struct FileOptions {
  int pngCompression = kDefaultPngCompression;
  bool pngCompressionGiven = false;  // then it names the PNG level where the input's would be kept
  std::string compression;           // empty: the input's own, or the format's default
  bool compressionGiven = false;     // then an empty name is refused as naming none
  std::string alpha;                 // straight, associated, auto (empty)
};

struct OutputPlan {
  std::string format;
  AlphaMode alpha = AlphaMode::Auto;
  int pngLevel = kDefaultPngCompression;
  std::string compression;  // for the library's writers; empty: the input's or the default
};

// The writer OUT's extension names (the tool's PNG for a stream without one), --alpha, and the
// compression for it. UsageError for an extension no writer with alpha takes, an alpha
// convention or a compression the format does not.
OutputPlan PlanOutput(const std::string& out, const FileOptions& args);

// compression as the library's writer of format takes it (lowercase), empty for none given;
// UsageError naming the writer's own names for one it does not take.
std::string WriterCompression(const std::string& format, const std::string& compression);

// UsageError where format's writer cannot hold an image of width x height (a side over what its
// header stores, or under what its coder takes), naming the limit and the formats that take it:
// decided from the header, before any pixel is read.
void CheckOutputSize(const std::string& out, const std::string& format, int width, int height);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_OUTPUT_PLAN_H
