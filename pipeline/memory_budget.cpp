/*
 * Estimates how much memory is free for frames and turns that into a number of frames and texts
 * for notices. AvailableMemory starts from the system's figure and lowers it to what the control
 * groups leave, found by walking from the process's own group up to the mount. FramesWithin then
 * divides such a figure by the size of a frame. An unknown figure stays an empty optional until
 * AvailableMemory returns it as 0, which callers must tell apart from a full machine.
 */
#include "pipeline/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace spallow::pipeline {
namespace {

// A file that is missing or cannot be read also gives nothing, so such a group counts as one
// without a limit.
std::optional<uint64_t> FileNumber(const std::filesystem::path& path) {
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
  // Reads name, number and unit in threes, which fits the lines up to MemAvailable; later lines
  // without a unit would end the loop.
  while (meminfo >> name >> kilobytes >> unit) {
    if (name == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ControlGroupLeft(const std::filesystem::path& mount,
                                         std::string_view selfCgroup) {
  // The unified hierarchy's line is "0::/path/of/the/group".
  std::string_view group;
  for (size_t at = 0; at < selfCgroup.size();) {
    const size_t end = std::min(selfCgroup.find('\n', at), selfCgroup.size());
    const std::string_view line = selfCgroup.substr(at, end - at);
    if (line.starts_with("0::")) group = line.substr(3);
    at = end + 1;
  }
  std::filesystem::path folder = mount;
  const std::filesystem::path below = std::filesystem::path(group).relative_path();
  // The leading slash is dropped because appending an absolute path would replace the mount. An
  // empty path is not appended, since the trailing slash it adds would make folder differ from
  // mount. A group with ".." would lead out of the mount, so only the mount itself is looked at.
  if (!below.empty() && group.find("..") == std::string_view::npos) folder /= below;
  std::optional<uint64_t> least;
  // Slurm and systemd limit a group a few levels down, without a namespace of its own: every
  // group from the process's own up to the mount may hold the limit.
  for (;; folder = folder.parent_path()) {
    if (const std::optional<uint64_t> limit = FileNumber(folder / "memory.max")) {
      const uint64_t used = FileNumber(folder / "memory.current").value_or(0);
      // Use can exceed a limit, and the unsigned difference would then wrap to a huge number.
      const uint64_t left = *limit > used ? *limit - used : 0;
      least = least ? std::min(*least, left) : left;
    }
    // The second test ends the walk at the root, whose parent is itself.
    if (folder == mount || !folder.has_relative_path()) break;
  }
  return least;
}

uint64_t AvailableMemory() {
  std::optional<uint64_t> available = MemAvailable();
  if (!available) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) available = uint64_t(pages) * uint64_t(pageSize);
  }
  // cgroup v2 alone, or beside v1 in the "unified" folder.
  const std::filesystem::path mount = std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")
                                          ? "/sys/fs/cgroup"
                                          : "/sys/fs/cgroup/unified";
  std::ifstream self("/proc/self/cgroup");
  const std::string cgroup((std::istreambuf_iterator<char>(self)),
                           std::istreambuf_iterator<char>());
  if (const std::optional<uint64_t> left = ControlGroupLeft(mount, cgroup)) {
    available = available ? std::min(*available, *left) : *left;
  }
  return available.value_or(0);
}

unsigned FramesWithin(unsigned wanted, uint64_t frameBytes, uint64_t available) {
  if (frameBytes == 0) return std::max(wanted, 1u);
  // 16 GiB available and 3 GiB a frame give 5 of 10 wanted. Clamping in 64 bits comes before the
  // narrowing, and the upper bound of at least 1 keeps the clamp's range valid for wanted 0.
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
  // 1610612736 is divided three times and reads "1.5 GiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit].data());
  return text;
}

}  // namespace spallow::pipeline
