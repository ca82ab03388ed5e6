// The image-file module's entry: the table of its functions, each catching what the work throws.
#include <new>

#include "base/errors.h"
#include "imageio/image_io.h"
#include "imageio/image_job.h"
#include "imageio/output_file.h"
#include "imageio/output_plan.h"
#include "imageio/webp_file.h"

namespace spallow::imageio {
namespace {

// A default outcome means work returned normally; otherwise the exception decides the kind and the
// message.
template <class Work>
ImageOutcome Catching(const Work& work) {
  try {
    work();
    return {};
  } catch (const UsageError& e) {
    // Caught ahead of std::exception so that a usage error keeps its own kind.
    return {ImageOutcome::Kind::Usage, e.what()};
  } catch (const std::bad_alloc&) {
    return {ImageOutcome::Kind::Failure, "out of memory"};
  } catch (const std::exception& e) {
    return {ImageOutcome::Kind::Failure, e.what()};
  }
}

ImageOutcome FormatOf(const std::string& path, std::string* format) {
  return Catching([&] { *format = WriterFormat(path); });
}

// Tries to stream the image first; when that reports no bands, the whole image is read, changed
// and written in memory.
ImageOutcome Render(const ImageJob& job) {
  int bands = 0;
  ImageOutcome outcome = Catching([&] {
    // A size the output cannot hold is refused before the pixels are read.
    const SizeCheck fits = [&](int w, int h) { CheckOutputSize(job.out, job.format, w, h); };
    bands = StreamImage(job);
    if (bands > 0) return;
    // A decoded PNG's size is already known, so it is checked here; ReadImage gets the check as a
    // callback.
    if (job.decoded != nullptr) fits(job.decoded->width, job.decoded->height);
    FileImage image = job.decoded != nullptr
                          ? FromDecodedPng(job.in, *job.decoded, *job.chunks, job.alpha,
                                           job.decodedGrey, job.format)
                          : ReadImage(job.in, job.maxPixels, job.alpha, job.bytes, fits, job.format,
                                      job.out, job.compression);
    ApplyToImage(job.settings, image, job.bands);
    WriteImage(job.out, job.format, image, job.compression);
  });
  // Set after Catching, which returns a fresh outcome; 0 when the whole-image path ran or
  // StreamImage threw.
  outcome.bands = bands;
  return outcome;
}

ImageOutcome MemoryOf(const ImageJob& job, FrameMemory* memory) {
  return Catching([&] { *memory = MemoryOfImage(job); });
}

// Only the pointer is kept: registry must be non-null, outlive its use, and be set before any
// output is opened, or temporaries are recorded in another registry.
void UseOutputRegistry(OutputRegistry* registry) {
  OutputFile::UseRegistry(registry);
}

// Filled by position, so the order must match ImageModule's fields.
constexpr ImageModule kModule = {&UseOutputRegistry, &FormatOf, &Render, &MemoryOf};

}  // namespace
}  // namespace spallow::imageio

extern "C" __attribute__((visibility("default"))) const spallow::imageio::ImageModule*
spallow_image_module() {
  return &spallow::imageio::kModule;
}
