/*
 * Settles whether colour is associated with alpha, for the image read and for the file written.
 * ResolveConvention records the answer and whether the mode named it, the two facts the output
 * side decides from.
 */
#include "imageio/alpha_convention.h"

namespace spallow::imageio {

AlphaConvention Convention(AlphaMode mode, const std::string& formatName,
                           const OIIO::ImageSpec& spec) {
  if (mode == AlphaMode::Straight) return AlphaConvention::Straight;
  if (mode == AlphaMode::Associated) return AlphaConvention::Associated;
  if (formatName == "openexr") return AlphaConvention::Associated;
  if (formatName == "tiff") {
    return spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0 ? AlphaConvention::Straight
                                                                    : AlphaConvention::Associated;
  }
  return AlphaConvention::Straight;
}

AlphaMode OpaqueMode(bool opaque, AlphaMode mode) {
  // Auto becomes Straight here, so an opaque OpenEXR image never reaches the format's own rule.
  return opaque && mode == AlphaMode::Auto ? AlphaMode::Straight : mode;
}

void ResolveConvention(FileImage& image, AlphaMode mode, bool opaque) {
  image.convention = Convention(OpaqueMode(opaque, mode), image.formatName, image.spec);
  // Tests the caller's mode, since OpaqueMode may have turned Auto into a Straight that was not
  // asked for.
  image.conventionGiven = mode != AlphaMode::Auto;
}

bool SameConvention(bool given, const std::string& format, const std::string& formatName) {
  return given && format == formatName;
}

bool AssociatedOut(const std::string& format, const std::string& formatName,
                   AlphaConvention convention, bool given) {
  // Straight given for OpenEXR in and out returns false here, where the next line would return
  // true.
  if (SameConvention(given, format, formatName)) return convention == AlphaConvention::Associated;
  return format == "openexr" || (format == "tiff" && convention == AlphaConvention::Associated);
}

bool KeepsConvention(const FileImage& image, const std::string& format) {
  return SameConvention(image.conventionGiven, format, image.formatName);
}

}  // namespace spallow::imageio
