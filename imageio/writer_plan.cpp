#include "imageio/writer_plan.h"

#include "base/errors.h"
#include "base/text.h"
#include "imageio/alpha_convention.h"
#include "imageio/image_metadata.h"

namespace spallow::imageio {
namespace {

using OIIO::TypeDesc;

// Every subimage is written so that each value reads back as stored. A format of one type a
// subimage (all but OpenEXR) takes half beside float as float, which holds every half exactly;
// 32-bit integers beside other types would read back as fractions, so they are refused. A type the
// format lacks is widened to the nearest that holds every value: 8-bit integers to half and 16-bit
// to float in OpenEXR (half would round 16-bit values), half to float in TIFF (as the library's
// writer does, since few readers take half TIFFs) and in RLA (whose writer stores half's bits as
// 16-bit integers), 32-bit integers to double in DPX. Where none does (double in OpenEXR, either
// in the 8 and 16-bit formats), TypeUnknown: refused. Half and float go to the deepest integers a
// writer of integers holds, 16 bits in JPEG 2000, SGI and IFF (their writers chose 8, or JPEG
// 2000's a TIFF's depth of 32 bits that it cannot read back); other types are left to the writer.
TypeDesc Widened(const std::string& format, TypeDesc type) {
  if (type == TypeDesc::UINT32) {
    // RLA's writer keeps them as it keeps 16 bits; its double files do not read back.
    if (format == "tiff" || format == "openexr" || format == "rla") return type;
    return format == "dpx" ? TypeDesc::DOUBLE : TypeDesc::UNKNOWN;
  }
  if (type == TypeDesc::DOUBLE) {
    return format == "tiff" || format == "dpx" ? type : TypeDesc::UNKNOWN;
  }
  if (format == "openexr" && (type == TypeDesc::UINT8 || type == TypeDesc::INT8)) {
    return TypeDesc::HALF;
  }
  if (format == "openexr" && (type == TypeDesc::UINT16 || type == TypeDesc::INT16)) {
    return TypeDesc::FLOAT;
  }
  if ((format == "tiff" || format == "rla") && type == TypeDesc::HALF) return TypeDesc::FLOAT;
  if ((format == "jpeg2000" || format == "sgi" || format == "iff") &&
      (type == TypeDesc::HALF || type == TypeDesc::FLOAT)) {
    return TypeDesc::UINT16;
  }
  return type;
}

}  // namespace

OIIO::ImageSpec Fitted(OIIO::ImageSpec spec, const std::string& format, size_t subimage,
                       const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return Failure("cannot write \"" + path + "\": " +
                   (subimage == 0 ? std::string("its channels are ")
                                  : "subimage " + std::to_string(subimage) + " has channels of ") +
                   why);
  };
  if (!spec.channelformats.empty() && format != "openexr") {
    TypeDesc common = spec.channelformat(0);
    for (int c = 1; c < spec.nchannels; ++c) {
      const TypeDesc type = spec.channelformat(c);
      const auto floating = [](TypeDesc t) { return t == TypeDesc::HALF || t == TypeDesc::FLOAT; };
      if (type != common && (!floating(type) || !floating(common))) {
        throw fail(std::string(spec.channelformat(0).c_str()) + " and " + type.c_str() + ", and " +
                   format +
                   " holds one type a subimage, in which these would not read back as "
                   "stored; accepted for such files: .exr");
      }
      if (type != common) common = TypeDesc::FLOAT;
    }
    spec.format = common;
    spec.channelformats.clear();
  }
  const auto held = [&](TypeDesc type) {
    const TypeDesc widened = Widened(format, type);
    if (widened != TypeDesc::UNKNOWN) return widened;
    const bool integers = type == TypeDesc::UINT32;
    throw fail(std::string(integers ? "32-bit unsigned integers" : "double") + ", and " + format +
               " has no type that holds every value of them; accepted for such files: " +
               (integers ? ".tif, .exr, .rla, or as double .dpx"
                         : ".tif, .dpx (oiiotool IN -d float -o FILE.exr makes a float "
                           "copy)"));
  };
  if (spec.channelformats.empty()) {
    const TypeDesc type = held(spec.format);
    // A depth the writer would take from the input's (DPX) is the new type's own.
    if (type != spec.format) spec.erase_attribute("oiio:BitsPerSample");
    spec.format = type;
  } else {
    for (TypeDesc& type : spec.channelformats) type = held(type);
    // The pixels' own type (double beside 32-bit integers) is no channel's: the library's name.
    if (spec.format == TypeDesc::DOUBLE) spec.format = TypeDesc::FLOAT;
  }
  return spec;
}

void CheckCompressionHolds(const std::string& format, const OIIO::ImageSpec& spec,
                           const std::string& compression) {
  if (format == "iff" && spec.format == TypeDesc::UINT16 && Lowercase(compression) == "rle") {
    throw UsageError(
        "--compression: \"" + compression +
        "\" is not a compression 16-bit IFF files keep their values in (the image library's "
        "writer stores the alpha's two bytes in each other's place); accepted for this image: "
        "none, the default at 16 bits (rle for 8-bit IFF files)");
  }
}

