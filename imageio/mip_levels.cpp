#include "imageio/mip_levels.h"

#include <OpenImageIO/filter.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/strutil.h>

#include <string_view>

#include "base/errors.h"

namespace spallow::imageio {
namespace {

namespace iba = OIIO::ImageBufAlgo;
using OIIO::TypeDesc;

bool IsFilterName(std::string_view name) {
  for (int i = 0; i < OIIO::Filter2D::num_filters(); ++i) {
    if (name == OIIO::Filter2D::get_filterdesc(i).name) return true;
  }
  return false;
}

// The filter the levels were made with, as the file records it: only in the command line that
// made it, which the library's tools store ("maketx ... --filter lanczos3", "oiiotool ...
// -otex:filter=lanczos3"). Empty where none is named: the texture maker's default.
std::string RecordedFilter(const OIIO::ImageSpec& spec) {
  for (const char* attribute : {"Exif:ImageHistory", "Software"}) {
    const std::vector<std::string> words =
        OIIO::Strutil::splits(spec.get_string_attribute(attribute), " ");
    for (size_t i = 0; i < words.size(); ++i) {
      std::string name;
      if (words[i] == "--filter" && i + 1 < words.size()) name = words[i + 1];
      if (const size_t at = words[i].find(":filter="); at != std::string::npos) {
        name = words[i].substr(at + 8);
        name = name.substr(0, name.find(':'));
      }
      if (IsFilterName(name)) return name;
    }
  }
  return {};
}

// The texture maker's mode for the kind of texture the file says it is; why it has none
// otherwise.
int ModeOf(const std::string& textureFormat, std::string* unmakeable) {
  if (textureFormat.empty() || textureFormat == "Plain Texture") return iba::MakeTxTexture;
  if (textureFormat == "Shadow") return iba::MakeTxShadow;
  if (textureFormat == "LatLong Environment") return iba::MakeTxEnvLatl;
  *unmakeable = "it is a \"" + textureFormat +
                "\" texture, whose levels the library's texture maker does not make (it makes "
                "plain textures, shadows and latitude-longitude environments)";
  return iba::MakeTxTexture;
}

bool HasType(const OIIO::ImageSpec& spec, TypeDesc type) {
  for (int c = 0; c < spec.nchannels; ++c) {
    if (spec.channelformat(c) == type) return true;
  }
  return false;
}

}  // namespace

std::optional<MipLevels> FindMipLevels(OIIO::ImageInput& input, bool ripMap) {
  MipLevels found;
  for (; input.seek_subimage(0, found.levels); ++found.levels) {
    found.pixels +=
        static_cast<uint64_t>(input.spec().width) * static_cast<uint64_t>(input.spec().height);
  }
  input.seek_subimage(0, 0);
  if (found.levels == 1) return std::nullopt;
  const OIIO::ImageSpec& top = input.spec();
  found.pixels += static_cast<uint64_t>(top.width) * static_cast<uint64_t>(top.height);
  found.mode = ModeOf(top.get_string_attribute("textureformat"), &found.unmakeable);
  if (ripMap) {
    found.unmakeable =
        "it is an OpenEXR RIP map (levels halved across and down apart), and the library makes "
        "only MIP maps: neither its texture maker nor its OpenEXR writer makes RIP levels";
  } else if (top.get_int_attribute("openexr:roundingmode", 0) != 0) {
    found.unmakeable =
        "its OpenEXR levels are sized rounding up, and the library's texture maker rounds down";
  } else if (HasType(top, TypeDesc::UINT32)) {
    found.unmakeable =
        "its channels are 32-bit integers, and the library's texture maker works in float, "
        "which would round them";
  }
  OIIO::ImageSpec& config = found.config;
  if (top.tile_width > 0 && top.tile_height > 0) {
    config.tile_width = top.tile_width;
    config.tile_height = top.tile_height;
    config.tile_depth = 1;
  }
  for (const char* attribute : {"wrapmodes", "planarconfig"}) {
    const std::string value = top.get_string_attribute(attribute);
    if (!value.empty()) config.attribute(attribute, value);
  }
  if (const std::string filter = RecordedFilter(top); !filter.empty()) {
    config.attribute("maketx:filtername", filter);
  }
  return found;
}

bool HoldsMipLevels(const std::string& format) {
  // TIFF's writer says it holds none, yet writes them as the texture maker asks.
  if (format == "tiff") return true;
  if (format == "null") return false;
  const auto output = OIIO::ImageOutput::create(format);
  const bool holds = output && output->supports("mipmap");
  OIIO::geterror();
  return holds;
}

void ErasePixelSummaries(OIIO::ImageSpec& spec) {
  for (const char* attribute : {"oiio:SHA-1", "oiio:AverageColor", "oiio:ConstantColor"}) {
    spec.erase_attribute(attribute);
  }
}

void WriteMipLevels(const std::string& path, const std::string& writePath,
                    const std::string& format, const MipLevels& levels, const OIIO::ImageSpec& out,
                    const OIIO::ImageSpec& pixelSpec, const void* pixels) {
  OIIO::ImageSpec spec = out;
  spec.format = pixelSpec.format;
  spec.channelformats.clear();
  const OIIO::ImageBuf top(spec, const_cast<void*>(pixels));
  OIIO::ImageSpec config = levels.config;
  // One type for every channel: float where OUT keeps some channels in float, which holds every
  // half as it is.
  config.format = HasType(out, TypeDesc::FLOAT) ? TypeDesc(TypeDesc::FLOAT) : out.format;
  if (format == "tiff" && config.tile_width > 0) {  // its tiles are multiples of 16
    config.tile_width = (config.tile_width + 15) / 16 * 16;
    config.tile_height = (config.tile_height + 15) / 16 * 16;
  }
  // The texture maker would stamp its own time over the input's, which other files keep.
  for (const char* attribute : {"compression", "DateTime"}) {
    const std::string value = out.get_string_attribute(attribute);
    if (!value.empty()) config.attribute(attribute, value);
  }
  config.attribute("maketx:fileformatname", format);
  // The levels are made from the top as OUT stores it (8-bit values as half in OpenEXR, for one),
  // as they would be from the file written.
  OIIO::ImageBuf stored;
  if (spec.format != config.format && !stored.copy(top, config.format)) {
    throw Failure("cannot write \"" + path + "\": " + stored.geterror());
  }
  if (!iba::make_texture(static_cast<iba::MakeTextureMode>(levels.mode),
                         stored.initialized() ? stored : top, writePath, config)) {
    throw Failure("cannot write \"" + path +
                  "\": " + OIIO::Strutil::replace(OIIO::geterror(), writePath, path, true));
  }
}

}  // namespace spallow::imageio
