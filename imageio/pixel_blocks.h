// The blocks of pixels a file's header places, checked against the file before the library's
// readers decode them, for formats whose readers trust the header: such a file is refused with
// what is wrong instead. Anything else, and a file of another format, passes to the reader. Each
// reads file from its start and leaves it at an unknown position.
#ifndef SPALLOW_IMAGEIO_PIXEL_BLOCKS_H
#define SPALLOW_IMAGEIO_PIXEL_BLOCKS_H

#include <cstdio>
#include <string>

namespace spallow::imageio {

// TIFF: the library's reader gives blank rows for a strip or tile the file cuts short, and
// decoding the strips of a band on its threads has crashed on them. Throws Failure naming the
// first strip or tile of any page that ends past the end of the file.
void CheckTiffExtents(std::FILE* file, const std::string& path);

// IFF (Maya): the library's reader decodes a tile cut short from memory past its end, writes
// run-length runs past its tile buffer and copies tiles by the corners they claim (found by the
// image-reader fuzz target). Throws Failure for a chunk longer than the rest of the file, an
// image header it cannot take, and the first tile whose corners lie outside the image or whose
// runs do not fill its channels exactly (a tile smaller than raw is run-length coded, whatever
// the header's compression says).
void CheckIffTiles(std::FILE* file, const std::string& path);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_PIXEL_BLOCKS_H
