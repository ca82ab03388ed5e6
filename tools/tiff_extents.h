// The blocks of pixels a TIFF's header places, checked against the file that holds them. The
// library's TIFF reader gives blank rows for a strip or tile the file cuts short, and decoding
// the strips of a band on its threads has crashed on them: such a file is refused before any
// pixel is read.
#ifndef SPALLOW_TOOLS_TIFF_EXTENTS_H
#define SPALLOW_TOOLS_TIFF_EXTENTS_H

#include <cstdio>
#include <string>

namespace spallow::cli {

// Throws Failure naming the first strip or tile of any page that ends past the end of file.
// Anything else (not a TIFF, a directory libtiff cannot read) is left to the reader to report.
// file is read from its start and left at an unknown position.
void CheckTiffExtents(std::FILE* file, const std::string& path);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_TIFF_EXTENTS_H
