// How many frames the tool holds in memory at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/memory_budget.h"
#include "tests/scratch_folder.h"

namespace spallow::pipeline {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemoryBudget, FramesWithinTheMemoryAvailable) {
  struct Case {
    unsigned wanted;
    uint64_t frameBytes, available;
    unsigned fit;
  };
  const Case kCases[] = {
      {15, kGiB / 4, 24 * kGiB, 15},    // small frames: all that were wanted
      {15, 4 * kGiB, 10 * kGiB, 2},     // large ones: what fits
      {15, 4 * kGiB, 8 * kGiB, 2},      // exactly
      {15, 4096 * kGiB, 20 * kGiB, 1},  // none fits: one still runs, and fails if it must
      {0, kGiB, 24 * kGiB, 1},          // at least one
      {8, 4096 * kGiB, 1 << 20, 1},     // no overflow of the products
      {8, uint64_t{1} << 62, ~uint64_t{0}, 3},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FramesWithin(c.wanted, c.frameBytes, c.available), c.fit)
        << c.wanted << " frames of " << c.frameBytes << " in " << c.available;
  }
}

TEST(MemoryBudget, AvailableIsKnownAndNoMoreThanTheMachineHas) {
  const uint64_t available = AvailableMemory();
  EXPECT_GT(available, 0u) << "nothing said how much memory is available";
  EXPECT_LE(available, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                           static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

// A group's limit less what it uses, the least of the process's own group and those above it;
// groups without a limit ("max", or no file at all) leave it to the others.
TEST(MemoryBudget, ControlGroupLimitsFromTheOwnGroupUp) {
  testing::ScratchFolder root;
  const auto group = [&](const std::string& path, const std::string& max, const std::string& used) {
    std::filesystem::create_directories(root / path);
    std::ofstream(root / path / "memory.max") << max << "\n";
    std::ofstream(root / path / "memory.current") << used << "\n";
  };
  group("system.slice", "max", "5000");
  group("system.slice/slurmstepd.scope/job_7", "8000", "3000");
  group("system.slice/slurmstepd.scope/job_7/step_0", "max", "100");
  group("user.slice", "1000", "2000");  // over its limit
  group("tight", "100000", "90000");
  group("tight/loose", "500000", "0");
  const std::string job = "0::/system.slice/slurmstepd.scope/job_7/step_0\n";
  EXPECT_EQ(ControlGroupLeft(root.path(), job), 5000u);
  EXPECT_EQ(ControlGroupLeft(root.path(), "12:memory:/elsewhere\n" + job), 5000u);
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/tight/loose"), 10000u);
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/user.slice\n"), 0u);
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/system.slice\n"), std::nullopt);
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/\n"), std::nullopt);
  EXPECT_EQ(ControlGroupLeft(root.path(), "4:memory:/x\n"), std::nullopt) << "cgroup v1 only";
  std::ofstream(root / "memory.max") << "7000\n";  // a container's own limit, at the root
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/\n"), 7000u);
  EXPECT_EQ(ControlGroupLeft(root.path(), "0::/tight/loose\n"), 7000u);
}

TEST(MemoryBudget, NoticeWords) {
  EXPECT_EQ(FewerFrames(1, 15), "one frame at a time, not 15");
  EXPECT_EQ(FewerFrames(3, 15), "3 frames at once, not 15");
  EXPECT_EQ(Bytes(512), "512 bytes");
  EXPECT_EQ(Bytes(uint64_t{4} << 40), "4.0 TiB");
  EXPECT_EQ(Bytes(3 * kGiB / 2), "1.5 GiB");
}

}  // namespace
}  // namespace spallow::pipeline
