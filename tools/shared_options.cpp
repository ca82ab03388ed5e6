/*
 * Declares the shared command-line options on a CLI11 command, checks the same values when they
 * arrive without a parse, and turns them back into words for another command line. The `which`
 * bits pick the options in all three jobs. The name and range constants feed both the declarations
 * and the later checks, so a limit changed here changes in both. Parsing fills a SharedArgs and
 * its Given flags; CheckSharedArgs and SharedOptionWords only read it.
 */
#include "tools/shared_options.h"

#include <CLI/CLI.hpp>

#include "base/errors.h"
#include "imageio/image_job.h"

namespace spallow::cli {
namespace {

// Each option's names, and the ranges its check and CheckSharedArgs share.
constexpr const char* kJobs = "--jobs";
constexpr const char* kThreads = "--threads";
constexpr const char* kPngCompression = "--png-compression";
constexpr const char* kMaxPixels = "--max-pixels";
constexpr const char* kCompression = "--compression";
constexpr const char* kAlpha = "--alpha";
constexpr unsigned kMostThreads = 4096;
constexpr int kLeastLevel = 0, kMostLevel = 9;
constexpr uint64_t kMostPixels = uint64_t{1} << 40;

// Both ends are accepted. value, low and high share one T, so no comparison mixes signed and
// unsigned. A --threads of 5000 throws "--threads: 5000 is outside the range; accepted: 1 to
// 4096".
template <class T>
void CheckRange(T value, T low, T high, std::string_view option) {
  if (value < low || value > high) {
    throw UsageError(std::string(option) + ": " + std::to_string(value) +
                     " is outside the range; accepted: " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
}

}  // namespace

// CLI11 keeps references to the fields of args and writes them during the parse, so args has to
// outlive the command. An option not given leaves its field at the value it had before.
void AddSharedOptions(CLI::App& command, SharedArgs& args, unsigned which, const SharedHelp& help) {
  if (which & kJobsOption) {
    // The constant holds only the long name because CheckSharedArgs puts it in error messages; the
    // short form is added here. An explicit 0 is refused, although 0 in args.jobs stands for the
    // automatic number.
    command
        .add_option(std::string(kJobs) + ",-j", args.jobs,
                    "frames rendered at once (default: all cores, divided by --threads, as many "
                    "as the memory available holds)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMostThreads).description(""));
  }
  if (which & kThreadsOption) {
    // The empty description keeps CLI11 from adding the range to the help beside the type name.
    command
        .add_option(kThreads, args.threads,
                    "bands of rows of each frame rendered at once, the same bits (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMostThreads).description(""));
  }
  if (which & kPngCompressionOption) {
    // The flag records that a level was given, which the number cannot show when it equals the
    // default. SharedOptionWords passes the level on only then.
    command
        .add_option(kPngCompression, args.pngCompression,
                    "zlib level of the PNGs written, 0 (fastest) to 9 (smallest) (default " +
                        std::to_string(imageio::kDefaultPngCompression) + ")")
        ->type_name("0..9")
        ->check(CLI::Range(kLeastLevel, kMostLevel).description(""))
        ->group("Files")
        ->each([&args](const std::string&) { args.pngCompressionGiven = true; });
  }
  if (which & kMaxPixelsOption) {
    // The parentheses around the choice make the default follow whichever text is picked; without
    // them it would be added to help.maxPixels alone.
    command
        .add_option(kMaxPixels, args.maxPixels,
                    (help.maxPixels.empty()
                         ? "the most pixels of an input held at once: a file read whole is "
                           "refused above it, a file streamed in bands only where its least band "
                           "(a row, a strip, a row of tiles) holds more"
                         : help.maxPixels) +
                        " (default " + std::to_string(imageio::kDefaultMaxPixels) + ")")
        ->type_name("N")
        ->check(CLI::Range(uint64_t{1}, kMostPixels).description(""))
        ->group("Files");
  }
  if (which & kCompressionOption) {
    command
        .add_option(kCompression, args.compression,
                    "compression of the files written, as OpenImageIO names it: zip:0 to zip:9 "
                    "for PNG (default zip:1), none, zip, piz, dwaa:45, ... for OpenEXR, lzw, zip "
                    "for TIFF (default: the input's own when the format is the same); for WebP, "
                    "always lossless, libwebp's presets lossless:0 (fastest) to lossless:9 "
                    "(smallest, and many times slower; default lossless:1)")
        ->type_name("NAME[:LEVEL]")
        ->each([&args](const std::string&) { args.compressionGiven = true; })
        ->group("Files");
  }
  if (which & kAlphaOption) {
    command
        .add_option(kAlpha, args.alpha,
                    "how colour relates to alpha: straight, associated (premultiplied) or auto, "
                    "the file's own: OpenEXR associated, TIFF as its tag says, others straight "
                    "(default auto)")
        ->type_name("straight|associated|auto")
        ->group("Files");
  }
  if (which & kQuietOption) {
    command.add_flag("--quiet,-q", args.quiet,
                     help.quiet.empty() ? "no progress, notice or summary" : help.quiet);
  }
}

// Takes 64 bits so that a number is checked before it is narrowed to unsigned: 4294967297 is
// refused as itself instead of wrapping to 1.
void CheckJobs(int64_t jobs, std::string_view option) {
  CheckRange<int64_t>(jobs, 1, kMostThreads, option);
}

void CheckSharedArgs(const SharedArgs& args, unsigned which) {
  // 0 is the automatic number and passes here, where CheckJobs would refuse it.
  if (which & kJobsOption && args.jobs != 0) CheckJobs(args.jobs, kJobs);
  if (which & kThreadsOption) CheckRange(args.threads, 1u, kMostThreads, kThreads);
  if (which & kPngCompressionOption) {
    CheckRange(args.pngCompression, kLeastLevel, kMostLevel, kPngCompression);
  }
  if (which & kMaxPixelsOption) CheckRange(args.maxPixels, uint64_t{1}, kMostPixels, kMaxPixels);
  // Called for its check alone; the parsed mode is dropped.
  if (which & kAlphaOption) imageio::ParseAlphaMode(args.alpha);
}

// Name and value are separate words, so a value needs no quoting: two threads come out as
// "--threads", "2".
std::vector<std::string> SharedOptionWords(const SharedArgs& args, unsigned which) {
  std::vector<std::string> words;
  if (which & kThreadsOption) words.insert(words.end(), {kThreads, std::to_string(args.threads)});
  if (which & kPngCompressionOption && args.pngCompressionGiven) {
    words.insert(words.end(), {kPngCompression, std::to_string(args.pngCompression)});
  }
  if (which & kMaxPixelsOption) {
    words.insert(words.end(), {kMaxPixels, std::to_string(args.maxPixels)});
  }
  if (which & kCompressionOption && !args.compression.empty()) {
    words.insert(words.end(), {kCompression, args.compression});
  }
  if (which & kAlphaOption && !args.alpha.empty()) words.insert(words.end(), {kAlpha, args.alpha});
  return words;
}

}  // namespace spallow::cli
