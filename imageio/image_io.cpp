/*
 * Reads an image file into a FileImage, and writes one out again. Reading tests the headers
 * against the limits and against what the output can hold before it allocates pixels, then brings
 * the first subimage into its planned channel layout and keeps the others as stored. A PNG decoded
 * elsewhere is turned into the same form. Writing plans the conversion for the writer, writes
 * under the path OutputFile gives, and commits after the result has been read back and checked, so
 * a failure throws before the commit.
 */
#include "imageio/image_io.h"

#include <OpenImageIO/imagebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "imageio/alpha_convention.h"
#include "imageio/channel_layout.h"
#include "imageio/dpx_file.h"
#include "imageio/file_failures.h"
#include "imageio/image_metadata.h"
#include "imageio/input_file.h"
#include "imageio/mip_levels.h"
#include "imageio/output_file.h"
#include "imageio/pixel_types.h"
#include "imageio/png_encoder.h"
#include "imageio/png_io.h"
#include "imageio/webp_file.h"
#include "imageio/writer_plan.h"
#include "imageio/written_file.h"
#include "imageio/written_pixels.h"

namespace spallow::imageio {
namespace {

using OIIO::TypeDesc;

// What a MIP-mapped first subimage needs, from the headers: no other subimage (the texture maker
// writes one), and where outFormat holds MIP levels, levels the library can make again, all of
// them within maxPixels (the texture maker holds them at once). input is left at its first.
void CheckMipLevels(const std::string& path, const MipLevels& levels, OIIO::ImageInput& input,
                    const std::string& outFormat, uint64_t maxPixels) {
  // Moving to subimage 1 succeeds just when there is one; the move back restores the position the
  // caller relies on.
  const bool others = input.seek_subimage(1, 0);
  input.seek_subimage(0, 0);
  const std::string unmip = "oiiotool -a IN --unmip -o FILE keeps the top levels";
  // Tested before outFormat is looked at, so such a file is refused for an output without MIP
  // levels too.
  if (others) {
    throw ReadFailure(path,
                      "its first subimage is MIP-mapped and it has others, and the library's "
                      "texture maker, which makes the levels again, writes one subimage; "
                      "accepted: MIP levels in a file of one subimage, or none (" +
                          unmip + ")");
  }
  // Such an output gets the top level alone, so it does not matter whether the others could be
  // made again.
  if (outFormat.empty() || !HoldsMipLevels(outFormat)) return;
  if (!levels.unmakeable.empty()) {
    throw ReadFailure(path,
                      "it is MIP-mapped, and its levels cannot be made again from the "
                      "rendered top: " +
                          levels.unmakeable +
                          "; accepted: an OUT of one level (.png, .dpx, ...), which gets "
                          "the top alone, or a file of one level (" +
                          unmip + ")");
  }
  // The sum counts, not the top: 1024 x 1024 with its levels down to 1 x 1 is 1398101 pixels,
  // about a third more than the top.
  if (levels.pixels > maxPixels) {
    throw ReadFailure(path, "its " + std::to_string(levels.levels) + " MIP levels together are " +
                                std::to_string(levels.pixels) + " pixels, more than the limit of " +
                                std::to_string(maxPixels) +
                                " pixels; raise the limit with --max-pixels");
  }
}

// What the effect needs of the first subimage. sized checks its size.
void CheckFirstImage(const std::string& path, const OIIO::ImageSpec& spec, uint64_t maxPixels,
                     const SizeCheck& sized) {
  // A volume is turned away first, because the pixel counts later on multiply width by height and
  // leave out depth.
  if (spec.depth > 1) throw TooLarge(path, spec.width, spec.height, maxPixels);
  sized(spec.width, spec.height);
  if (spec.deep) throw ReadFailure(path, "deep (several samples a pixel) images are not supported");
  if (!Supported(spec.format)) {
    throw ReadFailure(path, "its channels are " + std::string(spec.format.c_str()) +
                                "; accepted: unsigned 8, 16 or 32-bit integers, half, float or "
                                "double");
  }
}

// Native pixels laid out by from's channel types, in to's.
std::vector<std::byte> Converted(const std::vector<std::byte>& pixels, const OIIO::ImageSpec& from,
                                 const OIIO::ImageSpec& to) {
  // Native pixel sizes add up the channels' own types: three halves and a 32-bit integer make 10
  // bytes.
  const auto fromPixel = static_cast<OIIO::stride_t>(from.pixel_bytes(true));
  const auto toPixel = static_cast<OIIO::stride_t>(to.pixel_bytes(true));
  const int height = from.height * std::max(from.depth, 1);
  std::vector<std::byte> out(static_cast<size_t>(toPixel) * static_cast<size_t>(from.width) *
                             static_cast<size_t>(height));
  size_t fromAt = 0, toAt = 0;
  // Goes channel by channel, as each may have its own type. The offsets step by that channel's
  // size on either side: three halves widened to float are read at 0, 2 and 4 and written at 0, 4
  // and 8, while the strides step over whole pixels.
  for (int c = 0; c < from.nchannels; ++c) {
    OIIO::convert_image(1, from.width, height, 1, pixels.data() + fromAt, from.channelformat(c),
                        fromPixel, fromPixel * from.width, OIIO::AutoStride, out.data() + toAt,
                        to.channelformat(c), toPixel, toPixel * from.width, OIIO::AutoStride);
    fromAt += from.channelformat(c).size();
    toAt += to.channelformat(c).size();
  }
  return out;
}

}  // namespace

// The order of the steps is the point here: sizes, layout, MIP levels and the output's limits are
// settled from headers, and only then is the pixel buffer allocated. The spec is rewritten for the
// new layout after the pixels have been moved, since the move needs the old one.
FileImage ReadImage(const std::string& path, uint64_t maxPixels, AlphaMode mode,
                    const std::vector<uint8_t>* bytes, const SizeCheck& check,
                    const std::string& outFormat, const std::string& out,
                    const std::string& compression) {
  const auto fail = [&](const std::string& why) { return ReadFailure(path, why); };
  // What OUT cannot hold comes first: raising --max-pixels would not help it.
  const SizeCheck sized = [&](int width, int height) {
    // An empty check is allowed. Both factors are widened before the product, which could overflow
    // an int.
    if (check) check(width, height);
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > maxPixels) {
      throw TooLarge(path, width, height, maxPixels);
    }
  };
  // WebP files leave here and do not go through OpenInput. The reader gets check and maxPixels
  // separately, not sized, and takes the file's contents from disk when the caller has no bytes in
  // memory.
  if (const OpenFile file = OpenBytes(path, bytes); file && IsWebpFile(file.get())) {
    FileImage image = ReadWebpImage(bytes != nullptr ? *bytes : Contents(file.get(), path), path,
                                    maxPixels, check);
    ResolveConvention(image, mode);
    return image;
  }
  MemoryFile memory;
  // 0 stands for one level, and remains for files without an OpenEXR tile description; 2, a RIP
  // map, is told to FindMipLevels below.
  int exrLevelMode = 0;
  const auto input = OpenInput(path, bytes, memory, maxPixels, &exrLevelMode);
  FileImage image;
  image.spec = InBufferType(input->spec());
  image.formatName = input->format_name();
  // A reference, so edits to spec below change the image itself, while input->spec() goes on
  // describing the file.
  OIIO::ImageSpec& spec = image.spec;
  CheckFirstImage(path, spec, maxPixels, sized);
  if (const OpenFile file = OpenBytes(path, bytes)) {
    AddStoredMetadata(file.get(), image.formatName, spec);
  }
  // Planned from the channels as the file has them. The plan is carried out after the pixels are
  // read.
  const ChannelLayout layout = PlanLayout(spec, image.formatName, outFormat, path);
  image.mipLevels = FindMipLevels(*input, exrLevelMode == 2);
  if (image.mipLevels) CheckMipLevels(path, *image.mipLevels, *input, outFormat, maxPixels);
  if (!outFormat.empty()) {
    // The subimages past the first where OUT holds them: elsewhere they are refused as such.
    const bool parts = outFormat == "openexr" || outFormat == "tiff";
    // The first subimage is tested for any named output, later ones just for the two formats that
    // take several. For the later ones the result is dropped: the call is there to refuse a part
    // before pixels are decoded. The loop leaves input at another subimage, which does no harm, as
    // the reads below name theirs.
    for (int subimage = 0; (subimage == 0 || parts) && input->seek_subimage(subimage, 0);
         ++subimage) {
      const OIIO::ImageSpec fitted = Fitted(subimage == 0 ? spec : input->spec(), outFormat,
                                            static_cast<size_t>(subimage), out);
      if (subimage == 0) CheckCompressionHolds(outFormat, fitted, compression);
    }
  }
  const uint64_t pixels = static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
  // Null for other formats, which skips the test for a file cut short.
  const OpenFile dpxFile =
      image.formatName == "dpx" ? OpenBytes(path, bytes) : OpenFile(nullptr, &std::fclose);
  const std::optional<DpxLayout> dpx = DpxRowsToDecode(path, dpxFile.get(), image.formatName, spec);
  // Comes before the buffer is sized, so a truncated file costs no large allocation.
  if (dpxFile) {
    if (std::optional<Failure> cut = DpxCutShort(path, dpxFile.get(), spec)) throw *cut;
  }
  image.pixels.resize(spec.image_bytes());
  // Channels of mixed types held as double are read as stored and converted here, not by the
  // library. A 32-bit integer shows why the path matters: 16777217 fits a double exactly, but as a
  // float it becomes 16777216.
  if (spec.format == TypeDesc::DOUBLE && !spec.channelformats.empty()) {
    std::vector<std::byte> stored(spec.image_bytes(true));
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeUnknown, stored.data());
    });
    // Without its per-channel types the spec describes pixels of doubles throughout, the form the
    // rest of the code expects. Alpha is left alone at this step; its convention is resolved at
    // the end.
    OIIO::ImageSpec buffer = spec;
    buffer.channelformats.clear();
    image.pixels = ExactlyConverted(stored.data(), pixels, spec, buffer, Premult::None);
  } else {
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(0, 0, 0, spec.nchannels, spec.format, image.pixels.data());
    });
  }
  // Where a DPX layout was found, the rows decoded here replace what the library has just put in
  // the same buffer.
  if (dpx && !DecodeDpxRows(dpxFile.get(), *dpx, spec.nchannels, 0, dpx->height,
                            reinterpret_cast<uint16_t*>(image.pixels.data()))) {
    throw fail("its pixels end early or are damaged");
  }
  // What the library adds for its own bookkeeping is not the file's metadata.
  spec.erase_attribute("oiio:subimages");
  if (image.mipLevels) ErasePixelSummaries(spec);
  // Every other subimage is kept as stored, as a compositor keeps the parts it does not touch.
  uint64_t allPixels = pixels;
  // The count starts with the first subimage, so the limit holds for the sum: with a limit of 100
  // million, 60 million and then 50 million are refused at the second. The test comes before that
  // subimage's buffer is allocated.
  for (int subimage = 1; input->seek_subimage(subimage, 0); ++subimage) {
    StoredPart part{input->spec(), {}};
    allPixels += static_cast<uint64_t>(part.spec.width) * static_cast<uint64_t>(part.spec.height);
    if (allPixels > maxPixels || part.spec.depth > 1) {
      throw fail("its subimages together are more than the limit of " + std::to_string(maxPixels) +
                 " pixels; raise the limit with --max-pixels");
    }
    if (part.spec.deep) {
      throw fail("subimage " + std::to_string(subimage) +
                 " is deep (several samples a pixel), which is not supported");
    }
    // Success means a second level exists. Afterwards the read asks for level 0 by number, so it
    // does not depend on where this leaves the input.
    if (input->seek_subimage(subimage, 1)) {
      throw fail("subimage " + std::to_string(subimage) +
                 " is MIP-mapped, and only a first subimage's levels are made again (the "
                 "library's texture maker writes one subimage); accepted: one level in every "
                 "subimage after the first (oiiotool -a IN --unmip -o FILE keeps the top levels)");
    }
    // Native size and TypeUnknown go together: the channels keep their own types, and the library
    // converts nothing.
    part.pixels.resize(part.spec.image_bytes(true));
    CheckedRead(*input, path, memory, [&] {
      return input->read_image(subimage, 0, 0, part.spec.nchannels, OIIO::TypeUnknown,
                               part.pixels.data());
    });
    part.spec.erase_attribute("oiio:subimages");
    DropThumbnail(part.spec);
    image.otherParts.push_back(std::move(part));
  }
  input->close();
  if (!layout.Same()) {
    // One sample for each source: four sources of 2-byte halves and 1000 pixels make 8000 bytes.
    std::vector<std::byte> laidOut(layout.sources.size() * spec.format.size() * pixels);
    LayOut(layout, spec, image.pixels.data(), pixels, laidOut.data());
    image.pixels = std::move(laidOut);
  }
  // Has to follow LayOut, which still needs the spec of the pixels as read. The alpha convention
  // comes last, on the final channels.
  TakeLayout(spec, layout);
  ResolveConvention(image, mode, layout.opaque);
  return image;
}

