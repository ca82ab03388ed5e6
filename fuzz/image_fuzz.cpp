// The tool's image readers on any byte string: our PNG reader (its own decoder, else libpng) for
// what it takes, and for every input the file reader the tool uses for every other format
// (TIFF, OpenEXR, DPX, TGA, JPEG, 16-bit PNG, ...): a clear error or a valid image, never a
// crash, a hang or an allocation beyond the pixel limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/errors.h"
#include "imageio/image_io.h"
#include "imageio/png_io.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 20;

void Check(bool valid, const char* what) {
  if (valid) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void Refused(const spallow::Failure& failure) {
  Check(failure.what()[0] != '\0', "a refusal that does not say why");
}

void ReadAsPng(const uint8_t* data, size_t size) {
  if (!spallow::imageio::IsEightBitPng(data, size)) return;
  // fmemopen wants a buffer it may call its own; it only reads here.
  std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return;
  try {
    const spallow::imageio::RgbaImage image =
        spallow::imageio::ReadPng(stream, "fuzz input", kMaxPixels);
    const uint64_t pixels =
        static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    Check(image.width > 0 && image.height > 0 && pixels <= kMaxPixels &&
              image.pixels.size() == pixels * 4,
          "ReadPng: an image whose size and pixels disagree");
  } catch (const spallow::Failure& failure) {
    Refused(failure);
  }
  std::fclose(stream);
}

// A file, as the tool reads one: not every reader of the library takes bytes from memory. A
// memory file keeps the fuzzer off the disk.
void ReadAsFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("spallow-image-fuzz", 0);
  if (fd < 0) return;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // As the tool does first: the library's PNG reader allocates whatever a chunk claims.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    bool checked = file != nullptr;
    if (file != nullptr) {
      try {
        spallow::imageio::CheckPngChunks(file, path);
      } catch (const spallow::Failure& failure) {
        Refused(failure);
        checked = false;
      }
      std::fclose(file);
    }
    if (checked) {
      try {
        const spallow::imageio::FileImage image =
            spallow::imageio::ReadImage(path, kMaxPixels, spallow::imageio::AlphaMode::Auto);
        const OIIO::ImageSpec& spec = image.spec;
        const uint64_t pixels =
            static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height);
        Check(spec.width > 0 && spec.height > 0 && pixels <= kMaxPixels,
              "ReadImage: an image beyond the limit");
        Check(spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels,
              "ReadImage: an image without alpha");
        Check(image.pixels.size() ==
                  pixels * static_cast<uint64_t>(spec.nchannels) * spec.format.size(),
              "ReadImage: an image whose size and pixels disagree");
      } catch (const std::exception& failure) {
        // What the library throws the tool's module reports as a failure, by its message.
        Check(failure.what()[0] != '\0', "a refusal that does not say why");
      }
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadAsPng(data, size);
  ReadAsFile(data, size);
  return 0;
}
