// A ProRes 4444 clip with alpha through ffmpeg and the stream at 16 bits a sample, and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli_reference.h"
#include "tests/cli_runner.h"

namespace spallow {
namespace {

using testing::DeepBytes;
using testing::DeepReference;
using testing::DeepSamples;
using testing::HostValues;
using testing::ReadBytes;
using testing::RunResult;
using testing::RunSpallow;
using testing::ScratchFolder;

// Gives back the raw status of std::system, which is 0 only if the shell ran the command and it
// exited with 0, so callers compare with 0 alone.
int Shell(const std::string& command) {
  return std::system(command.c_str());
}

TEST(CliProRes, RoundTripKeepsTheDepth) {
  constexpr int32_t kWidth = 64, kHeight = 36;
  constexpr int kFrames = 3;
  const ScratchFolder dir;
  // Appended with ">>", so the log gathers the messages of all the ffmpeg runs and can be checked
  // once at the end.
  const std::string log = " 2>>'" + dir.Str("log.txt") + "'";
  // A clip whose alpha runs across the frame, so the 10-bit values ffmpeg widens to 16 bits are
  // mostly not multiples of 257.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=24 -frames:v 3"
                  " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4+Y'\""
                  " -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le '" +
                  dir.Str("in.mov") + "'" + log),
            0)
      << ReadBytes(dir / "log.txt");
  // The reference starts from the decoded clip, not from the generated picture, so what the codec
  // loses on the way in can't count as a difference.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + dir.Str("in.mov") +
                  "' -f rawvideo -pix_fmt rgba64le '" + dir.Str("in.raw") + "'" + log),
            0)
      << ReadBytes(dir / "log.txt");
  const std::string in = ReadBytes(dir / "in.raw");
  // Four samples of two bytes a pixel: 8 * 64 * 36 = 18432 bytes a frame, 55296 for the three.
  const size_t frameBytes = 8 * kWidth * kHeight;
  ASSERT_EQ(in.size(), kFrames * frameBytes);

  const RunResult run =
      RunSpallow({"stream", "--size", "64x36", "--pix-fmt", "rgba64le", "--amount", "35", "--noise",
                  "squared-animation", "--original-alpha", "add", "--phase", "0@1,90@3"},
                 {.input = in, .outputFile = dir / "out.raw"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string out = ReadBytes(dir / "out.raw");
  // Must hold before the loop, since substr throws when a frame would start past the end.
  ASSERT_EQ(out.size(), in.size());
  for (int f = 0; f < kFrames; ++f) {
    // The same settings as the command line's. The phase keys run from 0 at frame 1 to 90 at frame
    // 3, so f = 1 gives 45 degrees, 2949120 in 16.16.
    const HostValues host{
        .noise = 5, .currentAmount = 35, .originalAlpha = 1, .seedPhase = f * 45 * 65536};
    const std::vector<uint16_t> decoded = DeepSamples(in.substr(f * frameBytes, frameBytes), false);
    EXPECT_TRUE(testing::SameBytes(out.substr(f * frameBytes, frameBytes),
                                   DeepBytes(DeepReference(host, decoded, kWidth, kHeight), false)))
        << "frame " << f + 1;
  }

  // Raw video has no header, so the size, format and rate are given again.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba64le -s 64x36 -r 24 -i '" +
                  dir.Str("out.raw") + "' -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le '" +
                  dir.Str("out.mov") + "'" + log),
            0)
      << ReadBytes(dir / "log.txt");
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + dir.Str("out.mov") +
                  "' -f rawvideo -pix_fmt rgba64le '" + dir.Str("back.raw") + "'" + log),
            0)
      << ReadBytes(dir / "log.txt");
  // ProRes is lossy, so only the amount of data is compared here, not the samples.
  EXPECT_EQ(ReadBytes(dir / "back.raw").size(), in.size());
  // At "-v error" ffmpeg prints nothing but errors, so this also catches those it reports while
  // still exiting with 0.
  EXPECT_EQ(ReadBytes(dir / "log.txt"), "");
}

}  // namespace
}  // namespace spallow
