// spallow stream: raw frames from standard input to standard output, for pipes such as ffmpeg's.
#ifndef SPALLOW_TOOLS_STREAM_COMMAND_H
#define SPALLOW_TOOLS_STREAM_COMMAND_H

#include <cstdint>
#include <string>

#include "tools/effect_options.h"
#include "tools/png_io.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct StreamArgs {
  std::string size;
  std::string pixelFormat = "rgba";
  int64_t startNumber = 1;
  unsigned jobs = 0;     // 0: all cores (divided by threads)
  unsigned threads = 1;  // bands of each frame rendered at once
  bool quiet = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  EffectArgs effect;
};

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args);
int RunStream(const StreamArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_STREAM_COMMAND_H
