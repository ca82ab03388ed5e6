// Runs the built spallow program the way a user's shell does, with its standard streams on pipes,
// and scratch folders for its files.
#ifndef SPALLOW_TESTS_CLI_RUNNER_H
#define SPALLOW_TESTS_CLI_RUNNER_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/address_space_limit.h"
#include "tests/scratch_folder.h"

namespace spallow::testing {

struct RunResult {
  int exitCode = -1;  // 128 + the signal if it died of one
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                     // written to its standard input through a pipe
  std::filesystem::path folder;          // its working folder; empty: this one
  std::filesystem::path outputFile;      // its standard output goes here instead of a pipe
  rlim_t fileSizeLimit = RLIM_INFINITY;  // a full disk, as the program sees one
  // With the limit, SIGXFSZ as a shell leaves it (its default ends a process), not ignored: the
  // program's own handling of the signal is what is tested.
  bool fileSizeSignal = false;
  // Bytes of address space: with 8 MB a thread's stack, threads past a few dozen cannot start.
  rlim_t addressSpaceLimit = RLIM_INFINITY;
  int timeoutSeconds = 0;      // then it is killed (exit code 128 + 9); 0: no limit
  bool keepInputOpen = false;  // after the input, its standard input stays open until it ends
  // Seen by it alone as /sys/fs/cgroup, in a mount namespace of its own (see FakeMemoryLimit).
  std::filesystem::path controlGroups;
  std::vector<std::string> environment;  // "NAME=value", over the test's own
  bool outputUnread = false;             // its standard output's reader is gone, as after `| head`
  // Called once it has started and before its output is read (which must fit in the pipes till
  // then): to send it a signal while it works.
  std::function<void(pid_t)> whileRunning;
  // From root, it runs as the user nobody with no other groups, so permissions apply to it: its
  // copy that NobodysProgram makes (a test skips where NobodysProgram says it is unreachable).
  bool asNobody = false;
};

// Mounts folder over /sys/fs/cgroup for this process alone; false where it may not.
inline bool MountControlGroups(const char* folder) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder, "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) == 0;
}

// Makes folder a cgroup v2 hierarchy whose root group has a limit of `bytes` and uses none, for
// RunOptions::controlGroups. Returns why a child cannot see it (root and mount namespaces are
// needed), or nothing.
inline std::string FakeMemoryLimit(const std::filesystem::path& folder, uint64_t bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "cgroup.controllers") << "memory\n";
  std::ofstream(folder / "memory.max") << bytes << "\n";
  std::ofstream(folder / "memory.current") << "0\n";
  if (geteuid() != 0) return "mounting a control group folder of its own for a child needs root";
  const pid_t pid = fork();
  if (pid == 0) _exit(MountControlGroups(folder.c_str()) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0
             ? std::string()
             : "this system allows no mount namespace for a child";
}

// The program and the image-file module beside it, copied into a folder of their own under the
// system's temporary folder, for the user nobody: the build tree may lie where only its owner may
// enter (root's home, a mktemp -d folder). Made once a process, removed at its exit.
class NobodysProgram {
 public:
  static const NobodysProgram& Get() {
    static const NobodysProgram staged;
    return staged;
  }
  ~NobodysProgram() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  NobodysProgram(const NobodysProgram&) = delete;
  NobodysProgram& operator=(const NobodysProgram&) = delete;

  const std::string& path() const { return path_; }
  // Why nobody cannot run it, for a test to skip with; empty where it can.
  const std::string& unreachable() const { return unreachable_; }

