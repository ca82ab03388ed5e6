#include "imageio/input_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "imageio/header_checks.h"
#include "imageio/pixel_blocks.h"
#include "imageio/png_io.h"
#include "imageio/webp_io.h"

namespace spallow::imageio {

OpenFile OpenBytes(const std::string& path, const std::vector<uint8_t>* bytes) {
  return OpenFile(bytes != nullptr
                      ? fmemopen(const_cast<uint8_t*>(bytes->data()), bytes->size(), "rb")
                      : std::fopen(path.c_str(), "rb"),
                  &std::fclose);
}

bool IsWebpFile(std::FILE* file) {
  uint8_t head[12];
  const bool webp =
      std::fread(head, 1, sizeof head, file) == sizeof head && IsWebp(head, sizeof head);
  std::rewind(file);
  return webp;
}

std::vector<uint8_t> Contents(std::FILE* file, const std::string& path) {
  std::vector<uint8_t> contents;
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    contents.insert(contents.end(), block, block + got);
  }
  if (std::ferror(file)) {
    throw Failure("cannot read \"" + path + "\": " + std::strerror(errno));
  }
  return contents;
}

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path,
                                            const std::vector<uint8_t>* bytes, MemoryFile& memory,
                                            uint64_t maxPixels, int* exrLevelMode) {
  const auto fail = [&](const std::string& why) { return ReadFailure(path, why); };
  // The library's readers allocate whatever a PNG chunk, an OpenEXR, a DPX or a PSD header claims,
  // and its DDS reader never returns on some pixel formats.
  bool psd = false;
  if (const OpenFile file = OpenBytes(path, bytes)) {
    char head[4];
    psd = std::fread(head, 1, 4, file.get()) == 4 && std::memcmp(head, "8BPS", 4) == 0;
    std::rewind(file.get());
    CheckPngChunks(file.get(), path);
    std::rewind(file.get());
    int levelMode = 0;
    CheckExrHeaders(file.get(), path, maxPixels, &levelMode);
    if (exrLevelMode != nullptr) *exrLevelMode = levelMode;
    std::rewind(file.get());
    CheckDpxHeader(file.get(), path);
    std::rewind(file.get());
    CheckPsdSections(file.get(), path);
    std::rewind(file.get());
    CheckTiffExtents(file.get(), path);
    std::rewind(file.get());
    CheckIffTiles(file.get(), path);
    std::rewind(file.get());
    CheckDdsHeader(file.get(), path);
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the stored values, never premultiplied
  // Readers find a file's format by its contents only through a name they can open, and not
  // every reader takes bytes from memory: standard input is handed over as a memory file.
  std::string readPath = path;
  if (bytes != nullptr) {
    memory.fd = memfd_create("standard input", MFD_CLOEXEC);
    if (memory.fd < 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
    for (size_t done = 0; done < bytes->size();) {
      const ssize_t wrote = write(memory.fd, bytes->data() + done, bytes->size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw fail(std::string("cannot hold it in memory: ") + std::strerror(errno));
      done += static_cast<size_t>(wrote);
    }
    readPath = "/proc/self/fd/" + std::to_string(memory.fd);
  }
  // Found by its contents, a PSD with a thumbnail never opens: the library's PSD reader decodes
  // the thumbnail under the lock the library holds while it tries each format. Named, it opens.
  std::unique_ptr<OIIO::ImageInput> input;
  std::string error;
  if (psd) {
    input = OIIO::ImageInput::create("psd", false, &config);
    OIIO::ImageSpec opened;
    if (input && !input->open(readPath, opened, config)) {
      error = input->geterror();
      input.reset();
    }
  } else {
    input = OIIO::ImageInput::open(readPath, &config);
  }
  if (!input) {
    if (error.empty()) error = OIIO::geterror();
    const std::string why = OIIO::Strutil::replace(error, readPath, path, true);
    throw fail("not an image any reader takes" + (why.empty() ? std::string() : ": " + why));
  }
  return input;
}

}  // namespace spallow::imageio
