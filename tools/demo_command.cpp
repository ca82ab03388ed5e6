/*
 * Draws a test image in code, runs the effect over it and writes the results as PNG files.
 * AddDemoCommand binds the command line to a DemoArgs, which RunDemo reads after parsing; the
 * gallery flag sends it on to RunGallery. Still pictures are made one after another, while loop
 * frames go through ParallelFor, each with its own settings and its own image. The effect comes
 * before the checkerboard and any label, so the noise touches neither. Folders are made before the
 * first file, and a frame that cannot be written is reported once its loop has ended.
 */
#include "tools/demo_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "controls/controls.h"
#include "controls/settings.h"
#include "imageio/apply_effect.h"
#include "render/amount.h"
#include "render/parallel_for.h"
#include "tools/exit_codes.h"
#include "tools/test_image.h"

namespace spallow::cli {
namespace {

using controls::Control;

// The sheet is sized from these: three columns and four rows give 6 + 3 * 262 = 792 by 30 + 6 + 4
// * 150 = 636 pixels.
constexpr int32_t kTileWidth = 256, kTileHeight = 144;
constexpr int32_t kGap = 6, kTitleHeight = 30;
constexpr int32_t kAnimationWidth = 320, kAnimationHeight = 180;
constexpr int64_t kAnimationFrames = 48;
constexpr double kSheetAmount = 50.0, kAnimationAmount = 40.0;  // Current units
constexpr int kCompression = 6;  // a handful of small files: size matters more than time here

// Changes ASCII letters only, whatever the locale; every other byte passes through as it is.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One tile per Original Alpha rule (rows) and Overflow rule (columns), each over a checkerboard.
imageio::RgbaImage ContactSheet(int32_t noise) {
  const auto& mixes = Control(kParamOriginalAlpha).popup;
  const auto& overflows = Control(kParamOverflow).popup;
  const imageio::RgbaImage tile = TestImage(kTileWidth, kTileHeight);
  imageio::RgbaImage sheet;
  sheet.width = kGap + overflows.choiceCount * (kTileWidth + kGap);
  sheet.height = kTitleHeight + kGap + mixes.choiceCount * (kTileHeight + kGap);
  sheet.pixels.assign(static_cast<size_t>(sheet.rowBytes()) * static_cast<size_t>(sheet.height),
                      48);
  // The fill above set alpha to 48 as well; the background must be opaque, so each fourth byte is
  // raised to 255.
  for (size_t i = 3; i < sheet.pixels.size(); i += 4) sheet.pixels[i] = 255;
  // Settings count choices from 1 and the popup's items from 0, so noise 2 takes its label from
  // items[1].
  const auto& noiseLabel = Control(kParamNoise).popup.items[static_cast<size_t>(noise - 1)].label;
  DrawLabel(sheet, kGap, kGap, Upper(noiseLabel), 2);
  for (int32_t row = 0; row < mixes.choiceCount; ++row) {
    for (int32_t column = 0; column < overflows.choiceCount; ++column) {
      NoiseSettings settings;
      settings.noise = noise;
      settings.amount = AmountFromCurrent(kSheetAmount);
      settings.originalAlpha = row + 1;
      settings.overflow = column + 1;
      // A fresh copy for each tile: ApplyInPlace overwrites its image, and the next rule must
      // start from the clean one.
      imageio::RgbaImage rendered = tile;
      imageio::ApplyInPlace(settings, AlphaPosition::Last, rendered.View());
      imageio::RgbaImage shown = OverChecker(rendered, 12);
      DrawLabel(shown, 0, 0,
                Upper(mixes.items[static_cast<size_t>(row)].label) + " / " +
                    Upper(overflows.items[static_cast<size_t>(column)].label),
                1);
      // The tile in column 1, row 2 lands at x = 6 + 262 = 268 and y = 36 + 2 * 150 = 336.
      Paste(sheet, shown, kGap + column * (kTileWidth + kGap),
            kTitleHeight + kGap + row * (kTileHeight + kGap));
    }
  }
  return sheet;
}

// A tile of the gallery: the test image with the effect over a checkerboard, labelled.
imageio::RgbaImage GalleryTile(const NoiseSettings& settings, std::string_view label) {
  imageio::RgbaImage rendered = TestImage(kTileWidth, kTileHeight);
  imageio::ApplyInPlace(settings, AlphaPosition::Last, rendered.View());
  imageio::RgbaImage shown = OverChecker(rendered, 12);
  DrawLabel(shown, 4, 4, Upper(label), 2);
  return shown;
}

// Makes missing parents too, and a folder that already exists is no error. The error_code form is
// used so that a failure becomes a Failure naming the folder.
void MakeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw Failure("cannot make the folder \"" + folder.string() + "\": " + error.message());
  }
}

}  // namespace

