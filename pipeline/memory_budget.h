// How many frames may be in memory at once: what the machine (or the container) has available,
// against what one frame can take.
#ifndef SPALLOW_PIPELINE_MEMORY_BUDGET_H
#define SPALLOW_PIPELINE_MEMORY_BUDGET_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace spallow::pipeline {

// Bytes of memory this process could take now without swapping: the system's available memory,
// or less where its control group (or one above it) leaves less. 0 if nothing says.
uint64_t AvailableMemory();

// What the cgroup v2 hierarchy mounted at `mount` leaves to a process whose /proc/self/cgroup
// reads `selfCgroup`: the least that its group and every group above it have below their
// memory.max. Nothing where no group sets a limit.
std::optional<uint64_t> ControlGroupLeft(const std::filesystem::path& mount,
                                         std::string_view selfCgroup);

// How many of `wanted` frames of `frameBytes` each fit in `available` bytes, at least one.
unsigned FramesWithin(unsigned wanted, uint64_t frameBytes, uint64_t available);

// "3 frames at once, not 15" or "one frame at a time, not 15", for notices.
std::string FewerFrames(unsigned fit, unsigned wanted);

// "1.5 GiB", for notices.
std::string Bytes(uint64_t bytes);

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_MEMORY_BUDGET_H
