#include "imageio/output_plan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/output_file.h"
#include "imageio/webp_io.h"

namespace spallow::imageio {
namespace {

constexpr const char* kPngCompressions = "zip, zip:0 to zip:9, none";

// The zlib level of a PNG written: from --compression when it names one, else --png-compression.
int PngLevel(const FileOptions& args) {
  const std::string& c = args.compression;
  if (c.empty()) return args.pngCompression;
  if (c == "none") return 0;
  if (c == "zip") return kDefaultPngCompression;
  if (c.size() == 5 && c.starts_with("zip:") && c[4] >= '0' && c[4] <= '9') return c[4] - '0';
  throw UsageError("--compression: \"" + c +
                   "\" is not a compression a PNG takes; accepted: " + kPngCompressions);
}

// A name a writer takes, alone or with a level from `least` to `most` after a colon.
struct CompressionName {
  const char* name;
  int least = 0, most = 0;  // 0 and 0: no level
};

// What each of the library's writers was seen to write for each name: they take an unknown name,
// or level, without a word and write their default.
struct WriterCompressions {
  const char* format;  // the library's name
  const char* files;   // for messages
  std::vector<CompressionName> names;
};

const std::array<WriterCompressions, 11>& KnownCompressions() {
  static const std::array<WriterCompressions, 11> writers = {{
      {"openexr",
       "OpenEXR",
       {{"none"},
        {"rle"},
        {"zip"},
        {"zip", 1, 9},
        {"zips"},
        {"zips", 1, 9},
        {"piz"},
        {"pxr24"},
        {"b44"},
        {"b44a"},
        {"dwaa"},
        {"dwaa", 1, INT_MAX},
        {"dwab"},
        {"dwab", 1, INT_MAX}}},
      {"tiff", "TIFF", {{"none"}, {"lzw"}, {"zip"}, {"zip", 1, 9}, {"packbits"}}},
      {"targa", "TGA", {{"none"}, {"rle"}}},
      {"iff", "IFF", {{"none"}, {"rle"}}},
      {"sgi", "SGI", {{"none"}}},
      {"bmp", "BMP", {{"none"}}},
      {"dpx", "DPX", {{"none"}}},
      {"fits", "FITS", {{"none"}}},
      {"rla", "RLA", {{"rle"}}},
      // Coded one way each, with no name to choose it by.
      {"ico", "ICO", {}},
      {"jpeg2000", "JPEG 2000", {}},
  }};
  return writers;
}

std::string Accepted(const std::vector<CompressionName>& names) {
  std::string list;
  for (const CompressionName& n : names) {
    // A piece at a time: GCC 12 warns of a false overlap in concatenations here, once inlined.
    if (!list.empty()) list += ", ";
    list += n.name;
    if (n.most == INT_MAX) {
      list += ":N (N from ";
      list += std::to_string(n.least);
      list += ")";
    } else if (n.most != 0) {
      list += ":";
      list += std::to_string(n.least);
      list += " to ";
      list += n.name;
      list += ":";
      list += std::to_string(n.most);
    }
  }
  return list;
}

// The sides each writer holds, as its header stores them or its coder takes them; the writers
// refuse others only when they open, after the work.
struct SideLimits {
  const char* format;  // the library's name
  const char* files;   // for messages
  int least, most;
  const char* why = "";  // of the least
};

constexpr SideLimits kSideLimits[] = {
    {"webp", "a WebP", 1, kWebpMaxSide},
    {"ico", "an ICO", 1, 256},
    {"targa", "a TGA", 1, 65535},
    {"sgi", "an SGI", 1, 65535},
    {"rla", "an RLA", 1, 65535},
    {"iff", "an IFF", 1, 8192},
    // Coded at six resolutions, each half the one before.
    {"jpeg2000", "a JPEG 2000", 32, INT_MAX, " (its coder halves it five times)"},
};

// The names format's writer takes, for messages; empty for none.
std::string AcceptedBy(const std::string& format) {
  if (format == "png") return kPngCompressions;
  if (format == "webp") return kWebpCompressions;
  const auto& writers = KnownCompressions();
  const auto writer = std::find_if(writers.begin(), writers.end(),
                                   [&](const auto& w) { return format == w.format; });
  return writer == writers.end() ? std::string() : Accepted(writer->names);
}

}  // namespace

void CheckOutputSize(const std::string& out, const std::string& format, int width, int height) {
  for (const SideLimits& limits : kSideLimits) {
    if (format != limits.format) continue;
    const bool small = width < limits.least || height < limits.least;
    if (!small && width <= limits.most && height <= limits.most) return;
    const int side = small ? limits.least : limits.most;
    throw UsageError("OUT \"" + out + "\": " + limits.files + " holds " +
                     (small ? "at least " : "at most ") + std::to_string(side) + " x " +
                     std::to_string(side) + " pixels" + (small ? limits.why : "") +
                     ", and the image is " + std::to_string(width) + " x " +
                     std::to_string(height) + "; accepted for it: .png, .tif, .exr");
  }
}

std::string WriterCompression(const std::string& format, const std::string& compression) {
  if (compression.empty()) return compression;
  const auto& writers = KnownCompressions();
  const auto writer = std::find_if(writers.begin(), writers.end(),
                                   [&](const auto& w) { return format == w.format; });
  const std::string c = Lowercase(compression);
  const size_t colon = c.find(':');
  const std::string name = c.substr(0, colon);
  const std::optional<int64_t> level =
      colon == std::string::npos ? std::nullopt : ParseInt(c.substr(colon + 1));
  const std::vector<CompressionName> unknown;
  const std::vector<CompressionName>& names = writer != writers.end() ? writer->names : unknown;
  for (const CompressionName& n : names) {
    if (name != n.name) continue;
    if (colon == std::string::npos && n.most == 0) return c;
    if (colon != std::string::npos && n.most != 0 && level && *level >= n.least &&
        *level <= n.most) {
      return name + ":" + std::to_string(*level);
    }
  }
  if (writer == writers.end()) {
    throw UsageError("--compression: \"" + compression + "\": no compression names are known for " +
                     format + " files; leave it out");
  }
  const std::string files = writer->files;
  throw UsageError("--compression: \"" + compression + "\" is not a compression " + files +
                   " files take; " +
                   (names.empty() ? files + " files are written one way only: leave it out"
                                  : "accepted: " + Accepted(names)));
}

OutputPlan PlanOutput(const std::string& out, const FileOptions& args) {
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
  // Empty would read as not given: the input's or the default, which the user did not ask for.
  if (args.compressionGiven && args.compression.empty()) {
    const std::string names = AcceptedBy(plan.format);
    std::string why =
        "--compression: \"\" names no compression; leave the option out for the input's own or "
        "the default";
    why += names.empty() ? " (OUT's format is written one way only)"
                         : ", or name one OUT's format takes: " + names;
    throw UsageError(why);
  }
  if (plan.format == "png") {
    plan.pngLevel = PngLevel(args);
    if (!args.compression.empty() || args.pngCompressionGiven) {
      plan.compression = "zip:" + std::to_string(plan.pngLevel);
    }
  } else if (plan.format == "webp") {
    // Checked here, before any work; the file keeps no level to carry over from a WebP input.
    plan.compression = "lossless:" + std::to_string(WebpLevel(args.compression));
  } else {
    plan.compression = WriterCompression(plan.format, args.compression);
  }
  return plan;
}

}  // namespace spallow::imageio
