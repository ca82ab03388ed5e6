/*
 * Sets what a DPX header declares against the file's real size, the spec the library's reader
 * gave, or the spec meant for its writer. The two reading checks take their layout from
 * ReadDpxLayout, which reads from the current position and then rewinds, so the file must come in
 * at its start. One returns its Failure for the caller to raise and the other throws it; the
 * writing check looks at the spec alone.
 */
#include "imageio/dpx_file.h"

#include "base/text.h"
#include "imageio/file_failures.h"

namespace spallow::imageio {
namespace {

using OIIO::TypeDesc;

}  // namespace

std::optional<Failure> DpxCutShort(const std::string& path, std::FILE* file,
                                   const OIIO::ImageSpec& spec) {
  const std::optional<DpxLayout> layout = ReadDpxLayout(file);
  // An unreadable header gives no verdict here, since there is no layout to measure.
  if (!layout || std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  // ftell gives -1 on failure; clamped to 0 before the cast, it cannot wrap to a huge size that
  // would pass for a complete file.
  const auto size = static_cast<uint64_t>(std::max<long>(std::ftell(file), 0));
  std::rewind(file);
  const uint64_t end = DpxElementEnd(*layout);
  // An end of 0, for a layout that cannot be measured, passes here, and so do extra bytes after
  // the rows.
  if (end <= size) return std::nullopt;
  return ReadFailure(path, "its header lays out " + std::to_string(spec.width) + " x " +
                               std::to_string(spec.height) + " pixels in at least " +
                               std::to_string(end) + " bytes, and the file holds " +
                               std::to_string(size) + " (truncated)");
}

std::optional<DpxLayout> DpxRowsToDecode(const std::string& path, std::FILE* file,
                                         const std::string& formatName,
                                         const OIIO::ImageSpec& spec) {
  if (formatName != "dpx" || file == nullptr || spec.format != TypeDesc::UINT16 ||
      spec.get_int_attribute("oiio:BitsPerSample") != 10) {
    return std::nullopt;
  }
  std::optional<DpxLayout> layout = ReadDpxLayout(file);
  // Only a readable header can show that the rows fill their last word; an unreadable one goes on
  // to be refused, because a misread cannot be ruled out.
  if (layout && !DpxReaderMisreads(*layout, spec.nchannels)) return std::nullopt;
  std::string why = layout ? DpxRowsUndecoded(*layout, spec.nchannels) : "of an unreadable header";
  // An empty reason implies that layout holds a value, so it can be dereferenced here and returned
  // below.
  if (why.empty() && (layout->width != static_cast<uint32_t>(spec.width) ||
                      layout->height != static_cast<uint32_t>(spec.height))) {
    why = "of a size other than the reader's";
  }
  if (why.empty()) return layout;
  throw ReadFailure(path,
                    "its 10-bit rows end in a partly filled word, which the image library "
                    "reads wrong, and it is " +
                        why +
                        "; accepted there: filled 10-bit RGB, RGBA or one-channel DPX, one "
                        "image element, not run-length encoded (8, 12 and 16-bit DPX and widths "
                        "whose rows fill their last word are read as they are)");
}

bool DpxRowsWritable(const OIIO::ImageSpec& spec) {
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  const bool big = Lowercase(spec.get_string_attribute("oiio:Endian")) == "big";
  // A bit count of 0 means the attribute is absent and the type's own depth holds. 16-bit samples
  // may also go out as 10 bits, but not for a single channel.
  const bool depth = spec.format == TypeDesc::UINT8 ? bits == 0 || bits == 8
                     : spec.format == TypeDesc::UINT16
                         ? bits == 0 || bits == 16 || (bits == 10 && spec.nchannels > 1)
                     : spec.format == TypeDesc::FLOAT ? (bits == 0 || bits == 32) && !big
                                                      : false;
  const std::string descriptor = spec.get_string_attribute("dpx:ImageDescriptor");
  // Any other name counts as one channel here, and named below then turns unknown ones away: RGBA
  // with 3 channels fails on the count, Luma with 1 passes.
  const int channels = descriptor == "RGBA" ? 4 : descriptor == "RGB" ? 3 : 1;
  const bool named = descriptor.empty() || descriptor == "RGBA" || descriptor == "RGB" ||
                     descriptor == "Luma" || descriptor == "Alpha" || descriptor == "Red" ||
                     descriptor == "Green" || descriptor == "Blue";
  // Filled channelformats mean types that differ by channel, while a row is encoded from samples
  // of one type.
  return depth && spec.channelformats.empty() &&
         spec.get_string_attribute("dpx:Packing") != "Packed" &&
         (spec.nchannels == 1 || spec.nchannels == 3 || spec.nchannels == 4) &&
         (descriptor.empty() ? true : named && channels == spec.nchannels);
}

}  // namespace spallow::imageio
