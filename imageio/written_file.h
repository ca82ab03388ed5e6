// Inside the image-file module: a file a library writer made, put right where the writer leaves
// out what it should store (BMP's alpha mask, TIFF's XMP packet), checked to read back as the
// pixels it was handed, and why a write failed where the writer says nothing of it.
#ifndef SPALLOW_IMAGEIO_WRITTEN_FILE_H
#define SPALLOW_IMAGEIO_WRITTEN_FILE_H

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/byte_order.h"
#include "imageio/channel_layout.h"
#include "imageio/image_metadata.h"
#include "imageio/written_pixels.h"

namespace spallow::imageio {

// A reader of the file written must find its channels and the alpha where they were written:
// a writer may store an alpha unmarked, as one more colour channel or ink.
template <class Fail>
void CheckAlphaMarked(const OIIO::ImageSpec& read, const std::string& format,
                      const OIIO::ImageSpec& spec, const Fail& fail) {
  OIIO::ImageSpec found = read;
  FindAlpha(found);
  if (found.nchannels == spec.nchannels && found.alpha_channel == spec.alpha_channel) return;
  // OpenEXR stores channels by name and its reader puts R, G, B and A first: an alpha added
  // after a depth or id channel reads back before it, under its own name.
  if (format == "openexr" && found.nchannels == spec.nchannels && found.alpha_channel >= 0 &&
      spec.alpha_channel >= 0 &&
      found.channel_name(found.alpha_channel) == spec.channel_name(spec.alpha_channel)) {
    return;
  }
  const auto channels = [](const OIIO::ImageSpec& s) {
    std::string names;
    for (int c = 0; c < s.nchannels; ++c) {
      names += (c == 0 ? "" : ", ") + std::string(s.channel_name(c));
    }
    return names + (s.alpha_channel >= 0
                        ? " (alpha " + std::string(s.channel_name(s.alpha_channel)) + ")"
                        : " (no alpha)");
  };
  throw fail("the " + format + " writer made a file that reads back as " + channels(found) +
             ", not as the " + channels(spec) + " written");
}

// The XMP packet the library's TIFF writer does not store, into the file it wrote.
template <class Fail>
void StoreXmp(const std::string& written, const std::string& format, const OIIO::ImageSpec& spec,
              const Fail& fail) {
  if (format != "tiff") return;
  if (const std::string why = StoreTiffXmp(written, spec); !why.empty()) throw fail(why);
}

// A PNG cut short lacks its end chunk; the library's reader would print libpng's complaint about
// it on standard error before failing.
bool EndsAsPng(const std::string& path);

// What most likely made a file come out wrong where its writer said nothing: a full file system
// or the file-size limit, when either was reached.
std::string LikelyCause(const std::string& path);

// The BMP writer stores 32-bit pixels under the 40-byte info header, which has no alpha mask:
// readers that go by the header (Pillow, for one) take such a file as RGB and drop the alpha. The
// header is made a version 4 one (108 bytes) naming the four masks, the pixels moved on a chunk at
// a time so a large file is never held.
template <class Fail>
void StoreBmpAlphaMask(const std::string& written, const Fail& fail) {
  constexpr uint32_t kInfo = 40, kV4 = 108, kGrowth = kV4 - kInfo, kFileHeader = 14;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(written.c_str(), "r+b"),
                                                       &std::fclose);
  std::array<uint8_t, kFileHeader + kV4> head{};
  if (!file || std::fread(head.data(), 1, kFileHeader + kInfo, file.get()) != kFileHeader + kInfo) {
    throw fail(std::strerror(errno));
  }
  const uint32_t offset = LittleEndian32(&head[10]);
  const bool plain = head[0] == 'B' && head[1] == 'M' && LittleEndian32(&head[14]) == kInfo &&
                     LittleEndian16(&head[28]) == 32 && LittleEndian32(&head[30]) == 0 &&
                     offset == kFileHeader + kInfo;
  if (!plain) return;  // another layout of the writer's: it names its own masks, or has none
  if (std::fseek(file.get(), 0, SEEK_END) != 0) throw fail(std::strerror(errno));
  const long end = std::ftell(file.get());
  if (end < static_cast<long>(offset))
    throw fail("the bmp writer made a file shorter than its header");
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (long to = end; to > static_cast<long>(offset);) {
    const long from = std::max(static_cast<long>(offset), to - static_cast<long>(chunk.size()));
    const auto count = static_cast<size_t>(to - from);
    if (std::fseek(file.get(), from, SEEK_SET) != 0 ||
        std::fread(chunk.data(), 1, count, file.get()) != count ||
        std::fseek(file.get(), from + static_cast<long>(kGrowth), SEEK_SET) != 0 ||
        std::fwrite(chunk.data(), 1, count, file.get()) != count) {
      throw fail(std::strerror(errno) + LikelyCause(written));
    }
    to = from;
  }
  StoreLittleEndian32(&head[2], static_cast<uint32_t>(end) + kGrowth);
  StoreLittleEndian32(&head[10], offset + kGrowth);
  StoreLittleEndian32(&head[14], kV4);
  StoreLittleEndian32(&head[30], 3);  // BI_BITFIELDS: the masks below
  const uint32_t masks[] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  for (int i = 0; i < 4; ++i)
    StoreLittleEndian32(&head[kFileHeader + 40 + 4 * static_cast<size_t>(i)], masks[i]);
  std::memcpy(&head[kFileHeader + 56], "BGRs", 4);  // sRGB, stored backwards as the format has it
  if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(head.data(), 1, head.size(), file.get()) != head.size() ||
      std::fflush(file.get()) != 0) {
    throw fail(std::strerror(errno) + LikelyCause(written));
  }
  if (std::fclose(file.release()) != 0) throw fail(std::strerror(errno) + LikelyCause(written));
}

