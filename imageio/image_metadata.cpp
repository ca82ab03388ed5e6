/*
 * Finds the XMP packet in a file's own bytes, one parser for each container format, and carries it
 * in the image spec as a single attribute. AddStoredMetadata picks the parser by format name. The
 * parsers share a few bounded read and skip helpers, and they give an empty string where there is
 * no packet or the structure breaks off, which leaves the spec's attribute as it was. On the way
 * out, PrepareMetadata sets what the writer must be told beforehand, and StoreTiffXmp puts the
 * packet into a TIFF that already exists on disk.
 */
#include "imageio/image_metadata.h"

#include <OpenImageIO/tiffutils.h>
#include <tiffio.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace spallow::imageio {
namespace {

// No packet is larger here: libpng's limit on a chunk, and more than any real one holds.
constexpr size_t kMaxPacketBytes = size_t{8} << 20;

// All or nothing: a short read gives nullopt, never a partial string. The buffer is allocated
// before reading, so callers bound the size first.
std::optional<std::string> Read(std::FILE* file, size_t bytes) {
  std::string data(bytes, '\0');
  if (std::fread(data.data(), 1, bytes, file) != bytes) return std::nullopt;
  return data;
}

// Bytes 0x01 0x02 give 1 << 8 | 2 = 258. The result holds at most four bytes.
std::optional<uint32_t> BigEndian(std::FILE* file, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    const int c = std::fgetc(file);
    if (c == EOF) return std::nullopt;
    value = value << 8 | static_cast<uint32_t>(c);
  }
  return value;
}

// A seek beyond the end of a file on disk can succeed, so a skip that runs too far may only show
// at the next read.
bool Skip(std::FILE* file, uint64_t bytes) {
  return std::fseek(file, static_cast<long>(bytes), SEEK_CUR) == 0;
}

// Puts the position back where it was, so it can be called in mid-parse.
uint64_t Remaining(std::FILE* file) {
  const long at = std::ftell(file);
  if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  std::fseek(file, at, SEEK_SET);
  return end > at ? static_cast<uint64_t>(end - at) : 0;
}

// An APP1 segment of the XMP namespace before the image data.
std::string JpegXmp(std::FILE* file) {
  // The explicit length of 29 keeps the terminating zero byte, which is part of the identifier.
  constexpr std::string_view kNamespace("http://ns.adobe.com/xap/1.0/\0", 29);
  if (BigEndian(file, 2) != 0xFFD8u) return {};
  for (;;) {
    if (std::fgetc(file) != 0xFF) return {};
    int marker = 0xFF;
    while (marker == 0xFF) marker = std::fgetc(file);
    // After the start of scan (0xDA) comes compressed data, which can't be walked as segments.
    if (marker == EOF || marker == 0xD9 || marker == 0xDA) return {};
    // These markers stand alone, with no length field after them.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    const std::optional<uint32_t> length = BigEndian(file, 2);
    // The length counts its own two bytes, so a smaller value would wrap the subtractions below.
    if (!length || *length < 2) return {};
    // An APP1 segment of another kind, such as Exif, is read in full here too, which leaves the
    // file at the next marker.
    if (marker == 0xE1 && *length - 2 > kNamespace.size()) {
      const std::optional<std::string> data = Read(file, *length - 2);
      if (!data) return {};
      if (data->starts_with(kNamespace)) return data->substr(kNamespace.size());
    } else if (!Skip(file, *length - 2)) {
      return {};
    }
  }
}

