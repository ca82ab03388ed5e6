// spallow render IN OUT: one PNG, or a frame sequence with --frames.
#ifndef SPALLOW_TOOLS_RENDER_COMMAND_H
#define SPALLOW_TOOLS_RENDER_COMMAND_H

#include <cstdint>
#include <string>

#include "tools/effect_options.h"
#include "tools/png_io.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct RenderArgs {
  std::string in, out, frames, shard;
  unsigned jobs = 0;     // 0: all cores (divided by threads)
  unsigned threads = 1;  // bands of each frame rendered at once
  bool skipExisting = false;
  bool quiet = false;
  int pngCompression = kDefaultPngCompression;
  uint64_t maxPixels = kDefaultMaxPixels;
  EffectArgs effect;
};

CLI::App* AddRenderCommand(CLI::App& app, RenderArgs& args);
int RunRender(const RenderArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_RENDER_COMMAND_H
