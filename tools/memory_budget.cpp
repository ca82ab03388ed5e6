/*
 * Estimates the memory that is free and how many frames fit into it, and words such figures for
 * notices. AvailableMemory starts from the system's number and lowers it to what the control group
 * leaves. An unknown amount becomes 0, which FramesWithin turns into a single frame when the frame
 * size is known.
 */
#include "tools/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

#include "tools/parse.h"

namespace spallow::cli {
namespace {

std::optional<uint64_t> FileNumber(const char* path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return std::nullopt;
  const auto value = ParseNumber<uint64_t>(text);  // "max" is no limit
  return value;
}

std::optional<uint64_t> MemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kilobytes = 0;
  std::string unit;
  // Each pass reads a name, a number and a unit, so "MemAvailable: 2048 kB" returns 2097152.
  while (meminfo >> name >> kilobytes >> unit) {
    if (name == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

uint64_t AvailableMemory() {
  std::optional<uint64_t> available = MemAvailable();
  if (!available) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) available = uint64_t(pages) * uint64_t(pageSize);
  }
  // A container's limit, as cgroup v2 shows it from inside.
  const std::optional<uint64_t> limit = FileNumber("/sys/fs/cgroup/memory.max");
  if (limit) {
    const uint64_t used = FileNumber("/sys/fs/cgroup/memory.current").value_or(0);
    // Usage can be above a limit that was lowered later, and the unsigned difference would then
    // wrap to a huge number.
    const uint64_t left = *limit > used ? *limit - used : 0;
    available = available ? std::min(*available, left) : left;
  }
  return available.value_or(0);
}

unsigned FramesWithin(unsigned wanted, uint64_t frameBytes, uint64_t available) {
  if (frameBytes == 0) return std::max(wanted, 1u);
  // With 10 GiB available and 3 GiB a frame, 8 wanted frames become 3. The upper bound is raised
  // to 1 because std::clamp needs it to be no lower than the lower bound.
  return static_cast<unsigned>(
      std::clamp<uint64_t>(available / frameBytes, 1, std::max(wanted, 1u)));
}

std::string FewerFrames(unsigned fit, unsigned wanted) {
  return (fit == 1 ? std::string("one frame at a time") : std::to_string(fit) + " frames at once") +
         ", not " + std::to_string(wanted);
}

std::string Bytes(uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 is divided once and prints as "1.5 KiB"; the second condition stops at the last unit.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit].data());
  return text;
}

}  // namespace spallow::cli