// The metadata comes from a PNG of one pixel that carries the decoded file's chunks: the library
// parses them as it would from a real file, and the true size and pixels are put in afterwards.
// This gives the same metadata path as ReadImage without decoding the large image again.
FileImage FromDecodedPng(const std::string& path, RgbaImage& decoded, const PngChunks& chunks,
                         AlphaMode mode, bool grey, const std::string& format) {
  // Opaque black. For grey the pointer starts two bytes in, at 0 and 255, which are grey and
  // alpha.
  const uint8_t pixel[4] = {0, 0, 0, 255};
  const int channels = grey ? 2 : 4;
  const std::vector<uint8_t> png =
      EncodePng(PngRows{grey ? pixel + 2 : pixel, channels, 1, 1, channels, 8}, chunks, {});
  // Declared outside the block, so it outlives the input that is opened with it.
  MemoryFile memory;
  const std::vector<uint8_t>* bytes = &png;
  FileImage image;
  {
    // A PNG of our own, for its chunks: no OpenEXR header to check.
    const auto input = OpenInput(path, bytes, memory, std::numeric_limits<uint64_t>::max());
    image.spec = input->spec();
    image.formatName = input->format_name();
  }
  OIIO::ImageSpec& spec = image.spec;
  if (const OpenFile file = OpenBytes(path, bytes)) {
    AddStoredMetadata(file.get(), image.formatName, spec);
  }
  spec.erase_attribute("oiio:subimages");
  // The full size is set as well, or the display window would stay the 1 x 1 of the small PNG.
  spec.width = spec.full_width = decoded.width;
  spec.height = spec.full_height = decoded.height;
  const ChannelLayout layout = PlanLayout(spec, image.formatName, format, path);
  // Counted from the RGBA bytes, and before they are dropped below. For 1000 pixels, stored takes
  // 2000 bytes in grey and 4000 otherwise.
  const size_t pixels = decoded.pixels.size() / 4;
  std::vector<std::byte> stored(pixels * static_cast<size_t>(channels));
  if (grey) {
    ToGreyAlpha(decoded.pixels.data(), pixels, reinterpret_cast<uint8_t*>(stored.data()));
  } else {
    std::memcpy(stored.data(), decoded.pixels.data(), decoded.pixels.size());
  }
  // The caller's image is emptied, while its width and height stay; its pixels must not be used
  // after this call.
  decoded.pixels = {};
  if (layout.Same()) {
    image.pixels = std::move(stored);
  } else {
    // Samples are 8-bit here, so the number of sources is also the bytes a pixel takes.
    image.pixels.resize(pixels * layout.sources.size());
    LayOut(layout, spec, stored.data(), pixels, image.pixels.data());
  }
  TakeLayout(spec, layout);
  ResolveConvention(image, mode);
  return image;
}

