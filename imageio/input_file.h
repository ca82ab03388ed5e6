// Inside the image-file module: an input opened for the library's readers, its header first
// checked against the claims they would trust, standard input handed over as a memory file, and
// its pixels read so that a short read the reader reports only in a message fails.
#ifndef SPALLOW_IMAGEIO_INPUT_FILE_H
#define SPALLOW_IMAGEIO_INPUT_FILE_H

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imageio/file_failures.h"

namespace spallow::imageio {

// Standard input as a memory file, open while the reader reads it.
struct MemoryFile {
  int fd = -1;
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
};

using OpenFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The file, or bytes when given; null where it cannot be opened (the reader then says why).
OpenFile OpenBytes(const std::string& path, const std::vector<uint8_t>* bytes);

// Whether file starts as a WebP; it is rewound.
bool IsWebpFile(std::FILE* file);

// The whole of a file.
std::vector<uint8_t> Contents(std::FILE* file, const std::string& path);

// The file's reader, set to give the stored values, never premultiplied. bytes, when given, are
// the file's contents (standard input), held in memory. An OpenEXR header is checked first,
// against maxPixels among others.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path,
                                            const std::vector<uint8_t>* bytes, MemoryFile& memory,
                                            uint64_t maxPixels, int* exrLevelMode = nullptr);

// Some of the library's readers report a short read only in a message beside a read that
// succeeds (libtiff's strips, IFF and JPEG data that end early: the rows come back blank), so a
// read is good only without one. What opening or seeking left behind is not the read's.
template <class Read>
void CheckedRead(OIIO::ImageInput& input, const std::string& path, const MemoryFile& memory,
                 const Read& read) {
  input.geterror();
  const bool done = read();
  std::string why = input.geterror();
  if (done && why.empty()) return;
  why = why.substr(0, why.find('\n'));  // the first of what may be a message a row
  if (memory.fd >= 0) {
    why = OIIO::Strutil::replace(why, "/proc/self/fd/" + std::to_string(memory.fd), path, true);
  }
  throw ReadFailure(path, why.empty() ? "its pixels end early or are damaged" : why);
}

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_INPUT_FILE_H
