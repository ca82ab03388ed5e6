// One frame through the image-file module: what the tool hands it, and how the tool finds it.
// The module holds everything that needs OpenImageIO, whose hundreds of libraries would otherwise
// load with every run of the tool; it is loaded on first use, so 8-bit PNG runs never load it.
#ifndef SPALLOW_IMAGEIO_IMAGE_JOB_H
#define SPALLOW_IMAGEIO_IMAGE_JOB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/png_io.h"
#include "render/parallel_render.h"
#include "render/render_pass.h"

namespace spallow::imageio {

// --alpha: the file's own convention (auto), or the one given.
enum class AlphaMode { Auto, Straight, Associated };
AlphaMode ParseAlphaMode(const std::string& text);  // UsageError for anything else

// --compression for a WebP: libwebp's lossless preset, 0 fastest to 9 smallest, from "lossless"
// (the default) or "lossless:N"; UsageError for anything else, lossy coding included.
inline constexpr int kDefaultWebpLevel = 1;
int WebpLevel(const std::string& compression);
inline constexpr const char* kWebpCompressions = "lossless, lossless:0 to lossless:9";

struct ImageJob {
  std::string in;  // the path, or a name for messages when bytes are given
  const std::vector<uint8_t>* bytes = nullptr;  // the input's contents (standard input)
  std::string out;
  std::string format;  // the writer's, from OutputFormat
  std::string compression;
  AlphaMode alpha = AlphaMode::Auto;
  uint64_t maxPixels = 0;
  NoiseSettings settings;
  ParallelRenderer* bands = nullptr;
  // An 8-bit PNG the tool decoded, with the chunks it keeps, for one the library's reader cannot
  // take; the module may move its pixels away.
  RgbaImage* decoded = nullptr;
  const PngChunks* chunks = nullptr;
  bool decodedGrey = false;  // the PNG is grey: R = G = B
  // Images of this many pixels or more, of one subimage and level, stream through in bands of
  // about bandBytes; smaller ones are read whole. The library compresses a band's strips or tiles
  // on all its threads at once: bands of 16 MB kept a TIFF's writing 1.3 times slower than the
  // whole image's, bands of 64 MB as fast.
  uint64_t streamFromPixels = UINT64_MAX;
  size_t bandBytes = size_t{64} << 20;
};

// What one frame takes in memory while it renders: the most it holds at once.
struct FrameMemory {
  uint64_t bytes = 0;
  std::string what;  // "1920 x 1080, 4 channels of float and an 8-bit copy of the alpha"
};

// What the module's functions report instead of throwing across the boundary.
struct ImageOutcome {
  enum class Kind { Done, Failure, Usage } kind = Kind::Done;
  std::string message;
  int bands = 0;  // the bands the image streamed through; 0: it was read whole
};

struct OutputRegistry;  // imageio/output_file.h

// The module's one exported symbol returns this table.
struct ImageModule {
  // Called first: the module's outputs join the program's registry, which the signal thread
  // clears (the module links its own copy of the code, with a registry of its own).
  void (*useOutputRegistry)(OutputRegistry* registry);
  ImageOutcome (*outputFormat)(const std::string& path, std::string* format);
  ImageOutcome (*render)(const ImageJob& job);
  // From the input's header (job.in, job.bytes, job.alpha, job.format) alone.
  ImageOutcome (*frameMemory)(const ImageJob& job, FrameMemory* memory);
};
inline constexpr const char* kImageModuleEntry = "spallow_image_module";
inline constexpr const char* kImageModuleFile = "spallow-images.so";

// Tool side: load the module (once; Failure naming where it was looked for) and call it, its
// outcomes turned back into UsageError or Failure.
std::string OutputFormat(const std::string& path);
void RenderImageFile(const ImageJob& job);
FrameMemory ImageFileMemory(const ImageJob& job);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_IMAGE_JOB_H
