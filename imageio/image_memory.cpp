// What one frame holds at most while the module renders it, from its headers (MemoryOfImage).
#include "imageio/image_io.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "imageio/alpha_convention.h"
#include "imageio/band_plan.h"
#include "imageio/channel_layout.h"
#include "imageio/dpx_file.h"
#include "imageio/input_file.h"
#include "imageio/mip_levels.h"
#include "imageio/pixel_types.h"
#include "imageio/written_pixels.h"

namespace spallow::imageio {
namespace {
using OIIO::TypeDesc;
}  // namespace

FrameMemory MemoryOfImage(const ImageJob& job) {
  uint64_t fileBytes = 0;
  bool webp = false;
  if (const OpenFile file = OpenBytes(job.in, job.bytes)) {
    webp = IsWebpFile(file.get());
    if (std::fseek(file.get(), 0, SEEK_END) == 0)
      fileBytes = static_cast<uint64_t>(std::ftell(file.get()));
  }
  MemoryFile memory;
  const auto input = OpenInput(job.in, job.bytes, memory, job.maxPixels);
  const OIIO::ImageSpec stored = InBufferType(input->spec());
  const std::string formatName = input->format_name();
  const uint64_t pixels =
      static_cast<uint64_t>(stored.width) * static_cast<uint64_t>(stored.height);
  // As rendered: 8-bit RGBA from libwebp, else in the layout OUT holds.
  const ChannelLayout layout =
      webp ? ChannelLayout{} : PlanLayout(stored, formatName, job.format, job.in);
  const bool opaque = !webp && layout.opaque;
  const OIIO::ImageSpec spec =
      webp ? OIIO::ImageSpec(stored.width, stored.height, 4, TypeDesc::UINT8) : layout.spec;
  const AlphaConvention convention = Convention(OpaqueMode(opaque, job.alpha), formatName, spec);
  const bool associatedOut =
      AssociatedOut(job.format, formatName, convention, job.alpha != AlphaMode::Auto);
  const bool convert = (convention == AlphaConvention::Associated) != associatedOut;
  const bool ownFrame = spec.format == TypeDesc::UINT8 && spec.nchannels == 4 &&
                        spec.alpha_channel == 3 && convention == AlphaConvention::Straight;
  // What StreamImage takes in bands, a band at a time; everything else is read whole.
  const BandPlan bands = PlanBands(job, *input, webp);
  const bool streams = bands.streams;
  uint64_t others = 0, allPixels = pixels;
  int subimages = 1;
  for (; input->seek_subimage(subimages, 0); ++subimages) {
    const OIIO::ImageSpec& part = input->spec();
    others += part.image_bytes(true);
    allPixels += static_cast<uint64_t>(part.width) * static_cast<uint64_t>(part.height);
  }
  // The texture maker holds the top and the levels below it in float, and more while it writes
  // them: measured, a 2048 x 2048 half texture took 103 MiB more than the same image of one level
  // (5 bytes a channel of every level), an 8-bit one 36 MiB.
  uint64_t texture = 0;
  const std::optional<MipLevels> levels = FindMipLevels(*input, false);
  const bool remade = levels && HoldsMipLevels(job.format);
  if (remade) {
    allPixels += levels->pixels - pixels;
    texture = 5 * levels->pixels * static_cast<uint64_t>(spec.nchannels);
  }
  FrameMemory result;
  // Refused when read.
  if (streams ? BandRefusal(job.in, stored, bands, job.maxPixels).has_value()
              : allPixels > job.maxPixels) {
    return result;
  }
  const uint64_t rowBytes = spec.scanline_bytes();
  uint64_t rows = stored.height > 0 ? static_cast<uint64_t>(stored.height) : 0;
  if (streams) {
    const auto unit = static_cast<uint64_t>(std::max<int64_t>(bands.unitRows, 1));
    rows = std::min(
        std::max<uint64_t>(job.bandBytes / std::max<uint64_t>(rowBytes, 1) / unit, 1) * unit, rows);
  }
  const uint64_t held = rowBytes * rows, heldPixels = static_cast<uint64_t>(spec.width) * rows;
  const uint64_t proxy = ownFrame ? 0 : 4 * heldPixels;
  // Pixels converted here (32-bit integers, double) may be written from a copy in OUT's types, of
  // at most 8 bytes a value; read beside 32-bit integers, they come through a copy as stored.
  const uint64_t values = heldPixels * static_cast<uint64_t>(spec.nchannels);
  const uint64_t converted = ConvertedHere(spec.format) ? 8 * values : convert ? 4 * values : 0;
  const uint64_t widening = !webp && !layout.Same() ? stored.scanline_bytes() * rows : 0;
  const uint64_t asStored = spec.format == TypeDesc::DOUBLE && !stored.channelformats.empty()
                                ? static_cast<uint64_t>(stored.pixel_bytes(true)) * heldPixels
                                : 0;
  // The library reads in chunks of up to 64 MiB beside its decoders' buffers, and what it frees
  // stays with the process: measured, a 2048 x 2048 float OpenEXR took 170 MiB a frame in flight
  // and a 4096 x 4096 one 397 MiB. libwebp reads from the whole file.
  const uint64_t reader =
      (webp ? 2 * fileBytes : std::min<uint64_t>(held, uint64_t{64} << 20)) + (uint64_t{24} << 20);
  // libwebp's lossless encoder holds about 32 bytes a pixel beside the image.
  const uint64_t webpWriter = job.format == "webp" ? 32 * heldPixels : 0;
  // The written file is read back in bands (kCheckBandBytes); the readers of these formats decode
  // the whole image at once, whatever is asked of them.
  const bool readsWhole = job.format == "targa" || job.format == "iff" ||
                          job.format == "jpeg2000" || job.format == "ico";
  const uint64_t readBack =
      job.format == "webp" ? 0
                           : std::min<uint64_t>(held, kCheckBandBytes) +
                                 (readsWhole ? rowBytes * static_cast<uint64_t>(stored.height) : 0);
  result.bytes =
      held + others + reader + std::max({widening, proxy, converted, webpWriter, asStored});
  result.bytes += texture;
  // The library's DPX writer holds the whole image until it closes; DpxRows holds a row.
  const uint64_t dpxWriter =
      job.format == "dpx" ? (DpxRowsWritable(spec) ? rowBytes : spec.image_bytes()) : 0;
  result.bytes += dpxWriter;
  result.bytes += readBack;
  const std::string size = std::to_string(stored.width) + " x " + std::to_string(stored.height);
  result.what = size + ", " + std::to_string(spec.nchannels) + " channels of " +
                spec.format.c_str() + (opaque ? " with an opaque alpha added" : "") +
                (proxy != 0 ? " and an 8-bit copy of the alpha" : "") +
                (subimages > 1 ? ", and " + std::to_string(subimages - 1) + " other subimage" +
                                     (subimages > 2 ? "s" : "")
                               : "") +
                (streams ? ", streamed in bands of " + std::to_string(rows) + " rows" : "");
  if (remade)
    result.what += ", and " + std::to_string(levels->levels - 1) + " MIP levels made again";
  if (dpxWriter > rowBytes) result.what += ", and the DPX writer's copy of the whole image";
  return result;
}

}  // namespace spallow::imageio
