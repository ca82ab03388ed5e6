// A full disk and a file-size limit under every writer of the program: the run fails with exit 1,
// naming OUT, and OUT is what it was before, with nothing else left beside it. Some of the
// library's writers report success for a file the disk cut short (16-bit PNG) or left with holes
// (SGI), so each case's output is larger than the room it gets, on the whole-image path and, for
// the writers caught out so, the streamed one.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/cli_runner.h"

namespace spallow {
namespace {

using OIIO::TypeDesc;
using testing::RunSpallow;
using testing::ScratchFolder;

// Random values do not compress: every output of this size is larger than the room below.
constexpr int kSide = 96;
constexpr size_t kRoomBytes = 16 << 10;

enum class Room { FullDisk, FileSizeLimit };

struct DiskCase {
  std::string name;
  std::string input;   // "png8" (the program's own PNG path) or "tif16"
  std::string output;  // OUT's extension
  bool streamed = false;
};

const DiskCase kDiskCases[] = {
    {"png8_own_path", "png8", "png"},
    {"png16", "tif16", "png"},
    {"png16_streamed", "tif16", "png", true},
    {"tiff", "tif16", "tif"},
    {"exr", "tif16", "exr"},
    {"dpx", "tif16", "dpx"},
    {"tga", "tif16", "tga"},
    {"tga_streamed", "tif16", "tga", true},
    {"jp2", "tif16", "jp2"},
    {"sgi", "tif16", "sgi"},
    {"sgi_streamed", "tif16", "sgi", true},
    {"iff", "tif16", "iff"},
    {"rla", "tif16", "rla"},
    {"bmp", "tif16", "bmp"},
    {"bmp_streamed", "tif16", "bmp", true},
    {"ico", "tif16", "ico"},
    {"webp", "tif16", "webp"},
};

// A kSide x kSide RGBA fixture of random values; a TIFF in strips of 4 rows, so that a small
// --max-pixels streams it.
void WriteFixture(const std::string& path, TypeDesc type) {
  OIIO::ImageSpec spec(kSide, kSide, 4, type);
  spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  spec.attribute("compression", "none");
  spec.attribute("tiff:RowsPerStrip", 4);
  std::vector<uint8_t> pixels(spec.image_bytes());
  std::mt19937 random(22);
  for (uint8_t& byte : pixels) byte = static_cast<uint8_t>(random());
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(type, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// A tmpfs of kRoomBytes mounted on a folder for the test's life (root only).
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string size = "size=" + std::to_string(kRoomBytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("mounting a small tmpfs failed: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

class CliFullDiskTest : public ::testing::TestWithParam<std::tuple<DiskCase, Room>> {};

TEST_P(CliFullDiskTest, FailsAndLeavesOutAsItWas) {
  const auto& [c, room] = GetParam();
  ScratchFolder dir;
  const std::string in = dir.Str(c.input == "png8" ? "in.png" : "in.tif");
  WriteFixture(in, c.input == "png8" ? TypeDesc::UINT8 : TypeDesc::UINT16);
  const std::filesystem::path outDir = dir / "out";
  std::optional<SmallDisk> disk;
  if (room == Room::FullDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
    disk.emplace(outDir);
    if (!disk->why().empty()) GTEST_SKIP() << disk->why();
  } else {
    std::filesystem::create_directories(outDir);
  }
  const std::string out = (outDir / ("out." + c.output)).string();
  testing::WriteBytes(out, "what was there before");
  std::vector<std::string> args = {"render", in, out, "--amount", "30"};
  if (c.streamed) args.insert(args.end(), {"--max-pixels", std::to_string(kSide * 8)});
  // LeakSanitizer's tracer was seen to die (signal 11) at the exit of a sanitized run that had
  // failed to write a WebP as it should: leaks are left to the other cases there.
  const char* const was = std::getenv("ASAN_OPTIONS");
  const std::string options = was != nullptr ? was : "";
  if (testing::kSanitized && c.output == "webp") {
    setenv("ASAN_OPTIONS", (options + ":detect_leaks=0").c_str(), 1);
  }
  const testing::RunResult run =
      RunSpallow(args, {.fileSizeLimit = room == Room::FileSizeLimit ? kRoomBytes : RLIM_INFINITY,
                        .timeoutSeconds = 60});
  if (was != nullptr) {
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.err.rfind("spallow render: cannot write \"" + out + "\": ", 0), 0u) << run.err;
  EXPECT_EQ(testing::Snapshot(outDir),
            (std::map<std::string, std::string>{{"out." + c.output, "what was there before"}}));
}

INSTANTIATE_TEST_SUITE_P(Writers, CliFullDiskTest,
                         ::testing::Combine(::testing::ValuesIn(kDiskCases),
                                            ::testing::Values(Room::FullDisk, Room::FileSizeLimit)),
                         [](const auto& test) {
                           return std::get<0>(test.param).name +
                                  (std::get<1>(test.param) == Room::FullDisk ? "_full_disk"
                                                                             : "_file_size_limit");
                         });

}  // namespace
}  // namespace spallow