// There are four ways out: WebP, the texture maker for MIP levels, the DPX row writer, and the
// library's writer for the rest. The last three share the plan and the converted rows, and each
// reads its file back before Commit.
void WriteImage(const std::string& path, const std::string& format, const FileImage& image,
                const std::string& compression) {
  const auto fail = [&](const std::string& why) { return WriteFailure(path, format, why); };
  // Adds the first subimage to the count, so two others are reported as 3 subimages.
  const auto refuseParts = [&](bool holdsMany) {
    if (image.otherParts.empty() || holdsMany) return;
    throw fail("the input has " + std::to_string(image.otherParts.size() + 1) + " subimages and " +
               format +
               " holds only one; accepted for such files: .exr, .tif (the first gets the "
               "effect, the others are copied)");
  };
  if (format == "webp") {
    refuseParts(false);
    WriteWebpImage(path, image, compression);
    return;
  }
  auto output = OIIO::ImageOutput::create(format);
  if (!output) throw fail(OIIO::geterror());
  // Other writers of several subimages (DPX, ICO) give each the first's size or channels.
  refuseParts(format == "openexr" || format == "tiff");
  const WriterPlan plan = PlanWriter(path, format, *output, image.spec, image.formatName,
                                     image.convention, image.conventionGiven, compression);
  // These outlive the call below because the rows it returns may point into them.
  OIIO::ImageBuf converted;
  std::vector<std::byte> exact;
  // The texture maker takes the pixels in one type, as they are held.
  const bool mipLevels = image.mipLevels && HoldsMipLevels(format);
  const WriterRows pixels =
      InWriterConvention(plan, const_cast<std::byte*>(image.pixels.data()), image.spec.height,
                         converted, exact, fail, mipLevels);
  // specs[0] is the effect's image, so specs[i] belongs to otherParts[i - 1]; the loops below rely
  // on that shift.
  std::vector<OIIO::ImageSpec> specs = {plan.spec};
  for (const StoredPart& part : image.otherParts) {
    specs.push_back(Fitted(part.spec, format, specs.size(), path));
  }
  if (format == "openexr") {
    // The parts of one OpenEXR file share these (TIFF pages of other sizes have their own).
    for (OIIO::ImageSpec& other : specs) {
      other.full_x = specs[0].full_x;
      other.full_y = specs[0].full_y;
      other.full_width = specs[0].full_width;
      other.full_height = specs[0].full_height;
      // A first part without a ratio counts as 1, and the others get that too.
      other.attribute("PixelAspectRatio", specs[0].get_float_attribute("PixelAspectRatio", 1.0f));
    }
  }
  // No other subimages need writing here, as ReadImage refuses a MIP-mapped first one that has
  // company.
  if (mipLevels) {
    OutputFile file(path);
    WriteMipLevels(path, file.WritePath(), format, *image.mipLevels, plan.spec, plan.conversion,
                   pixels.data);
    StoreXmp(file.WritePath(), format, plan.spec, fail);
    // The top level is checked as the texture maker stored it: its type, its tiles.
    OIIO::ImageSpec made = plan.spec;
    // If the file does not open, the planned spec stands. The call to geterror clears the
    // library's pending message, so a later failure does not report it.
    if (const auto input = OIIO::ImageInput::open(file.WritePath())) made = input->spec();
    OIIO::geterror();
    const OIIO::ImageSpec handed = Handed(plan, pixels.format);
    WrittenPixels written(handed, made, ReadBackRows(handed, made));
    // Lossy compression does not give back the samples handed in, so this is set before the rows
    // are added.
    if (LossyCompression(format, made)) written.ReadOnly();
    written.Add(pixels.data, plan.conversion.height);
    CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
    file.Commit();
    return;
  }
  OutputFile file(path);
  // Taken when the samples need no change of type. If Open gives nothing, control falls through to
  // the library's writer below.
  if (format == "dpx" && plan.conversion.format == plan.spec.format) {
    if (const auto rows = DpxRows::Open(file.WritePath(), plan.spec, *output, fail)) {
      if (!rows->Write(pixels.data, image.spec.height) || !rows->Close()) {
        // The text is copied first, because the calls that follow may change errno.
        const std::string why = std::strerror(errno);
        throw fail(why + LikelyCause(file.WritePath()));
      }
      StoreDpxFileName(file.WritePath(), path, fail);
      const OIIO::ImageSpec handed = Handed(plan, pixels.format);
      WrittenPixels written(handed, plan.spec, ReadBackRows(handed, plan.spec));
      written.Add(pixels.data, plan.conversion.height);
      CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
      file.Commit();
      return;
    }
  }
  // The specs of all subimages are announced at once, since an OpenEXR file holds the headers of
  // its parts ahead of their pixels. An ordinary image announces one.
  if (!output->open(file.WritePath(), static_cast<int>(specs.size()), specs.data())) {
    throw fail(WriterComplaint(*output, file.WritePath(), path));
  }
  const OIIO::ImageSpec handed = Handed(plan, pixels.format);
  // Uses the spec the writer has after opening, which can differ from the one asked for.
  WrittenPixels written(handed, output->spec(), ReadBackRows(handed, output->spec()));
  if (LossyCompression(format, output->spec())) written.ReadOnly();
  written.Add(pixels.data, plan.conversion.height);
  if (!output->write_image(pixels.format, pixels.data)) {
    throw fail(WriterComplaint(*output, file.WritePath(), path));
  }
  for (size_t i = 1; i < specs.size(); ++i) {
    const StoredPart& part = image.otherParts[i - 1];
    std::vector<std::byte> widened;
    // One channel of another type is enough, as Converted does the whole part; the filled buffer
    // then ends the loop. If the types agree, the stored bytes are written as they are.
    for (int c = 0; c < part.spec.nchannels && widened.empty(); ++c) {
      if (specs[i].channelformat(c) != part.spec.channelformat(c)) {
        widened = Converted(part.pixels, part.spec, specs[i]);
      }
    }
    // TypeUnknown tells the writer that the bytes are already in specs[i]'s own channel types.
    if (!output->open(file.WritePath(), specs[i], OIIO::ImageOutput::AppendSubimage) ||
        !output->write_image(OIIO::TypeUnknown,
                             widened.empty() ? part.pixels.data() : widened.data())) {
      throw fail(WriterComplaint(*output, file.WritePath(), path));
    }
  }
  // Closing can still write, so a full disk may show up here. It must also come before the steps
  // below, which work on the finished file by its path.
  if (!output->close()) throw fail(WriterComplaint(*output, file.WritePath(), path));
  if (format == "dpx") StoreDpxFileName(file.WritePath(), path, fail);
  if (format == "bmp") StoreBmpAlphaMask(file.WritePath(), fail);
  StoreXmp(file.WritePath(), format, plan.spec, fail);
  // Follows those additions, so the check sees the file as it will be committed.
  CheckReadsBack(file.WritePath(), path, format, plan.spec, *output, written, fail);
  file.Commit();
}

}  // namespace spallow::imageio
