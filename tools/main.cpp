// spallow: the effect on PNG images, frame sequences and raw video streams, from a shell.
#include <CLI/CLI.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/errors.h"
#include "imageio/output_file.h"
#include "render/parallel_render.h"
#include "tools/completion_command.h"
#include "tools/demo_command.h"
#include "tools/exit_codes.h"
#include "tools/farm_command.h"
#include "tools/inspect_command.h"
#include "tools/params_command.h"
#include "tools/render_command.h"
#include "tools/stream_command.h"

namespace {

using namespace spallow::cli;
using spallow::Failure;
using spallow::UsageError;

// Has to match the subcommands registered in main and the list in its message for an unknown
// command: a name missing here is turned away before the parser sees it.
constexpr const char* kCommands[] = {"render", "stream", "params",    "inspect",
                                     "demo",   "farm",   "completion"};

constexpr const char* kExamples = R"(Examples:
  spallow demo                     draw a test image and show every rule of the effect on it
  spallow render in.png out.png --amount 40 --original-alpha add
  spallow render in_%04d.png out_%04d.png --frames 1-100 --amount 30 \
      --noise uniform-animation --phase 0@1,360@101 --cycle 1
  ffmpeg -i in.mov -f rawvideo -pix_fmt rgba - | spallow stream --size 1920x1080 --amount 30 | ...
  spallow params --json
  spallow inspect build/release/module/Spallow.so
Run spallow COMMAND --help for the options of a command.
Exit codes: 0 success, 1 a failure while working, 2 a usage error.)";

// Looks at the first argument only, ahead of the parse, because the signal setup and the prefix of
// error messages need the name early. "spallow render a b" gives "render"; an option, an unknown
// word or no argument gives an empty string.
std::string CommandName(int argc, char** argv) {
  if (argc < 2) return {};
  for (const char* name : kCommands)
    if (std::strcmp(argv[1], name) == 0) return name;
  return {};
}

// Hands code back so that main can report and return in one statement. For "render" with
// kExitUsage the message starts with "spallow render:" and the hint names 'spallow render --help';
// an empty command leaves plain "spallow" in both.
int Report(const std::string& command, const char* message, int code) {
  const std::string who = command.empty() ? "spallow" : "spallow " + command;
  std::fprintf(stderr, "%s: %s\n", who.c_str(), message);
  if (code == kExitUsage)
    std::fprintf(stderr, "Run '%s --help' for more information.\n", who.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every frame allocates and frees buffers of the same few sizes. Left to the heap they are
  // reused; by default each is mapped afresh, and page faults took a fifth of a frame's time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Keeps up to 256 MiB of free memory at the top of the heap. With the threshold above alone,
  // freed buffers could still go back to the system and be faulted in again for the next frame.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  spallow::imageio::OutputFile::Prepare();
  const std::string command = CommandName(argc, argv);
  // The commands that write files; the others may start programs, which would inherit the mask.
  if (command == "render" || command == "demo")
    spallow::imageio::OutputFile::RemoveTemporariesOnSignals();
  // Frames past the file-size limit fail as any write does (exit status 1), not by the signal.
  if (command == "stream") std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{
      "Alpha noise for images (PNG, TIFF, OpenEXR, DPX, WebP, ...), frame sequences and raw video "
      "streams.",
      "spallow"};
  app.set_version_flag("--version", "spallow " SPALLOW_VERSION);
  app.require_subcommand(1);
  app.footer(kExamples);
  // The options are bound to fields of these structs by reference, as AddInspectCommand does with
  // args.module. They must stay alive through app.parse, which fills them, and until the chosen
  // command has read them.
  RenderArgs render;
  StreamArgs stream;
  ParamsArgs params;
  InspectArgs inspect;
  DemoArgs demo;
  FarmArgs farm;
  CompletionArgs completion;
  CLI::App* renderCommand = AddRenderCommand(app, render);
  CLI::App* streamCommand = AddStreamCommand(app, stream);
  CLI::App* paramsCommand = AddParamsCommand(app, params);
  CLI::App* inspectCommand = AddInspectCommand(app, inspect);
  CLI::App* demoCommand = AddDemoCommand(app, demo);
  CLI::App* farmCommand = AddFarmCommand(app, farm);
  CLI::App* completionCommand = AddCompletionCommand(app, completion);

  // Answers an unknown word with the list of commands before CLI11 can word its own error.
  // Anything that starts with '-' goes on to the parser, while an empty first argument is turned
  // down here.
  if (argc >= 2 && argv[1][0] != '-' && command.empty()) {
    const std::string message =
        std::string("\"") + argv[1] +
        "\" is not a command; accepted: render, stream, params, inspect, demo, farm, completion";
    return Report("", message.c_str(), kExitUsage);
  }
  // CLI::Success derives from CLI::ParseError, so its handler comes first; the other way round
  // --help would end as a usage error. Real parse errors go through Report, which gives kExitUsage
  // in place of CLI11's own codes.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return Report(command, e.what(), kExitUsage);
  }
  try {
    if (renderCommand->parsed()) return RunRender(render);
    if (streamCommand->parsed()) return RunStream(stream);
    if (paramsCommand->parsed()) return RunParams(params);
    if (inspectCommand->parsed()) return RunInspect(inspect);
    if (demoCommand->parsed()) return RunDemo(demo);
    if (farmCommand->parsed()) return RunFarm(farm);
    if (completionCommand->parsed()) return RunCompletion(app, completion);
    // A parse that did not throw has found exactly one subcommand, as require_subcommand(1)
    // demands, so this return is only a fallback.
    return kExitUsage;
  } catch (const UsageError& e) {
    return Report(command, e.what(), kExitUsage);
  } catch (const Failure& e) {
    return Report(command, e.what(), kExitFailure);
  } catch (const spallow::ThreadStartError& e) {
    const std::string message =
        std::string(e.what()) + "; fewer --jobs or --threads need fewer threads";
    return Report(command, message.c_str(), kExitFailure);
  } catch (const std::bad_alloc&) {
    return Report(command, "out of memory", kExitFailure);
  } catch (const std::exception& e) {
    // Handlers are tried from top to bottom, so this general one stays last. Ahead of
    // std::bad_alloc it would take that case too and print the library's text.
    return Report(command, e.what(), kExitFailure);
  }
}
