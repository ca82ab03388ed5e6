// The writer OUT's extension names, refused where it cannot keep the alpha written (WriterFormat).
#include "imageio/image_io.h"

#include <OpenImageIO/strutil.h>

#include <map>
#include <string>

#include "base/errors.h"
#include "base/text.h"

namespace spallow::imageio {
namespace {

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : Lowercase(name.substr(dot + 1));
}

// Writers of this library that take alpha but keep neither its values nor its mark: the
// effect's exact result would be lost the moment it is written.
const char* LossyWriter(const std::string& format) {
  if (format == "heif") return "HEIF is written with lossy compression";
  if (format == "gif") return "GIF keeps 256 colours and alpha only on or off";
  if (format == "fits") return "FITS keeps channels as planes of one image, none marked alpha";
  return nullptr;
}

// Format names by extension, and whether each format's writer holds alpha, as this build of the
// library has them.
struct Writers {
  std::map<std::string, std::string> formatByExtension;
  std::map<std::string, bool> alphaByFormat;
  std::string withAlpha;  // ".exr, .png, ..." for messages
};

const Writers& KnownWriters() {
  static const Writers writers = [] {
    Writers w;
    const std::string list = OIIO::get_string_attribute("extension_list");
    for (const std::string& entry : OIIO::Strutil::splits(list, ";")) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string format = entry.substr(0, colon);
      const auto output = OIIO::ImageOutput::create(format);
      if (!output) continue;
      const bool alpha = output->supports("alpha") != 0;
      w.alphaByFormat[format] = alpha;
      std::string firstExtension;
      for (const std::string& extension : OIIO::Strutil::splits(entry.substr(colon + 1), ",")) {
        w.formatByExtension.emplace(extension, format);
        if (firstExtension.empty()) firstExtension = extension;
      }
      if (alpha && format != "null" && format != "term" && LossyWriter(format) == nullptr) {
        w.withAlpha += (w.withAlpha.empty() ? "." : ", .") + firstExtension;
      }
    }
    OIIO::geterror();  // formats without a writer leave a message behind
    return w;
  }();
  return writers;
}

}  // namespace

std::string WriterFormat(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == "webp") return "webp";  // written by libwebp itself
  if (!extension.empty()) {
    // The list of every writer costs a moment to build: only a refusal needs it.
    const auto output = OIIO::ImageOutput::create(extension);
    if (output && output->supports("alpha") && std::string(output->format_name()) != "null") {
      if (const char* lossy = LossyWriter(output->format_name())) {
        throw UsageError("OUT \"" + path +
                         "\" names a format that cannot keep the values written (" + lossy +
                         "); accepted: " + KnownWriters().withAlpha);
      }
      return output->format_name();
    }
    OIIO::geterror();
  }
  const Writers& writers = KnownWriters();
  const auto found = writers.formatByExtension.find(extension);
  if (found == writers.formatByExtension.end() || !writers.alphaByFormat.at(found->second)) {
    const std::string what = extension.empty() ? "has no extension to name its format"
                             : found == writers.formatByExtension.end()
                                 ? "names no format that can be written (\"." + extension + "\")"
                                 : "names a format that cannot hold alpha (\"." + extension + "\")";
    throw UsageError("OUT \"" + path + "\" " + what + "; accepted: " + writers.withAlpha);
  }
  return found->second;
}

}  // namespace spallow::imageio