// The image resources: 1028 the IPTC record, 1060 the XMP packet.
std::string PsdResources(std::FILE* file, OIIO::ImageSpec& spec) {
  const std::optional<std::string> head = Read(file, 26);
  if (!head || !head->starts_with("8BPS")) return {};
  const std::optional<uint32_t> modeData = BigEndian(file, 4);
  if (!modeData || !Skip(file, *modeData)) return {};
  const std::optional<uint32_t> resources = BigEndian(file, 4);
  if (!resources) return {};
  // The declared length is capped by what the file really holds, so a false one can't keep the
  // loop going.
  uint64_t left = std::min<uint64_t>(*resources, Remaining(file));
  std::string xmp;
  // The smallest resource takes 12 bytes: signature 4, id 2, empty name with its padding 2, size
  // 4.
  while (left >= 12) {
    const std::optional<std::string> signature = Read(file, 4);
    const std::optional<uint32_t> id = BigEndian(file, 2), nameLength = BigEndian(file, 1);
    if (!signature || !id || !nameLength) break;
    // The length byte counts towards the even size: a name of 4 takes 5 bytes after it, one of 3
    // takes 3, and an empty one takes 1.
    const uint32_t name = *nameLength + ((*nameLength + 1) & 1);  // padded to an even size
    if (!Skip(file, name)) break;
    const std::optional<uint32_t> size = BigEndian(file, 4);
    const uint64_t header = 4 + 2 + 1 + name + 4;
    // The header is compared first, so that left - header can't wrap below zero.
    if (!size || header > left || *size > left - header) break;
    left -= header + *size;
    if ((*id == 1028 || *id == 1060) && *size <= kMaxPacketBytes) {
      const std::optional<std::string> data = Read(file, *size);
      if (!data) break;
      if (*id == 1060) xmp = *data;
      if (*id == 1028) OIIO::decode_iptc_iim(data->data(), static_cast<int>(data->size()), spec);
    } else if (!Skip(file, *size)) {
      break;
    }
    // The stored size leaves out the padding byte that follows data of odd length.
    const uint32_t pad = *size & 1;
    if (left < pad || !Skip(file, pad)) break;
    left -= pad;
  }
  // A break above still returns a packet found before it.
  return xmp;
}

// Output is kept only if the stream reaches its proper end. Truncated or damaged data ends the
// loop with another status, and a stream still unfinished once past kMaxPacketBytes is dropped as
// well.
std::string Inflated(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {};
  std::string out;
  std::array<char, 1 << 16> block;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  while (status == Z_OK && out.size() <= kMaxPacketBytes) {
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = static_cast<uInt>(block.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(block.data(), block.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

// A text chunk of the XMP keyword, plain or international (compressed or not).
std::string PngXmp(std::FILE* file) {
  if (!Read(file, 8)) return {};
  for (;;) {
    const std::optional<uint32_t> length = BigEndian(file, 4);
    const std::optional<std::string> type = Read(file, 4);
    if (!length || !type || *type == "IEND") return {};
    if ((*type == "tEXt" || *type == "iTXt") && *length <= kMaxPacketBytes) {
      const std::optional<std::string> data = Read(file, *length);
      if (!data) return {};
      // With the zero byte included, a longer keyword that merely begins the same way doesn't
      // match.
      const std::string keyword = std::string(kXmpAttribute) + '\0';
      if (data->starts_with(keyword)) {
        if (*type == "tEXt") return data->substr(keyword.size());
        // Compression flag and method, then language and translated keyword, each ended by 0.
        const size_t language = keyword.size() + 2;
        const size_t translated = data->find('\0', language);
        const size_t text =
            translated == std::string::npos ? translated : data->find('\0', translated + 1);
        // This also guarantees that the compression flag read below lies inside the data.
        if (language > data->size() || text == std::string::npos) return {};
        const std::string_view packet = std::string_view(*data).substr(text + 1);
        return (*data)[keyword.size()] == 0 ? std::string(packet) : Inflated(packet);
      }
    } else if (!Skip(file, *length)) {
      return {};
    }
    if (!Skip(file, 4)) return {};  // the CRC
  }
}

// libtiff reads the file through these, from a file or from memory alike.
tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t size) {
  return static_cast<tmsize_t>(
      std::fread(data, 1, static_cast<size_t>(size), static_cast<std::FILE*>(handle)));
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(handle);
  if (fseeko(file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(file));
}
// The FILE belongs to the caller, so TIFFClose must leave it open; AddStoredMetadata still rewinds
// it afterwards.
int CloseProc(thandle_t) {
  return 0;
}
toff_t SizeProc(thandle_t handle) {
  auto* file = static_cast<std::FILE*>(handle);
  const off_t at = ftello(file);
  fseeko(file, 0, SEEK_END);
  const off_t end = ftello(file);
  fseeko(file, at, SEEK_SET);
  return static_cast<toff_t>(end);
}
// Zero tells libtiff that nothing was mapped, so it goes through ReadProc.
int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}

// The first directory's XMP tag.
std::string TiffXmp(std::FILE* file) {
  TIFF* tiff = TIFFClientOpen("input", "rm", file, ReadProc, WriteProc, SeekProc, CloseProc,
                              SizeProc, MapProc, UnmapProc);
  if (tiff == nullptr) return {};
  std::string xmp;
  uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &count, &data) == 1 && data != nullptr) {
    // The packet is libtiff's memory, so it is copied before TIFFClose releases it.
    xmp.assign(static_cast<const char*>(data), count);
  }
  TIFFClose(tiff);
  return xmp;
}

// HEIF keeps XMP as an item of its own, stored as it is: the packet found by its markers, the
// way XMP packets are found in files of any kind.
std::string ScannedXmp(std::FILE* file) {
  std::string contents;
  std::array<char, 1 << 16> block;
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
    contents.append(block.data(), got);
  }
  const size_t start = contents.find("<x:xmpmeta");
  const std::string_view kClose = "</x:xmpmeta>";
  const size_t end = start == std::string::npos ? start : contents.find(kClose, start);
  if (end == std::string::npos || end + kClose.size() - start > kMaxPacketBytes) return {};
  // With the packet wrapper around it where there is one.
  size_t first = start, last = end + kClose.size();
  const size_t begin = contents.rfind("<?xpacket begin", start);
  const size_t trailer = contents.find("<?xpacket end", last);
  const size_t trailerEnd = trailer == std::string::npos ? trailer : contents.find("?>", trailer);
  // The wrapper counts only when close by: an opening 60 bytes before the packet is taken, one 300
  // bytes before is not. The trailer is allowed more room, as padding usually precedes it.
  if (begin != std::string::npos && trailerEnd != std::string::npos && start - begin < 256 &&
      trailer - last < 4096) {
    first = begin;
    last = trailerEnd + 2;
  }
  return contents.substr(first, last - first);
}

}  // namespace

