// Whatever OUT is, the spallow program writes it safely: a file is replaced whole (through the
// links that lead to it, keeping its permissions and owner), a device, a FIFO or standard output
// is written straight through and stays what it is, and a run that is stopped or fails leaves
// nothing partial behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::RunSpallow;
using testing::ScratchFolder;
using testing::WriteBytes;

const std::vector<std::string> kEffect = {"--amount", "30", "--original-alpha", "add"};

std::vector<std::string> Render(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"render", in, out};
  args.insert(args.end(), kEffect.begin(), kEffect.end());
  return args;
}

// in.png, and plain.png: what rendering it to a plain new file gives.
class CliOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::WritePng(dir_ / "in.png", testing::Pattern(48, 32)));
    const testing::RunResult run =
        RunSpallow(Render("in.png", "plain.png"), {.folder = dir_.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expected_ = ReadBytes(dir_ / "plain.png");
    fs::remove(dir_ / "plain.png");
  }

  // Every entry below the folder, so a stray temporary shows.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(entry.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool IsRoot() { return geteuid() == 0; }

  ScratchFolder dir_;
  std::string expected_;
};

// OUT is a link or a chain of links: the file at its end is replaced, beside itself, and every
// link stays a link.
struct LinkCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> links;  // link name, what it points to
  std::string out;
  std::string target;  // where the image must end up
  bool targetExists;
};

const LinkCase kLinkCases[] = {
    {"to_a_file", {{"link.png", "real/target.png"}}, "link.png", "real/target.png", true},
    {"dangling", {{"link.png", "real/new.png"}}, "link.png", "real/new.png", false},
    {"chain_of_relative_links",
     {{"a.png", "real/b.png"}, {"real/b.png", "../real/c.png"}},
     "a.png",
     "real/c.png",
     true},
    {"folder_is_a_link", {{"via", "real"}}, "via/target.png", "real/target.png", true},
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class CliOutputLinkTest : public CliOutputTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(CliOutputLinkTest, ReplacesTheFileAtTheEnd) {
  const LinkCase& c = GetParam();
  fs::create_directory(dir_ / "real");
  if (c.targetExists) WriteBytes(dir_ / c.target, "an earlier output");
  for (const auto& [link, to] : c.links) fs::create_symlink(to, dir_ / link);
  const testing::RunResult run = RunSpallow(Render("in.png", c.out), {.folder = dir_.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(ReadBytes(dir_ / c.target), expected_));
  for (const auto& [link, to] : c.links) {
    ASSERT_TRUE(fs::is_symlink(dir_ / link)) << link;
    EXPECT_EQ(fs::read_symlink(dir_ / link), to);
  }
  std::vector<std::string> wanted = {"in.png", "real", c.target};
  for (const auto& [link, to] : c.links) wanted.push_back(link);
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(Entries(), wanted);
}

INSTANTIATE_TEST_SUITE_P(Links, CliOutputLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& test) { return test.param.name; });

// Standard output however OUT names it; a shell's ">>" keeps what the file held.
TEST_F(CliOutputTest, StandardOutputIsWrittenStraightThrough) {
  fs::create_symlink("/proc/self/fd/1", dir_ / "out-link.png");
  for (const std::string out : {"-", "/dev/stdout", "/dev/fd/1", "out-link.png"}) {
    SCOPED_TRACE(out);
    const testing::RunResult run = RunSpallow(Render("in.png", out), {.folder = dir_.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(testing::SameBytes(run.out, expected_));
    EXPECT_TRUE(fs::is_symlink(dir_ / "out-link.png"));
  }
  const fs::path file = dir_ / "captured";
  const testing::RunResult run =
      RunSpallow(Render("in.png", "/dev/stdout"), {.folder = dir_.path(), .outputFile = file});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(ReadBytes(file), expected_));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"captured", "in.png", "out-link.png"}));
}

