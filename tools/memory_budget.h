// How many frames may be in memory at once: what the machine (or the container) has available,
// against what one frame can take.
#ifndef SPALLOW_TOOLS_MEMORY_BUDGET_H
#define SPALLOW_TOOLS_MEMORY_BUDGET_H

#include <cstdint>
#include <string>

namespace spallow::cli {

// A frame job holds one image while it renders: 8-bit RGBA, and row pointers.
inline constexpr uint64_t kBytesPerFramePixel = 4;

// Bytes of memory this process could take now without swapping: the system's available memory,
// or less where a control group limits it. 0 if nothing says.
uint64_t AvailableMemory();

// How many of `wanted` frames of `frameBytes` each fit in `available` bytes, at least one.
unsigned FramesWithin(unsigned wanted, uint64_t frameBytes, uint64_t available);

// "3 frames at once, not 15" or "one frame at a time, not 15", for notices.
std::string FewerFrames(unsigned fit, unsigned wanted);

// "1.5 GiB", for notices.
std::string Bytes(uint64_t bytes);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_MEMORY_BUDGET_H
