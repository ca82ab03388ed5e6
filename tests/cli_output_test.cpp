// Whatever OUT is, the spallow program writes it safely: a file is replaced whole (through the
// links that lead to it, keeping its permissions and owner), a device, a FIFO or standard output
// is written straight through and stays what it is, and a run that is stopped or fails leaves
// nothing partial behind.
#include <gtest/gtest.h>
#include <pwd.h>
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

std::vector<std::string> Render(const std::string& in, const std::string& out,
                                const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"render", in, out};
  args.insert(args.end(), kEffect.begin(), kEffect.end());
  args.insert(args.end(), more.begin(), more.end());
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
  // What can be read only once, named by its path: a FIFO, /dev/stdin on a pipe.
  ASSERT_EQ(RunSpallow(Render("in.tif", "file.tif"), {.folder = dir_.path()}).exitCode, 0);
  ASSERT_EQ(mkfifo((dir_ / "pipe.tif").c_str(), 0644), 0);
  std::thread writer([&] { WriteBytes(dir_ / "pipe.tif", ReadBytes(dir_ / "in.tif")); });
  testing::RunResult run = RunSpallow(Render("pipe.tif", "fifo.tif"), {.folder = dir_.path()});
  writer.join();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(ReadBytes(dir_ / "fifo.tif"), ReadBytes(dir_ / "file.tif")));
  run = RunSpallow(Render("/dev/stdin", "stdin.tif"),
                   {.input = ReadBytes(dir_ / "in.tif"), .folder = dir_.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(testing::SameBytes(ReadBytes(dir_ / "stdin.tif"), ReadBytes(dir_ / "file.tif")));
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

// Where this user may not write: a folder it may not create files in (whether the file is there
// already or not) and a read-only file. Each fails with exit 1, naming the path and the reason,
// leaves no file behind and the existing one as it was. Root may write anywhere, so from root the
// program runs as nobody.
struct DeniedCase {
  std::string name;
  std::vector<std::string> args;  // in a folder holding in.png, locked/ and open/
  std::vector<std::string> said;
  std::vector<std::string> created = {};  // the only files the run may add
};

const DeniedCase kDeniedCases[] = {
    {"new_file_in_a_read_only_folder",
     Render("in.png", "locked/new.png"),
     {"cannot write \"locked/new.png\"", "the folder \"locked\": Permission denied"}},
    {"existing_file_in_a_read_only_folder",
     Render("in.png", "locked/old.png"),
     {"cannot write \"locked/old.png\"", "the folder \"locked\": Permission denied"}},
    {"tiff_in_a_read_only_folder",
     Render("in.png", "locked/new.tif"),
     {"cannot write \"locked/new.tif\"", "Permission denied"}},
    {"read_only_file",
     Render("in.png", "open/read_only.png"),
     {"cannot write \"open/read_only.png\": Permission denied", "read-only"}},
    {"read_only_file_through_a_link",
     Render("in.png", "open/link.png"),
     {"cannot write \"open/link.png\": Permission denied", "read-only"}},
    {"sequence_into_a_read_only_folder",
     Render("in.png", "locked/frame_%04d.png", {"--frames", "1-2"}),
     {"cannot write into the output folder \"", "locked\": Permission denied"}},
    {"read_only_frame_of_a_sequence",
     Render("in.png", "open/frame_%04d.png", {"--frames", "1-2"}),
     {"frame 1: cannot write \"open/frame_0001.png\": Permission denied"},
     {"open/frame_0002.png"}},
};

void PrintTo(const DeniedCase& c, std::ostream* os) {
  *os << c.name;
}

class CliOutputDeniedTest : public CliOutputTest,
                            public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(CliOutputDeniedTest, FailsNamingThePathAndLeavesEverythingAsItWas) {
  const DeniedCase& c = GetParam();
  // Whoever runs the program owns open/ and what is in it; locked/ only lets it look.
  if (IsRoot() && !testing::NobodysProgram::Get().unreachable().empty()) {
    GTEST_SKIP() << testing::NobodysProgram::Get().unreachable();
  }
  const passwd* nobody = getpwnam("nobody");
  const uid_t user = IsRoot() ? nobody->pw_uid : geteuid();
  const gid_t group = IsRoot() ? nobody->pw_gid : getegid();
  fs::create_directory(dir_ / "locked");
  fs::create_directory(dir_ / "open");
  WriteBytes(dir_ / "locked" / "old.png", "an earlier output");
  for (const std::string name : {"read_only.png", "frame_0001.png"}) {
    WriteBytes(dir_ / "open" / name, "a file kept read-only");
    ASSERT_EQ(chmod((dir_ / "open" / name).c_str(), 0444), 0);
    ASSERT_EQ(lchown((dir_ / "open" / name).c_str(), user, group), 0);
  }
  fs::create_symlink("read_only.png", dir_ / "open" / "link.png");
  ASSERT_EQ(chmod((dir_ / "locked" / "old.png").c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
  ASSERT_EQ(chown((dir_ / "open").c_str(), user, group), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // mkdtemp made it the test's alone
  const auto before = testing::Snapshot(dir_.path());
  const testing::RunResult run = RunSpallow(c.args, {.folder = dir_.path(), .asNobody = IsRoot()});
  chmod((dir_ / "locked").c_str(), 0755);  // so the folder can be removed
  EXPECT_EQ(run.exitCode, 1) << run.err;
  for (const std::string& part : c.said) {
    EXPECT_NE(run.err.find(part), std::string::npos) << "wanted: " << part << "\ngot: " << run.err;
  }
  auto after = testing::Snapshot(dir_.path());
  for (const std::string& name : c.created) EXPECT_EQ(after.erase(name), 1u) << name;
  EXPECT_EQ(after, before) << "files were created or changed";
  EXPECT_TRUE(fs::is_symlink(dir_ / "open" / "link.png"));
}

INSTANTIATE_TEST_SUITE_P(Table, CliOutputDeniedTest, ::testing::ValuesIn(kDeniedCases),
                         [](const auto& test) { return test.param.name; });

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