 private:
  NobodysProgram() {
    namespace fs = std::filesystem;
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      unreachable_ = "there is no user nobody to run the program as";
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "spallow-nobody-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      unreachable_ = "cannot make a folder for nobody's copy of the program: " +
                     std::string(std::strerror(errno));
      return;
    }
    folder_ = pattern;
    const fs::path program = SPALLOW_CLI_PATH;
    std::error_code error;
    fs::permissions(folder_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    for (const fs::path& file : {program, program.parent_path() / "spallow-images.so"}) {
      if (!error) fs::copy_file(file, folder_ / file.filename(), error);
    }
    if (error) {
      unreachable_ = "cannot copy the program for nobody: " + error.message();
      return;
    }
    path_ = (folder_ / program.filename()).string();
    // The temporary folder itself may lie where nobody cannot enter (TMPDIR in a home folder).
    const pid_t pid = fork();
    if (pid == 0) {
      const bool runs = setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
                        setuid(nobody->pw_uid) == 0 && access(path_.c_str(), X_OK) == 0;
      _exit(runs ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      unreachable_ = "the user nobody cannot run a program in \"" + folder_.parent_path().string() +
                     "\" (the system's temporary folder, TMPDIR), nor reach the test's files there";
    }
  }

  std::filesystem::path folder_;
  std::string path_;
  std::string unreachable_;
};

inline RunResult RunSpallow(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> words = {options.asNobody ? NobodysProgram::Get().path()
                                                     : std::string(SPALLOW_CLI_PATH)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto named = [&](const std::string& set) {
      return set.substr(0, set.find('=') + 1) == variable.substr(0, variable.find('=') + 1);
    };
    if (std::none_of(options.environment.begin(), options.environment.end(), named)) {
      environment.emplace_back(variable);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const std::string folder = options.folder.string();
  const std::string outputFile = options.outputFile.string();
  const std::string controlGroups = options.controlGroups.string();
  const passwd* nobody = options.asNobody ? getpwnam("nobody") : nullptr;
  const uid_t nobodyUser = nobody != nullptr ? nobody->pw_uid : 0;
  const gid_t nobodyGroup = nobody != nullptr ? nobody->pw_gid : 0;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it, though this process ignores it
    if (options.fileSizeLimit != RLIM_INFINITY) {
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
      if (!options.fileSizeSignal) signal(SIGXFSZ, SIG_IGN);  // a write past it fails with EFBIG
    }
    if (options.addressSpaceLimit != RLIM_INFINITY) {
      const rlimit stack{8 << 20, 8 << 20};
      setrlimit(RLIMIT_STACK, &stack);
      const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (!controlGroups.empty() && !MountControlGroups(controlGroups.c_str())) _exit(125);
    if (options.asNobody && (nobody == nullptr || setgroups(0, nullptr) != 0 ||
                             setgid(nobodyGroup) != 0 || setuid(nobodyUser) != 0)) {
      _exit(124);
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    if (outputFile.empty()) {
      dup2(out[1], 1);
    } else {
      const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    }
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (options.outputUnread) close(out[0]);
  if (options.whileRunning) options.whileRunning(pid);
  RunResult result;
  // Feeds standard input and drains both outputs at once, so no pipe fills up and stalls.
  size_t written = 0;
  int toChild = in[1];
  int keptOpen = -1;
  const auto inputDone = [&] {
    if (options.keepInputOpen) {
      keptOpen = toChild;
    } else {
      close(toChild);
    }
    toChild = -1;
  };
  if (options.input.empty()) inputDone();
  std::map<int, std::string*> readers = {{err[0], &result.err}};
  if (!options.outputUnread) readers[out[0]] = &result.out;
  signal(SIGPIPE, SIG_IGN);
  bool timed = options.timeoutSeconds > 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (!readers.empty() || toChild >= 0) {
    std::vector<pollfd> fds;
    for (const auto& [fd, _] : readers) fds.push_back({fd, POLLIN, 0});
    if (toChild >= 0) fds.push_back({toChild, POLLOUT, 0});
    int wait = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        timed = false;  // the pipes close as it dies
        continue;
      }
      wait = static_cast<int>(left.count());
    }
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == toChild) {
        const ssize_t n = write(toChild, options.input.data() + written,
                                std::min<size_t>(options.input.size() - written, 65536));
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == options.input.size()) inputDone();
        continue;
      }
      char buffer[65536];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        readers[p.fd]->append(buffer, static_cast<size_t>(n));
      } else {
        close(p.fd);
        readers.erase(p.fd);
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (keptOpen >= 0) close(keptOpen);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below a folder with its bytes, to show what a run created or changed.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    files[name] = entry.is_regular_file() ? ReadBytes(entry.path()) : std::string("(folder)");
  }
  return files;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_CLI_RUNNER_H
