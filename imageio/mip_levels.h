// MIP-mapped inputs (textures): the effect goes on the top level, and the levels below are made
// again from the rendered top by the library's texture maker, with the tile size, wrap modes and
// filter the file records, so every level shows the same image.
#ifndef SPALLOW_IMAGEIO_MIP_LEVELS_H
#define SPALLOW_IMAGEIO_MIP_LEVELS_H

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <optional>
#include <string>

namespace spallow::imageio {

struct MipLevels {
  int levels = 1;       // the input's, the top included
  uint64_t pixels = 0;  // of all of them
  int mode = 0;         // the texture maker's mode (OIIO::ImageBufAlgo::MakeTextureMode)
  // What the texture maker is told besides the output's type and compression: tile size, wrap
  // modes, filter.
  OIIO::ImageSpec config;
  // Why the library cannot make these levels again; empty where it can.
  std::string unmakeable;
};

// Of the input's first subimage, which it is left at (its top level): nothing for one level.
// ripMap: an OpenEXR RIP map, whose levels the library's reader lists as a MIP map's.
std::optional<MipLevels> FindMipLevels(OIIO::ImageInput& input, bool ripMap);

// Whether format's writer holds MIP levels (the others get the top level alone).
bool HoldsMipLevels(const std::string& format);

// The top level's attributes that describe its pixels as they were (a hash, an average colour):
// the texture maker computes them again for what it writes.
void ErasePixelSummaries(OIIO::ImageSpec& spec);

// Writes the top level and the levels below it to writePath, in format, whole or not at all (the
// texture maker writes a temporary of its own and renames it onto writePath). out is the spec
// the writer is to open (its types, compression, alpha convention and metadata); pixels are laid
// out as pixelSpec, in its format. Throws Failure naming path.
void WriteMipLevels(const std::string& path, const std::string& writePath,
                    const std::string& format, const MipLevels& levels, const OIIO::ImageSpec& out,
                    const OIIO::ImageSpec& pixelSpec, const void* pixels);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_MIP_LEVELS_H
