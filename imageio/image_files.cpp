/*
 * Loads the image-file module from a shared library on first use and passes calls through the
 * table of functions it returns. The module reports trouble as an ImageOutcome, which Raise turns
 * into this program's exceptions. The two option parsers work without the module.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "base/errors.h"
#include "base/text.h"
#include "imageio/image_job.h"
#include "imageio/output_file.h"

namespace spallow::imageio {
namespace {

// Beside the program (the build tree), or in the library folder of an installed one.
const ImageModule& Module() {
  // Set once under call_once. The lambda returns normally even when loading fails, so later calls
  // do not try again and throw the same stored message.
  static const ImageModule* module = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    char self[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length it returns. On failure
    // the current folder stands in.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string folder =
        length > 0 ? FolderOf(std::string(self, static_cast<size_t>(length))) : ".";
    const std::string places[] = {folder + "/" + kImageModuleFile,
                                  folder + "/../lib/spallow/" + kImageModuleFile};
    std::string errors;
    for (const std::string& place : places) {
      // RTLD_NOW brings unresolved symbols to light here, where the next place can still be tried,
      // and not in the middle of a job.
      void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        errors += std::string(errors.empty() ? "" : "; ") + dlerror();
        continue;
      }
      using Entry = const ImageModule* (*)();
      const auto entry = reinterpret_cast<Entry>(dlsym(handle, kImageModuleEntry));
      if (entry != nullptr) {
        module = entry();
        // Done before the table is handed out, so the module has the program's registry by the
        // first job.
        module->useOutputRegistry(OutputFile::Registry());
        return;
      }
      errors += "; " + place + " has no " + kImageModuleEntry;
    }
    failure =
        "cannot load the image-file module, which reads and writes every format but 8-bit "
        "PNG: " +
        errors;
  });
  if (module == nullptr) throw Failure(failure);
  return *module;
}

void Raise(const ImageOutcome& outcome) {
  // Another kind of outcome returns quietly, and the caller goes on to use its result.
  if (outcome.kind == ImageOutcome::Kind::Usage) throw UsageError(outcome.message);
  if (outcome.kind == ImageOutcome::Kind::Failure) throw Failure(outcome.message);
}

}  // namespace

AlphaMode ParseAlphaMode(const std::string& text) {
  const std::string name = Lowercase(text);
  if (name.empty() || name == "auto") return AlphaMode::Auto;
  if (name == "straight") return AlphaMode::Straight;
  if (name == "associated") return AlphaMode::Associated;
  throw UsageError("--alpha: \"" + text +
                   "\" is not an alpha convention; accepted: straight, associated, auto (the "
                   "file's own)");
}

int WebpLevel(const std::string& compression) {
  const std::string c = Lowercase(compression);
  if (c.empty() || c == "lossless") return kDefaultWebpLevel;
  // "lossless:6" has ten characters, and the digit at index 9 gives level 6; "lossless:10" has
  // eleven and is refused.
  if (c.size() == 10 && c.starts_with("lossless:") && c[9] >= '0' && c[9] <= '9') return c[9] - '0';
  throw UsageError(
      "--compression: \"" + compression +
      "\" is not a compression a WebP takes; accepted: " + kWebpCompressions +
      " (0 fastest, 9 smallest; default lossless:" + std::to_string(kDefaultWebpLevel) +
      "). WebP is written lossless only: lossy coding would change the colour "
      "the effect keeps");
}

std::string OutputFormat(const std::string& path) {
  std::string format;
  Raise(Module().outputFormat(path, &format));
  return format;
}

void RenderImageFile(const ImageJob& job) {
  Raise(Module().render(job));
}

FrameMemory ImageFileMemory(const ImageJob& job) {
  FrameMemory memory;
  Raise(Module().frameMemory(job, &memory));
  return memory;
}

}  // namespace spallow::imageio