// What the writer said about the file at written, OUT's name in place of the temporary's: its
// first line (a writer that went on after failed writes has one for each), then besides, then the
// likely cause.
std::string WriterComplaint(OIIO::ImageOutput& output, const std::string& written,
                            const std::string& out, const std::string& besides = {});

// Some writers report a failed encode and still close successfully (JPEG 2000 on an image of
// fewer than 32 rows leaves a header and no pixels), others report success for a file a full disk
// cut short or left with holes (PNG at 16 bits, SGI, TGA, BMP), and the RLA writer stores the last
// pixel of some rows wrong: the file written must read back as the pixels handed to the writer.
// The alpha is then found where it was put (CheckAlphaMarked).
template <class Fail>
void CheckReadsBack(const std::string& path, const std::string& out, const std::string& format,
                    const OIIO::ImageSpec& spec, OIIO::ImageOutput& output,
                    const WrittenPixels& written, const Fail& fail) {
  std::string difference;
  if (format == "png" && !EndsAsPng(path)) {
    difference = "it ends early";
  } else {
    difference = written.Difference(path);
    OIIO::geterror();
  }
  if (difference.empty()) {
    const auto reader = OIIO::ImageInput::open(path);
    if (reader) CheckAlphaMarked(reader->spec(), format, spec, fail);
    OIIO::geterror();
    return;
  }
  const std::string wrong = "the " + format +
                            " writer made a file that does not read back as the image written (" +
                            difference + ")";
  // What the writer said comes first (a failed write, as a rule), whether or not it caused this.
  if (output.has_error()) throw fail(WriterComplaint(output, path, out, "; " + wrong));
  throw fail(wrong + (format == "rla"
                          ? "; the image library's RLA writer stores the last pixel of some "
                            "rows wrong at 8 and 16 bits (float RLA, or another format such "
                            "as .tif, keeps every value)"
                          : LikelyCause(path)));
}

// The bands to check a written file in, each whole tiles or strips of it.
int32_t ReadBackRows(const OIIO::ImageSpec& handed, const OIIO::ImageSpec& written,
                     size_t bandBytes = kCheckBandBytes);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_WRITTEN_FILE_H
