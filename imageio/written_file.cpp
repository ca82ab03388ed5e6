/*
 * Judges a file just written from its bytes, its size and the disk it lies on, and puts a failure
 * into words. WriterComplaint takes the writer's own message and ends it with what LikelyCause
 * finds; ReadBackRows sizes the bands for reading the file back.
 */
#include "imageio/written_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <OpenImageIO/strutil.h>

#include "imageio/input_file.h"
#include "imageio/output_file.h"

namespace spallow::imageio {

bool EndsAsPng(const std::string& path) {
  static constexpr uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t tail[12] = {};
  // A file that cannot be opened, or is shorter than 12 bytes so that the seek fails, counts as
  // cut short too.
  const OpenFile file = OpenBytes(path, nullptr);
  return file && std::fseek(file.get(), -12, SEEK_END) == 0 &&
         std::fread(tail, 1, sizeof tail, file.get()) == sizeof tail &&
         std::memcmp(tail, kEnd, sizeof tail) == 0;
}

std::string LikelyCause(const std::string& path) {
  struct stat file;
  rlimit limit;
  // A failed write can leave the file somewhat short of the limit, so the last 64 KiB count as
  // reaching it: under a limit of 1048576 bytes, a file of 983040 or more.
  if (stat(path.c_str(), &file) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(file.st_size) + (rlim_t{64} << 10) >= limit.rlim_cur) {
    return "; it reached the file-size limit of " + std::to_string(limit.rlim_cur) +
           " bytes (ulimit -f)";
  }
  struct statvfs space;
  if (statvfs(FolderOf(path).c_str(), &space) == 0 && space.f_bavail == 0) {
    return "; the file system holding it is full";
  }
  return {};
}

std::string WriterComplaint(OIIO::ImageOutput& output, const std::string& written,
                            const std::string& out, const std::string& besides) {
  std::string said = OIIO::Strutil::replace(output.geterror(), written, out, true);
  // Without a newline, find gives npos and the whole message stays.
  said = said.substr(0, said.find('\n'));
  while (!said.empty() && (said.back() == ' ' || said.back() == '.')) said.pop_back();
  if (said.empty())
    said = std::string("the ") + output.format_name() + " writer failed unexplained";
  return said + besides + LikelyCause(written);
}

int32_t ReadBackRows(const OIIO::ImageSpec& handed, const OIIO::ImageSpec& written,
                     size_t bandBytes) {
  // Tiles 64 rows high with no strip attribute give max(64, 1, 1) = 64, so no band ends inside a
  // tile except at the image's bottom.
  const int32_t unit = std::max({written.tile_width > 0 ? written.tile_height : 1,
                                 written.get_int_attribute("tiff:RowsPerStrip", 1), 1});
  return CheckBandRows(handed.scanline_bytes(true), unit, handed.height, bandBytes);
}

}  // namespace spallow::imageio
