// spallow stream: raw frames from standard input to standard output, for pipes such as ffmpeg's.
#ifndef SPALLOW_TOOLS_STREAM_COMMAND_H
#define SPALLOW_TOOLS_STREAM_COMMAND_H

#include <cstdint>
#include <string>

#include "tools/effect_options.h"
#include "tools/shared_options.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct StreamArgs {
  std::string size;
  std::string pixelFormat = "rgba";
  int64_t startNumber = 1;
  SharedArgs shared;
  controls::EffectArgs effect;
};

CLI::App* AddStreamCommand(CLI::App& app, StreamArgs& args);
int RunStream(const StreamArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_STREAM_COMMAND_H
