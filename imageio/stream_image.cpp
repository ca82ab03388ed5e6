// Images streamed through in bands, read, rendered and written a band at a time (StreamImage).
#include "imageio/image_io.h"

#include <OpenImageIO/imagebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "imageio/alpha_convention.h"
#include "imageio/alpha_effect.h"
#include "imageio/band_plan.h"
#include "imageio/channel_layout.h"
#include "imageio/dpx_file.h"
#include "imageio/file_failures.h"
#include "imageio/image_metadata.h"
#include "imageio/input_file.h"
#include "imageio/output_file.h"
#include "imageio/output_plan.h"
#include "imageio/pixel_types.h"
#include "imageio/png_io.h"
#include "imageio/writer_plan.h"
#include "imageio/written_file.h"
#include "imageio/written_pixels.h"

namespace spallow::imageio {

// Streams job.in to job.out one band at a time and returns how many bands were written; 0 means
// the image is not streamed and no output was opened, so the caller has to handle it another way.
// Each band is read, rearranged where the channel layout differs, rendered in place, converted for
// the writer, noted in check and written. Rows go to file.WritePath(), and Commit comes only after
// the finished file has been read back, so a failure thrown on the way leaves before it.
int StreamImage(const ImageJob& job) {
  // libwebp takes and gives whole images only.
  if (job.bytes != nullptr || job.decoded != nullptr || job.format == "webp") return 0;
  if (const OpenFile file = OpenBytes(job.in, nullptr); !file || IsWebpFile(file.get())) return 0;
  // Declared before input so that it is destroyed after it, since the reader is opened over it.
  MemoryFile memory;
  const auto input = OpenInput(job.in, nullptr, memory, job.maxPixels);
  const OIIO::ImageSpec stored = InBufferType(input->spec());  // the channels as read
  CheckOutputSize(job.out, job.format, stored.width, stored.height);
  // Several subimages or MIP levels are read whole, under the rules for them.
  const BandPlan bands = PlanBands(job, *input, false);
  if (!bands.streams) return 0;
  if (const std::optional<Failure> refusal = BandRefusal(job.in, stored, bands, job.maxPixels)) {
    throw *refusal;
  }
  const auto failRead = [&](const std::string& why) { return ReadFailure(job.in, why); };
  const auto failWrite = [&](const std::string& why) {
    return WriteFailure(job.out, job.format, why);
  };
  const std::string formatName = input->format_name();
  const ChannelLayout layout = PlanLayout(stored, formatName, job.format, job.in);
  OIIO::ImageSpec spec = stored;
  spec.erase_attribute("oiio:subimages");
  if (const OpenFile file = OpenBytes(job.in, nullptr)) {
    AddStoredMetadata(file.get(), formatName, spec);
  }
  TakeLayout(spec, layout);
  // Where the layouts are the same, rows are read straight into band and the second buffer stays
  // empty.
  const bool laidOut = !layout.Same();
  const AlphaConvention convention =
      Convention(OpaqueMode(layout.opaque, job.alpha), formatName, spec);
  auto output = OIIO::ImageOutput::create(job.format);
  if (!output) throw failWrite(OIIO::geterror());
  const WriterPlan plan = PlanWriter(job.out, job.format, *output, spec, formatName, convention,
                                     job.alpha != AlphaMode::Auto, job.compression);
  OutputFile file(job.out);
  // Null unless the output is DPX and the writer's conversion keeps the sample format; every later
  // step picks between dpxRows and output by this pointer.
  const std::unique_ptr<DpxRows> dpxRows =
      job.format == "dpx" && plan.conversion.format == plan.spec.format
          ? DpxRows::Open(file.WritePath(), plan.spec, *output, failWrite)
          : nullptr;
  if (!dpxRows && !output->open(file.WritePath(), plan.spec)) {
    throw failWrite(WriterComplaint(*output, file.WritePath(), job.out));
  }
  // Taken after open, since an OpenImageIO writer may adjust the spec it is given, tile size and
  // strip rows included.
  const OIIO::ImageSpec& written = dpxRows ? plan.spec : output->spec();
  const auto writeFailed = [&] {
    // errno is turned into text first, before LikelyCause can make calls that change it.
    const std::string why = std::strerror(errno);
    return dpxRows ? why + LikelyCause(file.WritePath())
                   : WriterComplaint(*output, file.WritePath(), job.out);
  };
  const bool tiles = written.tile_width > 0;
  const OIIO::ImageSpec& at = plan.spec;  // where OUT's rows go: its own data window

  // Bands of whole tiles on both sides, and of whole strips, so each is read and written once.
  int64_t unit = 1;
  for (const int64_t rows : {std::max<int64_t>(bands.unitRows, 1),
                             // Tiles are read whole rows of them at a time, also where the reader
                             // holds the image whole (an IFF's).
                             int64_t{stored.tile_width > 0 ? stored.tile_height : 1},
                             int64_t{tiles ? written.tile_height : 1},
                             int64_t{written.get_int_attribute("tiff:RowsPerStrip", 1)}}) {
    // With 16-row units in and 24-row strips out, the least common multiple is 48; an image 40
    // rows high caps it at 40, one band holding everything. Once capped it stays there, as a
    // further multiple is never smaller. Zero row counts are taken as 1.
    unit = std::min<int64_t>(std::lcm(unit, std::max<int64_t>(rows, 1)), spec.height);
  }
  // Units that are small on their own can have a large common multiple, so the combined one is
  // held to the pixel limit before the buffers are allocated. The product is taken in 64 bits.
  if (unit > bands.unitRows &&
      static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(unit) > job.maxPixels) {
    throw failWrite(BandOverLimit("a band of whole strips or tiles of both files",
                                  static_cast<uint64_t>(spec.width), static_cast<uint64_t>(unit),
                                  job.maxPixels));
  }
  const auto rowBytes = static_cast<int64_t>(spec.scanline_bytes());
  const int32_t height = spec.height;
  // Rounded down to whole units but never below one, even if that exceeds bandBytes. With 16777216
  // bytes, rows of 16000 bytes and a unit of 64, 1048 rows fit, which gives 16 units or 1024 rows.
  const auto bandRows = static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(static_cast<int64_t>(job.bandBytes) / rowBytes / unit, 1) * unit, height));
  // Made with the first band, in the type the writer is handed.
  std::optional<WrittenPixels> check;
  std::vector<std::byte> band(static_cast<size_t>(rowBytes) * static_cast<size_t>(bandRows));
  std::vector<std::byte> read(laidOut ? stored.scanline_bytes() * static_cast<size_t>(bandRows)
                                      : 0);
  // A handle of its own, kept open through the loop, for decoding DPX rows apart from input.
  const OpenFile dpxFile =
      formatName == "dpx" ? OpenBytes(job.in, nullptr) : OpenFile(nullptr, &std::fclose);
  const std::optional<DpxLayout> dpx = DpxRowsToDecode(job.in, dpxFile.get(), formatName, stored);
  int count = 0;
  for (int32_t first = 0; first < height; first += bandRows, ++count) {
    const int32_t rows = std::min(bandRows, height - first);
    // first counts from the top of the image, while y is in the input's data window, which need
    // not start at 0.
    const int y = spec.y + first;
    void* target = laidOut ? read.data() : band.data();
    CheckedRead(*input, job.in, memory, [&] {
      // The end coordinates are exclusive. Tile reads must end on a tile edge or the image's edge,
      // which the choice of unit ensures.
      return stored.tile_width > 0
                 ? input->read_tiles(0, 0, spec.x, spec.x + spec.width, y, y + rows, spec.z,
                                     spec.z + 1, 0, stored.nchannels, stored.format, target)
                 : input->read_scanlines(0, 0, y, y + rows, spec.z, 0, stored.nchannels,
                                         stored.format, target);
    });
    // Decodes into the buffer the reader has just filled, as 16-bit samples, so it has to run
    // after the read and before LayOut.
    if (dpx && !DecodeDpxRows(dpxFile.get(), *dpx, stored.nchannels, static_cast<uint32_t>(first),
                              static_cast<uint32_t>(rows), static_cast<uint16_t*>(target))) {
      throw failRead("its pixels end early or are damaged");
    }
    if (laidOut) {
      LayOut(layout, stored, read.data(),
             static_cast<size_t>(spec.width) * static_cast<size_t>(rows), band.data());
    }
    ApplyToRows(job.settings, spec, convention, band.data(), rows, first, job.bands);
    // Both are handed to InWriterConvention as storage and outlive the check and the write, which
    // use data.data.
    OIIO::ImageBuf converted;
    std::vector<std::byte> exact;
    const WriterRows data =
        InWriterConvention(plan, band.data(), rows, converted, exact, failWrite);
    if (!check) {
      const OIIO::ImageSpec handed = Handed(plan, data.format);
      // Checked in bands as large as those written, once these are freed.
      check.emplace(handed, written, ReadBackRows(handed, written, job.bandBytes));
      // Lossy compression does not give back the samples it was handed, so this is set before the
      // first rows are added.
      if (LossyCompression(job.format, written)) check->ReadOnly();
    }
    check->Add(data.data, rows);
    const bool done =
        dpxRows ? dpxRows->Write(data.data, rows)
        : tiles ? output->write_tiles(at.x, at.x + at.width, at.y + first, at.y + first + rows,
                                      at.z, at.z + 1, data.format, data.data)
                : output->write_scanlines(at.y + first, at.y + first + rows, at.z, data.format,
                                          data.data);
    if (!done) throw failWrite(writeFailed());
  }
  input->close();
  // Swapping with an empty vector gives the memory back, which clear() would not, before the
  // read-back needs its own bands.
  std::vector<std::byte>().swap(band);
  std::vector<std::byte>().swap(read);
  // The order from here matters: closing finishes the file, the DPX name, BMP mask and XMP steps
  // then work on it by path, and the read-back sees the result with those changes before Commit.
  if (dpxRows ? !dpxRows->Close() : !output->close()) throw failWrite(writeFailed());
  if (job.format == "dpx") StoreDpxFileName(file.WritePath(), job.out, failWrite);
  if (job.format == "bmp") StoreBmpAlphaMask(file.WritePath(), failWrite);
  StoreXmp(file.WritePath(), job.format, plan.spec, failWrite);
  CheckReadsBack(file.WritePath(), job.out, job.format, plan.spec, *output, *check, failWrite);
  file.Commit();
  return count;
}

}  // namespace spallow::imageio
