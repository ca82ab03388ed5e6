// Frames at once as a front end calls them: every frame's outcome at its own task, a failed frame
// leaving the others, and one report for each frame whatever became of it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio/output_plan.h"
#include "pipeline/frame_job.h"
#include "tests/png_fixture.h"
#include "tests/scratch_folder.h"

namespace spallow::pipeline {
namespace {

std::string Contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(RenderFrames, EachOutcomeAtItsTaskAndOneReportAFrame) {
  testing::ScratchFolder dir;
  for (const char* name : {"in_1.png", "in_3.png", "in_4.png"}) {
    ASSERT_TRUE(testing::WritePng(dir / name, testing::Pattern(5, 3)));
  }
  std::ofstream(dir / "out_3.png") << "kept";
  const std::vector<FrameTask> tasks = {
      {1, dir.Str("in_1.png"), dir.Str("out_1.png")},
      {2, dir.Str("in_2.png"), dir.Str("out_2.png")},  // no input
      {3, dir.Str("in_3.png"), dir.Str("out_3.png")},  // its output exists
      {4, dir.Str("in_4.png"), dir.Str("out_4.png")},
  };
  FrameWork work;
  work.plan = imageio::PlanOutput(dir.Str("out_1.png"), imageio::FileOptions{});
  work.skipExisting = true;
  std::vector<int64_t> asked(tasks.size() + 1, 0);
  std::atomic<int> reports{0};
  const auto settingsAt = [&](int64_t frame) {
    ++asked[static_cast<size_t>(frame)];
    NoiseSettings settings;
    settings.amount = 0.5f;
    settings.originalAlpha = 1;
    settings.overflow = 1;
    return settings;
  };
  const std::vector<FrameOutcome> outcomes =
      RenderFrames(tasks, settingsAt, work, 2, nullptr, [&] { ++reports; });

  ASSERT_EQ(outcomes.size(), tasks.size());
  EXPECT_EQ(outcomes[0].kind, FrameOutcome::Kind::Written);
  EXPECT_EQ(outcomes[1].kind, FrameOutcome::Kind::Failed);
  EXPECT_NE(outcomes[1].reason.find("in_2.png"), std::string::npos) << outcomes[1].reason;
  EXPECT_EQ(outcomes[2].kind, FrameOutcome::Kind::Skipped);
  EXPECT_EQ(outcomes[3].kind, FrameOutcome::Kind::Written);
  EXPECT_EQ(reports.load(), 4);
  // Each frame rendered with its own frame's settings; a skipped one asks for none.
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 1, 1, 0, 1}));
  EXPECT_EQ(Contents(dir / "out_3.png"), "kept");
  EXPECT_EQ(testing::ReadPng(dir / "out_4.png").width, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "out_2.png"));
}

}  // namespace
}  // namespace spallow::pipeline