void DropThumbnail(OIIO::ImageSpec& spec) {
  for (const char* name :
       {"thumbnail_image", "thumbnail_width", "thumbnail_height", "thumbnail_nchannels"}) {
    spec.erase_attribute(name);
  }
}

// Expects the file at its start, since most parsers read on from the current position, and leaves
// it there again.
void AddStoredMetadata(std::FILE* file, const std::string& formatName, OIIO::ImageSpec& spec) {
  DropThumbnail(spec);
  std::string xmp;
  if (formatName == "jpeg") xmp = JpegXmp(file);
  if (formatName == "psd") xmp = PsdResources(file, spec);
  if (formatName == "png") xmp = PngXmp(file);
  if (formatName == "tiff") xmp = TiffXmp(file);
  if (formatName == "heif") xmp = ScannedXmp(file);
  std::rewind(file);
  if (!xmp.empty()) spec.attribute(kXmpAttribute, xmp);
}

void PrepareMetadata(OIIO::ImageSpec& spec, const std::string& format) {
  if (format == "tiff") spec.attribute("tiff:write_iptc", 1);
}

// Returns an empty string on success or when there is no packet, otherwise the reason for the
// failure. The file must be completely written and closed by its writer first, because it is
// reopened for update.
std::string StoreTiffXmp(const std::string& path, const OIIO::ImageSpec& spec) {
  const std::string xmp = spec.get_string_attribute(kXmpAttribute);
  if (xmp.empty()) return {};
  TIFF* tiff = TIFFOpen(path.c_str(), "r+");
  if (tiff == nullptr) return "cannot open it again to store its XMP packet";
  // The directory is rewritten only if the tag was accepted; setting the field alone changes
  // nothing on disk.
  const bool stored =
      TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data()) == 1 &&
      TIFFRewriteDirectory(tiff) == 1;
  TIFFClose(tiff);
  return stored ? std::string() : "libtiff could not store its XMP packet";
}

}  // namespace spallow::imageio
