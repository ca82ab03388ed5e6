#include "tools/output_plan.h"

#include "tools/cli_error.h"
#include "tools/output_file.h"
#include "tools/parse.h"

namespace spallow::cli {
namespace {

// The zlib level of a PNG written: from --compression when it names one, else --png-compression.
int PngLevel(const SharedArgs& args) {
  const std::string& c = args.compression;
  if (c.empty()) return args.pngCompression;
  if (c == "none") return 0;
  if (c == "zip") return kDefaultPngCompression;
  if (c.size() == 5 && c.starts_with("zip:") && c[4] >= '0' && c[4] <= '9') return c[4] - '0';
  throw UsageError("--compression: \"" + c +
                   "\" is not a compression a PNG takes; accepted: zip, zip:0 to zip:9, none");
}

}  // namespace

OutputPlan PlanOutput(const std::string& out, const SharedArgs& args) {
  OutputPlan plan;
  // A stream named without an extension ("-", /dev/stdout) gets the tool's own format.
  const bool bare = out.find('.', out.find_last_of('/') + 1) == std::string::npos;
  const auto named = [&](const std::string& extension) {
    return Lowercase(out).ends_with(extension) && out.size() > extension.size();
  };
  // The tool's own writers need no module to name them.
  plan.format = named(".png") || (bare && ResolveOutput(out).kind == OutputTarget::Kind::Stream)
                    ? "png"
                : named(".webp") ? "webp"
                                 : OutputFormat(out);
  plan.alpha = ParseAlphaMode(args.alpha);
  if (plan.format == "png") {
    plan.pngLevel = PngLevel(args);
    if (!args.compression.empty() || args.pngCompressionGiven) {
      plan.compression = "zip:" + std::to_string(plan.pngLevel);
    }
  } else if (plan.format == "webp") {
    // Checked here, before any work; the file keeps no level to carry over from a WebP input.
    plan.compression = "lossless:" + std::to_string(WebpLevel(args.compression));
  } else {
    plan.compression = args.compression;
  }
  return plan;
}

}  // namespace spallow::cli
