// spallow render IN OUT: one PNG, or a frame sequence with --frames.
#ifndef SPALLOW_TOOLS_RENDER_COMMAND_H
#define SPALLOW_TOOLS_RENDER_COMMAND_H

#include <cstdint>
#include <string>

#include "tools/effect_options.h"
#include "tools/shared_options.h"

namespace CLI {
class App;
}

namespace spallow::cli {

struct RenderArgs {
  std::string in, out, frames, shard;
  bool skipExisting = false;
  bool json = false;  // a summary of the frames on standard output
  SharedArgs shared;
  controls::EffectArgs effect;
};

CLI::App* AddRenderCommand(CLI::App& app, RenderArgs& args);
int RunRender(const RenderArgs& args);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_RENDER_COMMAND_H
