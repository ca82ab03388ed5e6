// What a run of the spallow program leaves when it is stopped while writing: a signal (SIGINT,
// SIGTERM, SIGHUP) in the middle of writing any format, a pipe whose reader is gone (SIGPIPE), a
// file-size limit (SIGXFSZ). OUT is either the rule's image or what it was before, and no other
// file is left, in OUT's folder or in TMPDIR.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::RunSpallow;
using testing::ScratchFolder;

constexpr const char* kEarlier = "an earlier output";
const std::vector<std::string> kEffect = {"--amount", "40", "--quiet"};

// One colour, so the file is a few KB; the noise makes the output large enough that writing it
// takes a while.
testing::Rgba Flat(int32_t width, int32_t height) {
  testing::Rgba image{width, height,
                      std::vector<uint8_t>(4 * static_cast<size_t>(width) * height, 0)};
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = 200;
    image.pixels[i + 1] = 120;
    image.pixels[i + 2] = 40;
    image.pixels[i + 3] = 180;
  }
  return image;
}

bool Running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Sends signal to pid as soon as the count-th file is created in one of folders or in a folder
// created in them (the first: the first temporary), or not at all if it ends first.
std::function<void(pid_t)> SignalOnFile(std::vector<fs::path> folders, int signal, int count = 1) {
  return [folders, signal, count](pid_t pid) {
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    std::map<int, fs::path> watched;
    std::set<fs::path> files;
    const auto found = [&](const fs::path& file) {
      if (files.insert(file).second && static_cast<int>(files.size()) == count) kill(pid, signal);
    };
    // What a new folder holds before its watch starts counts too.
    const auto add = [&](const fs::path& folder, bool isNew) {
      const int added = inotify_add_watch(watch, folder.c_str(), IN_CREATE);
      if (added < 0) return;
      watched[added] = folder;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (isNew && !entry.is_directory(error)) found(entry.path());
      }
    };
    for (const fs::path& folder : folders) add(folder, false);
    ASSERT_EQ(watched.size(), folders.size()) << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd ready{watch, POLLIN, 0};
    while (static_cast<int>(files.size()) < count && Running(pid) &&
           std::chrono::steady_clock::now() < deadline) {
      if (poll(&ready, 1, 20) <= 0) continue;
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        const fs::path path = watched[event->wd] / event->name;
        if ((event->mask & IN_ISDIR) != 0) {
          add(path, true);
        } else {
          found(path);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
  };
}

// Every channel of a file as float, with its size, as the library reads it.
struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::vector<float> values;
  bool operator==(const Pixels&) const = default;
};

Pixels Read(const fs::path& path) {
  Pixels pixels;
  const auto input = OIIO::ImageInput::open(path.string());
  if (!input) return pixels;
  const OIIO::ImageSpec& spec = input->spec();
  pixels = {spec.width, spec.height, spec.nchannels,
            std::vector<float>(spec.image_pixels() * static_cast<size_t>(spec.nchannels))};
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.values.data())) {
    pixels.values.clear();
  }
  return pixels;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder holding in.png, stdout.tif and, for a file OUT, an earlier one; TMPDIR a folder of
// its own.
class CliSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "work");
    fs::create_directory(dir_ / "tmp");
    ASSERT_TRUE(testing::WritePng(work() / "in.png", Flat(1024, 768)));
    // Standard output named with an extension: a TIFF written there, not the tool's PNG.
    fs::create_symlink("/dev/stdout", work() / "stdout.tif");
  }
  fs::path work() const { return dir_ / "work"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  RunResult Run(const std::vector<std::string>& args, testing::RunOptions options,
                const std::string& in = "in.png") {
    options.folder = work();
    options.environment = {"TMPDIR=" + tmp().string()};
    options.timeoutSeconds = 120;
    std::vector<std::string> words = {"render", in};
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), kEffect.begin(), kEffect.end());
    return RunSpallow(words, options);
  }
  // The rule's image in OUT's format, rendered without interruption.
  Pixels Reference(const std::string& extension) {
    const std::string name = "reference." + extension;
    const RunResult run = Run({name}, {});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Pixels pixels = Read(work() / name);
    fs::remove(work() / name);
    return pixels;
  }
  void ExpectNothingElse(std::vector<std::string> kept) {
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(work()), kept) << "OUT's folder";
    EXPECT_EQ(Names(tmp()), std::vector<std::string>{}) << "TMPDIR";
  }
  ScratchFolder dir_;
};

struct SignalCase {
  std::string extension;
  int signal;
};

class CliSignalWhileWritingTest : public CliSignalsTest,
                                  public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignalWhileWritingTest, OutIsTheImageOrAsBeforeAndNothingIsLeft) {
  const auto [extension, signal] = GetParam();
  const std::string out = "out." + extension;
  testing::WriteBytes(work() / out, kEarlier);
  const RunResult run = Run({out}, {.whileRunning = SignalOnFile({work(), tmp()}, signal)});
  // Ended by the signal, or done before it came; either way OUT may already be in place.
  EXPECT_TRUE(run.exitCode == 128 + signal || run.exitCode == 0) << run.exitCode << run.err;
  const bool asBefore = testing::ReadBytes(work() / out) == kEarlier;
  EXPECT_TRUE(asBefore || Read(work() / out) == Reference(extension)) << "OUT is neither";
  ExpectNothingElse({"in.png", out, "stdout.tif"});
}

