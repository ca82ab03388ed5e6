// The tiles of an IFF (Maya) image, checked before the library's reader decodes them: it writes
// a run-length run past the end of its tile buffer and copies tiles by the corners they claim,
// so a damaged file corrupts memory (found by the image-reader fuzz target). Such a file is
// refused instead.
#ifndef SPALLOW_TOOLS_IFF_TILES_H
#define SPALLOW_TOOLS_IFF_TILES_H

#include <cstdio>
#include <string>

namespace spallow::cli {

// Throws Failure naming the first tile whose corners lie outside the image or whose runs do not
// fill its channels exactly. Anything that is no IFF image passes. file is read from its start
// and left at an unknown position.
void CheckIffTiles(std::FILE* file, const std::string& path);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_IFF_TILES_H
