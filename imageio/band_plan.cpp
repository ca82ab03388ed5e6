#include "imageio/band_plan.h"

#include <algorithm>
#include <cstdio>

#include "imageio/dpx_file.h"
#include "imageio/file_failures.h"
#include "imageio/input_file.h"
#include "imageio/pixel_types.h"
#include "imageio/png_io.h"

namespace spallow::imageio {
namespace {

// Rows the reader of spec's file decodes at once where it reads a band without the rest of the
// image, 0 where it holds the whole image whatever is asked of it (and so --max-pixels weighs the
// whole). OpenEXR's scanline blocks are checked with its headers.
int64_t ReaderUnitRows(const std::string& formatName, const OIIO::ImageSpec& spec,
                       std::FILE* file) {
  if (formatName == "tiff" || formatName == "openexr") {
    if (spec.tile_width > 0) return std::max(spec.tile_height, 1);
    if (formatName == "openexr") return 1;
    return std::clamp(spec.get_int_attribute("tiff:RowsPerStrip", 1), 1, std::max(spec.height, 1));
  }
  if (formatName == "dpx") return 1;
  if (formatName == "png") {  // an interlaced PNG is read whole (its header's last byte says)
    uint8_t head[29];
    const bool read = file != nullptr && std::fread(head, 1, sizeof head, file) == sizeof head;
    if (file != nullptr) std::rewind(file);
    return read && head[28] == 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

BandPlan PlanBands(const ImageJob& job, OIIO::ImageInput& input, bool webp) {
  BandPlan plan;
  const OIIO::ImageSpec spec = input.spec();
  const std::string formatName = input.format_name();
  if (job.bytes != nullptr || job.decoded != nullptr || job.format == "webp" || webp ||
      spec.width <= 0 || spec.height <= 0 || spec.depth > 1 || spec.deep ||
      !Supported(spec.format) || InBufferType(spec).format != spec.format) {
    return plan;  // (32-bit integers beside other types are read whole, and converted here)
  }
  const bool one = !input.seek_subimage(1, 0) && !input.seek_subimage(0, 1);
  if (!input.seek_subimage(0, 0) || !one) return plan;
  // The DPX reader finds rows after the first as if they had no end-of-line padding; it reads
  // the whole image right.
  if (formatName == "dpx" && spec.get_int_attribute("dpx:EndOfLinePadding", 0) > 0) return plan;
  const uint64_t pixels = static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
  const OpenFile file = OpenBytes(job.in, nullptr);
  plan.unitRows = ReaderUnitRows(formatName, spec, file.get());
  if (formatName == "dpx" && file) plan.cutShort = DpxCutShort(job.in, file.get(), spec);
  plan.streams = pixels >= job.streamFromPixels || (plan.unitRows > 0 && pixels > job.maxPixels);
  plan.unit = plan.unitRows <= 1 ? "a row" : spec.tile_width > 0 ? "a row of tiles" : "a strip";
  return plan;
}

std::optional<Failure> BandRefusal(const std::string& path, const OIIO::ImageSpec& spec,
                                   const BandPlan& plan, uint64_t maxPixels) {
  const auto width = static_cast<uint64_t>(spec.width);
  if (plan.unitRows == 0 && width * static_cast<uint64_t>(spec.height) > maxPixels) {
    return TooLarge(path, spec.width, spec.height, maxPixels);
  }
  const auto rows = static_cast<uint64_t>(plan.unitRows);
  if (width * rows > maxPixels) {
    return ReadFailure(path, BandOverLimit(plan.unit, width, rows, maxPixels));
  }
  return plan.cutShort;
}

}  // namespace spallow::imageio