// The options write into args when the command line is parsed, so args must outlive app's parsing.
// An option left out keeps the default set in DemoArgs.
CLI::App* AddDemoCommand(CLI::App& app, DemoArgs& args) {
  CLI::App* command = app.add_subcommand(
      "demo", "Draw a test image and show every rule of the effect on it, over a checkerboard");
  command->add_option("DIR", args.folder, "folder to write into (default spallow-demo)");
  // Zero is refused here, which leaves 0 in DemoArgs to mean that no count was given. The emptied
  // description keeps the range out of the help's type name.
  command->add_option("--jobs,-j", args.jobs, "frames rendered at once (default: all cores)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u).description(""));
  command->add_flag("--gallery", args.gallery,
                    "write the README's gallery instead: a tile per noise type and per Original "
                    "Alpha rule, and the frames of a Squared Animation loop");
  command->footer(
      "Examples:\n  spallow demo\n  spallow demo out/demo\n  spallow demo docs/gallery --gallery");
  return command;
}

namespace {

// The tiles and the frames of a loop that the README shows; scripts/gallery makes the loop an
// animated image. Every tile uses Amount 50 and Wrap Back.
int RunGallery(const DemoArgs& args) {
  const std::filesystem::path folder = args.folder;
  const std::filesystem::path loop = folder / "loop";
  // Making the inner folder makes the outer one as well, which the tiles below are written into.
  MakeFolder(loop);
  NoiseSettings settings;
  settings.amount = AmountFromCurrent(kSheetAmount);
  settings.overflow = 2;  // Wrap Back
  const auto& noises = Control(kParamNoise).popup;
  settings.originalAlpha = 1;  // Add: each type's noise shows whole
  for (int32_t i = 0; i < noises.choiceCount; ++i) {
    const auto& item = noises.items[static_cast<size_t>(i)];
    // An item without a name is no choice. It is skipped but still counted, so i + 1 stays the
    // right noise number for those after it.
    if (item.name.empty()) continue;
    settings.noise = i + 1;
    imageio::WritePng((folder / ("noise-" + std::string(item.name) + ".png")).string(),
                      GalleryTile(settings, item.label), kCompression);
  }
  const auto& mixes = Control(kParamOriginalAlpha).popup;
  settings.noise = 2;  // Squared Random
  for (int32_t i = 0; i < mixes.choiceCount; ++i) {
    const auto& item = mixes.items[static_cast<size_t>(i)];
    settings.originalAlpha = i + 1;
    imageio::WritePng((folder / ("original-alpha-" + std::string(item.name) + ".png")).string(),
                      GalleryTile(settings, item.label), kCompression);
  }
  // Squared Animation over one revolution with a cycle of one: frame 25 would be frame 1.
  constexpr int64_t kFrames = 24;
  // The second key lies one frame past the last one written: a full turn over 24 frames is 15
  // degrees a frame on average, and the step from frame 24 back to frame 1 is like the others.
  const controls::AngleTrack phase({{1, 0.0}, {kFrames + 1, 360.0}}, 65536.0);
  settings.noise = 5;
  settings.originalAlpha = 1;
  settings.amount = AmountFromCurrent(kAnimationAmount);
  settings.cycleNoise = true;
  settings.cycleRevolutions = 1;
  // One slot a frame, sized before the work starts: each worker writes only its own element, so no
  // lock is needed.
  std::vector<std::string> failures(kFrames);
  ParallelFor(static_cast<size_t>(kFrames), args.jobs == 0 ? AllCores() : args.jobs,
              [&](size_t i, unsigned) {
                NoiseSettings s = settings;
                // Set on the worker's own copy, since settings is shared by all of them. Index 0
                // is frame 1.
                s.seedPhase = phase.At(static_cast<int64_t>(i) + 1);
                char name[32];
                std::snprintf(name, sizeof name, "frame_%04zu.png", i + 1);
                try {
                  imageio::WritePng((loop / name).string(), GalleryTile(s, "Squared Animation"),
                                    kCompression);
                } catch (const std::exception& e) {
                  // Kept as text so that the exception does not leave the worker; the other frames
                  // still get their turn.
                  failures[i] = e.what();
                }
              });
  // Runs after every frame is done and throws the first failure in frame order, not the first to
  // happen.
  for (const std::string& failure : failures)
    if (!failure.empty()) throw Failure(failure);
  std::printf("spallow demo wrote the gallery's tiles and %s/frame_0001.png to frame_%04lld.png\n",
              loop.string().c_str(), static_cast<long long>(kFrames));
  return kExitSuccess;
}

}  // namespace

// Returns success only when everything is written; a Failure leaves before the summary is printed,
// though files written earlier stay on disk.
int RunDemo(const DemoArgs& args) {
  if (args.gallery) return RunGallery(args);
  const std::filesystem::path folder = args.folder;
  const std::filesystem::path animation = folder / "animation";
  MakeFolder(animation);
  std::vector<std::pair<std::string, std::string>> written;
  // Records a file only after WritePng has returned, so one that throws is never listed as
  // written.
  const auto write = [&](const std::filesystem::path& path, const imageio::RgbaImage& image,
                         std::string what) {
    imageio::WritePng(path.string(), image, kCompression);
    written.emplace_back(path.string(), std::move(what));
  };

  const imageio::RgbaImage image = TestImage(2 * kTileWidth, 2 * kTileHeight);
  write(folder / "test-image.png", image,
        "the built-in test image (RGBA), to try spallow render on");
  write(folder / "test-image-over-checker.png", OverChecker(image, 16),
        "the same over a checkerboard, so its alpha shows");
  // Written out by hand, while ContactSheet takes its rows and columns from the control table: a
  // choice added or moved there must be changed here too.
  const std::string layout = ": rows add, clamp, scale, edges; columns clip, wrap-back, wrap";
  write(folder / "sheet-uniform.png", ContactSheet(1),
        "Uniform Random at Amount 50, every rule" + layout);
  write(folder / "sheet-squared.png", ContactSheet(2),
        "Squared Random at Amount 50, every rule" + layout);

  // A seamless loop: the phase turns once over frames 1 to 49 with a cycle of one revolution,
  // so frame 49 would equal frame 1.
  const imageio::RgbaImage small = TestImage(kAnimationWidth, kAnimationHeight);
  // One turn over 48 frames, 7.5 degrees a frame on average, with the closing key at frame 49,
  // which is not written.
  const controls::AngleTrack phase({{1, 0.0}, {kAnimationFrames + 1, 360.0}}, 65536.0);
  // Names the files for both the workers and the summary. The buffer is local to the call, so
  // workers can call it at the same time; frame 7 gives frame_0007.png.
  const auto framePath = [&](int64_t frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04lld.png", static_cast<long long>(frame));
    return (animation / name).string();
  };
  std::vector<std::string> failures(kAnimationFrames);
  ParallelFor(static_cast<size_t>(kAnimationFrames), args.jobs == 0 ? AllCores() : args.jobs,
              [&](size_t i, unsigned) {
                const int64_t frame = static_cast<int64_t>(i) + 1;
                NoiseSettings settings;
                settings.noise = 4;  // Uniform Animation
                settings.amount = AmountFromCurrent(kAnimationAmount);
                settings.originalAlpha = 1;  // Add
                settings.overflow = 1;       // Clip
                settings.seedPhase = phase.At(frame);
                settings.cycleNoise = true;
                settings.cycleRevolutions = 1;
                // The test image is drawn once and only read by the workers; each renders into its
                // own copy.
                imageio::RgbaImage rendered = small;
                imageio::ApplyInPlace(settings, AlphaPosition::Last, rendered.View());
                try {
                  imageio::WritePng(framePath(frame), OverChecker(rendered, 10), kCompression);
                } catch (const std::exception& e) {
                  failures[i] = e.what();
                }
              });
  for (const std::string& failure : failures)
    if (!failure.empty()) throw Failure(failure);
  // The whole loop gets one entry, added here by the calling thread because the workers must not
  // touch the shared list.
  written.emplace_back(framePath(1) + " to " + framePath(kAnimationFrames),
                       "Uniform Animation, Add, Clip, Amount 40, phase 0 to 360 degrees with "
                       "--cycle 1: a seamless loop of " +
                           std::to_string(kAnimationFrames) + " frames");

  std::printf("spallow demo wrote:\n");
  for (const auto& [path, what] : written)
    std::printf("  %s\n      %s\n", path.c_str(), what.c_str());
  // The pattern frame_%04d.png is passed as an argument, so printf prints its percent sign for
  // ffplay instead of reading it as a format.
  std::printf(
      "Try: spallow render %s noisy.png --amount 40 --original-alpha edges\n"
      "Play the loop, for example: ffplay -loop 0 -framerate 24 %s\n",
      (folder / "test-image.png").string().c_str(),
      (animation / "frame_%04d.png").string().c_str());
  return kExitSuccess;
}

}  // namespace spallow::cli