const SignalCase kSignalCases[] = {
    {"png", SIGINT},  {"png", SIGTERM}, {"png", SIGHUP},  {"tif", SIGINT},
    {"tif", SIGTERM}, {"tif", SIGHUP},  {"exr", SIGINT},  {"exr", SIGTERM},
    {"exr", SIGHUP},  {"dpx", SIGINT},  {"dpx", SIGTERM}, {"dpx", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(FormatsAndSignals, CliSignalWhileWritingTest,
                         ::testing::ValuesIn(kSignalCases), [](const auto& test) {
                           return test.param.extension + "_" + sigabbrev_np(test.param.signal);
                         });

// Frames in flight at once, each with its temporary: those done are whole, the others absent.
TEST_F(CliSignalsTest, SignalDuringAnOpenExrSequence) {
  const RunResult run = Run({"out_%04d.exr", "--frames", "1-6", "--jobs", "2"},
                            {.whileRunning = SignalOnFile({work()}, SIGINT)});
  ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 128 + SIGINT) << run.err;
  std::vector<std::string> kept = {"in.png", "stdout.tif"};
  std::optional<Pixels> reference;  // the same for every frame: nothing is animated
  for (int frame = 1; frame <= 6; ++frame) {
    const std::string name = "out_000" + std::to_string(frame) + ".exr";
    if (!fs::exists(work() / name)) continue;
    kept.push_back(name);
    if (!reference) reference = Reference("exr");
    EXPECT_TRUE(Read(work() / name) == *reference) << name;
  }
  if (run.exitCode == 0) {
    EXPECT_EQ(kept.size(), 8u) << "every frame, when it ended first";
  }
  ExpectNothingElse(kept);
}

// The library's texture maker remakes the levels below the top in a file of its own beside OUT's
// temporary, renamed over it when done: the signal comes as that file appears.
TEST_F(CliSignalsTest, SignalWhileMipLevelsAreMade) {
  const OIIO::ImageBuf flat(OIIO::ImageSpec(1024, 1024, 4, OIIO::TypeDesc::UINT8));
  OIIO::ImageBuf levels = flat;
  const float colour[] = {0.8f, 0.5f, 0.2f, 0.7f};
  ASSERT_TRUE(OIIO::ImageBufAlgo::fill(levels, colour));
  ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, levels,
                                               (work() / "mip.tif").string(), OIIO::ImageSpec()))
      << OIIO::geterror();
  testing::WriteBytes(work() / "out.tif", kEarlier);
  const RunResult run =
      Run({"out.tif"}, {.whileRunning = SignalOnFile({work(), tmp()}, SIGINT, 2)}, "mip.tif");
  EXPECT_TRUE(run.exitCode == 128 + SIGINT || run.exitCode == 0) << run.exitCode << run.err;
  if (testing::ReadBytes(work() / "out.tif") != kEarlier) {
    EXPECT_EQ(run.exitCode, 0) << "OUT replaced by a run that did not end well";
  }
  ExpectNothingElse({"in.png", "mip.tif", "out.tif", "stdout.tif"});
}

// To standard output, a format the image module writes goes through a scratch file in TMPDIR;
// the pipe is not read, so the program is still at it when the signal comes.
TEST_F(CliSignalsTest, SignalWhileWritingToStandardOutput) {
  const RunResult run = Run({"stdout.tif"}, {.whileRunning = SignalOnFile({tmp()}, SIGTERM)});
  EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
  ExpectNothingElse({"in.png", "stdout.tif"});
}

// A pipe whose reader has gone and a file-size limit: the write fails, the run exits 1 naming
// OUT, and OUT and the folders are as they were.
struct WriteFailureCase {
  std::string name;
  std::string out;
  bool outputUnread;
  rlim_t fileSizeLimit;
  std::string said;
};

const WriteFailureCase kWriteFailureCases[] = {
    {"pipe_closed_png", "-", true, RLIM_INFINITY, "cannot write \"-\": Broken pipe"},
    {"pipe_closed_tiff_through_a_scratch_file", "stdout.tif", true, RLIM_INFINITY,
     "cannot write \"stdout.tif\": Broken pipe"},
    {"file_size_limit_png", "out.png", false, 4096, "cannot write \"out.png\""},
    {"file_size_limit_tiff", "out.tif", false, 4096, "cannot write \"out.tif\""},
};

class CliWriteSignalTest : public CliSignalsTest,
                           public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(CliWriteSignalTest, FailsWithExitOneAndLeavesNothing) {
  const WriteFailureCase& c = GetParam();
  std::vector<std::string> kept = {"in.png", "stdout.tif"};
  if (!c.outputUnread) {
    testing::WriteBytes(work() / c.out, kEarlier);
    kept.push_back(c.out);
  }
  const RunResult run = Run(
      {c.out},
      {.fileSizeLimit = c.fileSizeLimit, .fileSizeSignal = true, .outputUnread = c.outputUnread});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  if (!c.outputUnread) {
    EXPECT_EQ(testing::ReadBytes(work() / c.out), kEarlier);
  }
  ExpectNothingElse(kept);
}

INSTANTIATE_TEST_SUITE_P(Table, CliWriteSignalTest, ::testing::ValuesIn(kWriteFailureCases),
                         [](const auto& test) { return test.param.name; });

// Frames streamed into a file past the file-size limit: a failed write, not death by SIGXFSZ.
TEST_F(CliSignalsTest, StreamPastTheFileSizeLimitFailsWithExitOne) {
  const RunResult run = testing::RunSpallow({"stream", "--size", "8x8", "--amount", "50"},
                                            {.input = std::string(3 * 8 * 8 * 4, '\x40'),
                                             .outputFile = work() / "frames.raw",
                                             .fileSizeLimit = 300,
                                             .fileSizeSignal = true});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace spallow