bool LossyCompression(const std::string& format, const OIIO::ImageSpec& written) {
  std::string name = Lowercase(written.get_string_attribute("compression"));
  name = name.substr(0, name.find(':'));
  if (format == "tiff") return name == "jpeg" || name == "ojpeg";
  if (format != "openexr") return false;
  bool half = false, single = false;
  for (int c = 0; c < written.nchannels; ++c) {
    half = half || written.channelformat(c) == TypeDesc::HALF;
    single = single || written.channelformat(c) == TypeDesc::FLOAT;
  }
  if (name == "dwaa" || name == "dwab") return half || single;
  if (name == "b44" || name == "b44a") return half;
  return name == "pxr24" && single;
}

namespace {

// spec's compression as OUT is written: the one given, or the input's where it keeps every value
// of spec's channel types (an input's lossy one, kept unasked, would change the colour the effect
// keeps), else the writer's own default; uncompressed for 16-bit IFF (see CheckCompressionHolds).
void SettleCompression(OIIO::ImageSpec& spec, const std::string& format,
                       const std::string& compression) {
  CheckCompressionHolds(format, spec, compression);
  if (compression.empty() && LossyCompression(format, spec)) spec.erase_attribute("compression");
  if (format == "iff" && spec.format == TypeDesc::UINT16) spec.attribute("compression", "none");
}

}  // namespace

WriterPlan PlanWriter(const std::string& path, const std::string& format,
                      const OIIO::ImageOutput& output, const OIIO::ImageSpec& imageSpec,
                      const std::string& formatName, AlphaConvention convention,
                      bool conventionGiven, const std::string& compression) {
  WriterPlan plan;
  plan.spec = imageSpec;
  OIIO::ImageSpec& spec = plan.spec;
  // A writer without tiles, told the input's tile size, takes the pixels as tiles and writes
  // none of them (JPEG 2000's crashes): it gets scanlines.
  // TIFF's tiles are multiples of 16; an IFF reader gives its whole image as one tile of any size.
  if (output.supports("tiles") == 0 ||
      (format == "tiff" && (spec.tile_width % 16 != 0 || spec.tile_height % 16 != 0))) {
    spec.tile_width = spec.tile_height = 0;
    spec.tile_depth = 1;
  }
  // A writer that stores no origin (or no negative one) gets the data window at 0,0: told the
  // input's, JPEG 2000's overruns its buffers, SGI's and ICO's misplace the rows and BMP's refuses
  // at the write. IFF's says it stores one, and its rows read back misplaced too.
  const bool negative = spec.x < 0 || spec.y < 0;
  if ((spec.x != 0 || spec.y != 0) && (output.supports("origin") == 0 || format == "iff" ||
                                       (negative && output.supports("negativeorigin") == 0))) {
    if (output.supports("displaywindow") != 0) {
      spec.full_x -= spec.x;
      spec.full_y -= spec.y;
    } else {
      spec.full_x = spec.full_y = 0;
      spec.full_width = spec.width;
      spec.full_height = spec.height;
    }
    spec.x = spec.y = 0;
  }
  // The input's row and image padding describe its own layout: the writer, told them, writes
  // them into the header and stores its rows without them.
  spec.erase_attribute("dpx:EndOfLinePadding");
  spec.erase_attribute("dpx:EndOfImagePadding");
  if (format != formatName) spec.erase_attribute("compression");
  if (!compression.empty()) spec.attribute("compression", compression);
  PrepareMetadata(spec, format);
  if (format == "png") {
    if (spec.find_attribute("compression") == nullptr) spec.attribute("compression", "zip:1");
    // The reader names a gamma by its value rounded ("Gamma1.5" for 1.52), and the writer takes
    // the gamma from the name; this name makes it take the exact value.
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    if (space.starts_with("Gamma") && spec.find_attribute("oiio:Gamma") != nullptr) {
      spec.attribute("oiio:ColorSpace", "GammaCorrected");
    }
  }
  plan.associatedOut = AssociatedOut(format, formatName, convention, conventionGiven);
  plan.convert = (convention == AlphaConvention::Associated) != plan.associatedOut;
  plan.conversion = spec;
  plan.conversion.channelformats.clear();
  // TIFF marks the convention by this; the other writers but OpenEXR's divide by alpha without
  // it, which colour already straight, or kept associated, must not get.
  if (format == "openexr" || (format == "tiff" && plan.associatedOut)) {
    spec.erase_attribute("oiio:UnassociatedAlpha");
  } else {
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  spec = Fitted(spec, format, 0, path);
  SettleCompression(spec, format, compression);
  return plan;
}

OIIO::ImageSpec Handed(const WriterPlan& plan, TypeDesc format) {
  if (format == TypeDesc::UNKNOWN) return plan.spec;
  OIIO::ImageSpec spec = plan.conversion;
  spec.format = format;
  spec.channelformats.clear();
  return spec;
}

}  // namespace spallow::imageio
