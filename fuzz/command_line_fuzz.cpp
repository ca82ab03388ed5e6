// The tool's command line on any argument vector: every command's options parsed and resolved as
// the tool does before it touches a file. A usage error or a parse error is fine; a crash, a hang
// or any other exception is not.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "controls/settings.h"
#include "pipeline/frames.h"
#include "tools/params_command.h"
#include "tools/render_command.h"
#include "tools/stream_command.h"

using namespace spallow::cli;
using spallow::UsageError;

namespace {

// NUL-separated words; the first byte picks the command.
std::vector<std::string> Words(const uint8_t* data, size_t size) {
  static const char* const kCommands[] = {"render", "stream", "params"};
  std::vector<std::string> words = {"spallow"};
  if (size == 0) return words;
  words.push_back(kCommands[data[0] % 3]);
  std::string word;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  return words;
}

void Resolve(const RenderArgs& render, const StreamArgs& stream, bool isRender) {
  const spallow::controls::EffectSetup setup =
      spallow::controls::ResolveEffect(isRender ? render.effect : stream.effect);
  for (int64_t frame : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1000000}}) {
    (void)setup.AtFrame(frame);
  }
  if (!isRender) return;
  if (!render.frames.empty()) (void)spallow::pipeline::ParseFrameList(render.frames);
  if (!render.shard.empty()) (void)spallow::pipeline::ParseShard(render.shard);
  const spallow::pipeline::FramePattern in = spallow::pipeline::FindPattern(render.in, "IN");
  const spallow::pipeline::FramePattern out = spallow::pipeline::FindPattern(render.out, "OUT");
  if (in.present) (void)in.Path(42);
  if (out.present) (void)out.Path(123456789);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> words = Words(data, size);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  CLI::App app{"fuzz", "spallow"};
  app.require_subcommand(1);
  RenderArgs render;
  StreamArgs stream;
  ParamsArgs params;
  CLI::App* renderCommand = AddRenderCommand(app, render);
  AddStreamCommand(app, stream);
  AddParamsCommand(app, params);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Error&) {
    return 0;
  }
  try {
    Resolve(render, stream, renderCommand->parsed());
  } catch (const UsageError& e) {
    if (e.what()[0] == '\0') std::abort();
  }
  return 0;
}
