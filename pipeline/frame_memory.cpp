#include "pipeline/frame_memory.h"

#include <png.h>
#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "imageio/png_decoder.h"
#include "imageio/png_io.h"
#include "imageio/webp_io.h"
#include "pipeline/memory_budget.h"

namespace spallow::pipeline {
namespace {

// Enough of a file for its PNG header chunk, or a WebP's size.
constexpr size_t kHeadBytes = 64;

std::vector<uint8_t> HeadOf(const std::string& in, const std::vector<uint8_t>* bytes,
                            uint64_t* fileBytes) {
  if (bytes == nullptr) return FileHead(in, fileBytes);
  *fileBytes = bytes->size();
  return {bytes->begin(),
          bytes->begin() + static_cast<ptrdiff_t>(std::min(bytes->size(), kHeadBytes))};
}

// The tool's own reader holds the file (and a copy of its image data where that spans several
// chunks), its rows inflated and the image; its writer the image, its rows filtered and those
// deflated. A PNG the image-file module writes instead has the image copied there (or converted
// to the writer's convention) in place of the PNG writer's rows.
imageio::FrameMemory PngMemory(std::span<const uint8_t> head, uint64_t fileBytes, bool fromFile,
                               bool ownWriter, uint64_t maxPixels, uint64_t streamFrom) {
  imageio::FrameMemory memory;
  if (head.size() < imageio::kPngHeadBytes) return memory;  // the reader says what is wrong
  const uint64_t width = png_get_uint_32(head.data() + 16),
                 height = png_get_uint_32(head.data() + 20);
  const uint64_t pixels = width * height;
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  // 0 bytes where it is refused when read: a row over the limit, or the whole image read whole.
  if (ownWriter && fromFile && imageio::StreamsPng(head, maxPixels, streamFrom)) {
    if (width > maxPixels) return memory;
    const uint64_t band = std::max<uint64_t>(imageio::kPngBandBytes, 4 * width);
    return {2 * band, size + ", streamed in bands of " + Bytes(band)};
  }
  if (pixels > maxPixels) return memory;
  const uint8_t colour = head[25];
  const uint64_t samples = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const uint64_t inflated = (samples * head[24] * width + 7) / 8 * height + height;
  const uint64_t rgba = 4 * pixels, filtered = rgba + height;
  const uint64_t written = ownWriter ? 2 * filtered : rgba;
  memory.bytes = rgba + std::max(2 * fileBytes + inflated, written);
  memory.what = size + ", 4 bytes a pixel, the file and its rows filtered";
  return memory;
}

// libwebp's lossless encoder holds about 32 bytes a pixel beside the image: measured, a 2048 x
// 2048 frame took 144 MiB in flight.
constexpr uint64_t kWebpEncoderBytesPerPixel = 32;

imageio::FrameMemory WebpMemory(std::span<const uint8_t> head, uint64_t fileBytes,
                                uint64_t maxPixels) {
  WebPBitstreamFeatures features;
  imageio::FrameMemory memory;
  if (WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK) return memory;
  const uint64_t pixels =
      static_cast<uint64_t>(features.width) * static_cast<uint64_t>(features.height);
  if (pixels > maxPixels) return memory;
  memory.bytes = fileBytes + (4 + kWebpEncoderBytesPerPixel) * pixels;
  memory.what = std::to_string(features.width) + " x " + std::to_string(features.height) +
                ", 4 bytes a pixel, the file and libwebp's encoder";
  return memory;
}

}  // namespace

std::vector<uint8_t> FileHead(const std::string& path, uint64_t* fileBytes) {
  const auto fail = [&](int error) {
    return Failure("cannot read \"" + path + "\": " + std::strerror(error));
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw fail(errno);
  if (fileBytes != nullptr) {
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0) throw fail(errno);
    *fileBytes = static_cast<uint64_t>(info.st_size);
  }
  std::vector<uint8_t> head(kHeadBytes);
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  if (std::ferror(file.get())) throw fail(errno);
  return head;
}

bool OwnWebpPath(const std::string& format, imageio::AlphaMode alpha,
                 std::span<const uint8_t> head) {
  return format == "webp" && alpha != imageio::AlphaMode::Associated &&
         imageio::IsWebp(head.data(), head.size());
}

bool OwnPngPath(const std::string& format, imageio::AlphaMode alpha,
                std::span<const uint8_t> head) {
  return format == "png" && alpha != imageio::AlphaMode::Associated &&
         imageio::IsEightBitPng(head.data(), head.size());
}

imageio::FrameMemory MemoryOfFrame(const std::string& in, const std::vector<uint8_t>* bytes,
                                   const std::string& format, imageio::AlphaMode alpha,
                                   uint64_t maxPixels, uint64_t streamFrom) {
  // Reading a FIFO or a device for its header would take those bytes from the render.
  struct stat info;
  if (bytes == nullptr && (stat(in.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) return {};
  uint64_t fileBytes = 0;
  const std::vector<uint8_t> head = HeadOf(in, bytes, &fileBytes);
  if (OwnWebpPath(format, alpha, head)) return WebpMemory(head, fileBytes, maxPixels);
  const bool own = OwnPngPath(format, alpha, head);
  if (own || imageio::BeyondLibraryPngReader(head)) {
    return PngMemory(head, fileBytes, bytes == nullptr, own, maxPixels, streamFrom);
  }
  imageio::ImageJob job;
  job.in = in;
  job.bytes = bytes;
  job.format = format;
  job.alpha = alpha;
  job.maxPixels = maxPixels;
  job.streamFromPixels = streamFrom;
  return imageio::ImageFileMemory(job);
}

unsigned FramesInFlight(const imageio::FrameMemory& frame, const std::string& name, unsigned wanted,
                        bool jobsGiven, bool quiet) {
  // After the header is read, so a module loaded for it counts as taken.
  const uint64_t available = AvailableMemory();
  if (available == 0 || frame.bytes == 0) return wanted;
  if (frame.bytes > available) {
    throw Failure("cannot render " + name + ": a frame takes " + Bytes(frame.bytes) + " (" +
                  frame.what + "), more than the " + Bytes(available) +
                  " of memory available; accepted: a frame that fits, or a machine (or a "
                  "container or job) with more memory");
  }
  if (jobsGiven) return wanted;
  const unsigned fit = FramesWithin(wanted, frame.bytes, available);
  if (fit < wanted && !quiet) {
    std::fprintf(stderr,
                 "spallow: note: %s: a frame of %s takes %s (%s), and %s of memory is available; "
                 "--jobs sets the number\n",
                 FewerFrames(fit, wanted).c_str(), name.c_str(), Bytes(frame.bytes).c_str(),
                 frame.what.c_str(), Bytes(available).c_str());
  }
  return fit;
}

}  // namespace spallow::pipeline