// Any format, told by its contents as for a file, and standard output beside it (not "the same
// file as IN").
TEST_F(CliOutputTest, StandardInputAsIn) {
  ASSERT_EQ(RunSpallow({"render", "in.png", "in.tif"}, {.folder = dir_.path()}).exitCode, 0);
  const struct {
    std::string in, out;
  } cases[] = {
      {"in.png", "out.png"}, {"in.tif", "out.tif"}, {"in.tif", "out.exr"}, {"in.png", "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    const std::string file = c.out == "-" ? "file.png" : "file-" + c.out;
    ASSERT_EQ(RunSpallow(Render(c.in, file), {.folder = dir_.path()}).exitCode, 0);
    const testing::RunResult run =
        RunSpallow(Render("-", c.out), {.input = ReadBytes(dir_ / c.in), .folder = dir_.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string got = c.out == "-" ? run.out : ReadBytes(dir_ / c.out);
    EXPECT_TRUE(testing::SameBytes(got, ReadBytes(dir_ / file)));
  }
}

TEST_F(CliOutputTest, FifoIsWrittenStraightThrough) {
  const fs::path fifo = dir_ / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = ReadBytes(fifo); });
  const testing::RunResult run = RunSpallow(Render("in.png", "pipe.png"), {.folder = dir_.path()});
  reader.join();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(received, expected_));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.png", "pipe.png"}));
}

// Private nodes of the system's null and full devices: the first must stay a device (not turn
// into a PNG), the second is a write that fails.
TEST_F(CliOutputTest, CharacterDevicesStayDevices) {
  if (!IsRoot()) GTEST_SKIP() << "mknod needs root";
  const fs::path null = dir_ / "null";
  const fs::path full = dir_ / "full";
  ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  testing::RunResult run = RunSpallow(Render("in.png", "null"), {.folder = dir_.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = RunSpallow(Render("in.png", "full"), {.folder = dir_.path()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot write \"full\": No space left on device"), std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::is_character_file(null));
  EXPECT_TRUE(fs::is_character_file(full));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"full", "in.png", "null"}));
}

TEST_F(CliOutputTest, ReplacedFileKeepsItsModeAndOwner) {
  for (const mode_t mode : {0600, 0640, 0755, 0444}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir_ / "out.png";
    WriteBytes(out, "an earlier output");
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    if (IsRoot()) {
      ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
    }
    const testing::RunResult run = RunSpallow(Render("in.png", "out.png"), {.folder = dir_.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(testing::SameBytes(ReadBytes(out), expected_));
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    if (IsRoot()) {
      EXPECT_EQ(info.st_uid, 1234u);
      EXPECT_EQ(info.st_gid, 5678u);
    }
  }
  // A new file gets what the umask allows, as any program's.
  const testing::RunResult run = RunSpallow(Render("in.png", "new.png"), {.folder = dir_.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const mode_t mask = umask(022);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat((dir_ / "new.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
}

// The temporary's name must fit the file system's limit too, whatever the final name's length.
TEST_F(CliOutputTest, AnyNameTheFileSystemTakes) {
  for (const size_t length : {200, 240, 250, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    const testing::RunResult run = RunSpallow(Render("in.png", name), {.folder = dir_.path()});
    ASSERT_EQ(run.exitCode, 0) << length << ": " << run.err;
    EXPECT_TRUE(testing::SameBytes(ReadBytes(dir_ / name), expected_)) << length;
    fs::remove(dir_ / name);
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.png"}));
}

// Starts the program on a frame slow enough to write that it can be caught with its temporary
// open, sends the signal then, and returns its exit status (128 + the signal if it died of one).
int StopWhileWriting(const fs::path& folder, const std::vector<std::string>& args, int signal) {
  std::vector<std::string> words = {SPALLOW_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto temporaryExists = [&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().find(".spallow-") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!temporaryExists() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CliOutputSignals, RemoveTheTemporaryAndExitWith128PlusTheSignal) {
  ScratchFolder dir;
  // Noise at zlib's slowest level: long enough to be caught in the middle of writing.
  ASSERT_TRUE(testing::WritePng(dir / "big.png", testing::Pattern(1500, 1500)));
  WriteBytes(dir / "out.png", "an earlier output");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const int status = StopWhileWriting(
        dir.path(), {"render", "big.png", "out.png", "--amount", "5", "--png-compression", "9"},
        signal);
    EXPECT_EQ(status, 128 + signal);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.png", "out.png"}));
    EXPECT_EQ(ReadBytes(dir / "out.png"), "an earlier output");
  }
}

}  // namespace
}  // namespace spallow
