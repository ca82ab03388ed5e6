// Inside the image-file module: what a file's header claims, checked against the file before the
// library's readers open it, for readers that allocate whatever a header claims or never return
// on it: such a file is refused with what is wrong instead. Anything else, and a file of another
// format, passes to the reader. Each reads file from its start, where the caller leaves it, and
// leaves it at an unknown position.
#ifndef SPALLOW_IMAGEIO_HEADER_CHECKS_H
#define SPALLOW_IMAGEIO_HEADER_CHECKS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace spallow::imageio {

// DPX's reader copies the user data its header claims (a size at byte 32, in the file's byte order)
// into memory when it opens the file: a few bytes can claim gigabytes. A claim beyond the file is
// refused here first.
void CheckDpxHeader(std::FILE* file, const std::string& path);

// The PSD reader allocates each section its header claims (the colour data, the image resources,
// the layers) before it reads them: claims beyond the rest of the file are refused here first.
void CheckPsdSections(std::FILE* file, const std::string& path);

// The DDS reader widens each channel of an uncompressed texture from the bits of its mask, and on
// a mask of none it never returns (oiiotool hangs too). Which masks it reads follows the pixel
// format's flags, the first of these that is set, as crafted headers show: luminance the red one,
// alpha-only the alpha one (and the green one), RGB the three colour ones, alpha pixels alone all
// four; the alpha mask besides wherever alpha pixels are flagged. Compressed textures have no masks
// to read.
void CheckDdsHeader(std::FILE* file, const std::string& path);

// OpenEXR's reader allocates what a header claims when it opens a part, before it reads a pixel:
// an attribute's size, and a line buffer as wide as the data window times the rows it
// decompresses at once. Claims beyond the rest of the file or the pixel limit are refused here
// first, and channel types the library passes on unchecked (the tool's reader would abort on
// them). Anything else passes to the reader, which has checks of its own. levelMode gets the first
// part's level mode as its tile description says (0 one level, 1 MIP map, 2 RIP map), which the
// library's reader does not tell.
void CheckExrHeaders(std::FILE* file, const std::string& path, uint64_t maxPixels, int* levelMode);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_HEADER_CHECKS_H
