#include "imageio/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace spallow::imageio {

// Creating, renaming and removing a temporary happen under the lock, so the signal thread never
// removes a name another thread is about to use or has just put in place.
struct OutputRegistry {
  std::mutex mutex;
  std::set<std::string> temporaries;
  std::set<std::string> folders;  // removed with everything in them
  mode_t fileMode = 0644;
  bool prepared = false;
};

namespace {

OutputRegistry*& CurrentRegistry() {
  static OutputRegistry own;
  static OutputRegistry* current = &own;
  return current;
}

mode_t FileMode() {
  OutputRegistry& registry = *OutputFile::Registry();
  std::lock_guard lock(registry.mutex);
  if (!registry.prepared) {
    const mode_t mask = umask(022);
    umask(mask);
    registry.fileMode = static_cast<mode_t>(0666 & ~mask);
    registry.prepared = true;
  }
  return registry.fileMode;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kCleanupSignals) sigaddset(&set, number);
  return set;
}

// What a writer made in folder, then the folder. One still at work may create a file meanwhile: the
// folder is emptied again until it goes, and once it has gone nothing can be created in it.
void RemoveFolder(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") unlinkat(dirfd(dir), entry->d_name, 0);
      }
      closedir(dir);
    }
    if (rmdir(folder.c_str()) == 0 || errno != ENOTEMPTY) return;
  }
}

[[noreturn]] void RemoveTemporariesAndDie(int caught) {
  OutputRegistry& registry = *OutputFile::Registry();
  registry.mutex.lock();  // held to the end: no new temporary appears meanwhile
  for (const std::string& path : registry.temporaries) unlink(path.c_str());
  for (const std::string& folder : registry.folders) RemoveFolder(folder);
  // Dying by the signal itself lets a calling shell see it (a loop stops on Ctrl-C); the status
  // is 128 + the signal either way.
  std::signal(caught, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, caught);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(caught);
  _exit(128 + caught);
}

// "/proc/PID/fd", as a folder's real path: its entries are open descriptors, not files.
bool IsDescriptorFolder(const std::string& folder, pid_t* pid) {
  constexpr std::string_view kProc = "/proc/";
  constexpr std::string_view kFd = "/fd";
  if (folder.size() <= kProc.size() + kFd.size() || !folder.starts_with(kProc) ||
      !folder.ends_with(kFd)) {
    return false;
  }
  const std::string number = folder.substr(kProc.size(), folder.size() - kProc.size() - kFd.size());
  if (number.find_first_not_of("0123456789") != std::string::npos) return false;
  *pid = static_cast<pid_t>(std::strtol(number.c_str(), nullptr, 10));
  return true;
}

std::string RealFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// mkstemps, with the file known to the signal thread from the moment it exists. The name ends
// in the final name's extension: some writers choose their codec by it (JPEG 2000 writes nothing
// at all under a name it does not know).
int CreateTemporary(std::vector<char>& name, size_t extensionSize) {
  OutputRegistry& registry = *OutputFile::Registry();
  std::lock_guard lock(registry.mutex);
  const int fd = mkstemps(name.data(), static_cast<int>(extensionSize));
  if (fd >= 0) registry.temporaries.insert(name.data());
  return fd;
}

void RemoveTemporary(const std::string& path) {
  OutputRegistry& registry = *OutputFile::Registry();
  std::lock_guard lock(registry.mutex);
  unlink(path.c_str());
  registry.temporaries.erase(path);
}

// mkdtemp, the folder known to the signal thread from the moment it exists.
bool CreateFolder(std::vector<char>& name) {
  OutputRegistry& registry = *OutputFile::Registry();
  std::lock_guard lock(registry.mutex);
  if (mkdtemp(name.data()) == nullptr) return false;
  registry.folders.insert(name.data());
  return true;
}

void DropFolder(const std::string& folder) {
  OutputRegistry& registry = *OutputFile::Registry();
  std::lock_guard lock(registry.mutex);
  RemoveFolder(folder);
  registry.folders.erase(folder);
}

// A hidden name beside target in its folder, ending in suffix, within the folder's name limit
// however long target's own name is.
std::string HiddenNameBeside(const std::string& target, const std::string& suffix) {
  const std::string folder = FolderOf(target);
  const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t room = static_cast<size_t>(nameMax > 0 ? nameMax : NAME_MAX) - suffix.size() - 1;
  return (folder == "/" ? "/." : folder + "/.") + BaseName(target).substr(0, room) + suffix;
}

// ".png" of "shot.0001.png"; nothing for a name without one, or too long to be an extension.
std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return {};
  return name.substr(dot);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OutputTarget ResolveOutput(const std::string& path) {
  if (path == "-") return {OutputTarget::Kind::Stream, "standard output", STDOUT_FILENO};
  std::string current = path;
  // The kernel's own limit on links in a path.
  for (int links = 0; links < 40; ++links) {
    const std::string folder = RealFolder(FolderOf(current));
    if (folder.empty()) return {OutputTarget::Kind::File, current};  // the writer says why
    const std::string name = BaseName(current);
    pid_t pid = 0;
    if (IsDescriptorFolder(folder, &pid)) {
      // /dev/stdout, /dev/fd/N: reopening would start a file redirected with >> at its
      // beginning; this process's own descriptor is written as the shell set it up.
      const bool own = pid == getpid() && name.find_first_not_of("0123456789") == std::string::npos;
      return {OutputTarget::Kind::Stream, folder + "/" + name, own ? std::atoi(name.c_str()) : -1};
    }
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat info;
    if (lstat(full.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
      return {OutputTarget::Kind::File, full};
    }
    if (!S_ISLNK(info.st_mode)) return {OutputTarget::Kind::Stream, full};
    std::vector<char> link(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
    const ssize_t length = readlink(full.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<size_t>(length) >= link.size()) {
      return {OutputTarget::Kind::File, full};
    }
    const std::string target(link.data(), static_cast<size_t>(length));
    current = target.starts_with('/') ? target : folder + "/" + target;
  }
  throw Failure("cannot write \"" + path + "\": " + std::strerror(ELOOP));
}

void OutputFile::Prepare() {
  FileMode();
}

OutputRegistry* OutputFile::Registry() {
  return CurrentRegistry();
}

void OutputFile::UseRegistry(OutputRegistry* registry) {
  CurrentRegistry() = registry;
}

void OutputFile::RemoveTemporariesOnSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const sigset_t signals = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int caught = 0;
    while (sigwait(&signals, &caught) != 0) {
    }
    RemoveTemporariesAndDie(caught);
  }).detach();
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(ResolveOutput(path_)) {
  if (isStream()) {
    OpenStream();
  } else {
    OpenTemporary();
  }
}

void OutputFile::OpenStream() {
  const int fd = target_.descriptor >= 0 ? dup(target_.descriptor)
                                         : open(target_.path.c_str(), O_WRONLY | O_NOCTTY);
  if (fd < 0) Fail(std::strerror(errno));
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    Fail(std::strerror(error));
  }
}

void OutputFile::OpenTemporary() {
  const std::string extension = ExtensionOf(BaseName(path_));
  const std::string name = HiddenNameBeside(target_.path, ".spallow-XXXXXX" + extension);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');

  // A replaced file keeps its permissions, and its owner where this process may set it.
  mode_t mode = FileMode();
  struct stat existing;
  const bool replaces = stat(target_.path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // Renaming over a file needs only its folder's permission, but a file this user may not write
  // was made read-only to be kept, as any program that writes in place would keep it.
  if (replaces && faccessat(AT_FDCWD, target_.path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    throw Failure(
        "cannot write \"" + path_ + "\": " + std::strerror(error) +
        (error == EACCES ? ": the file is read-only for this user, and is left as it was" : ""));
  }

  const int fd = CreateTemporary(buffer, extension.size());
  if (fd < 0) {
    const int error = errno;
    throw Failure("cannot write \"" + path_ + "\": cannot create a file in the folder \"" +
                  FolderOf(path_) + "\": " + std::strerror(error));
  }
  temporary_ = buffer.data();
  if (replaces) {
    const bool owned = (existing.st_uid == geteuid() && existing.st_gid == getegid()) ||
                       fchown(fd, existing.st_uid, existing.st_gid) == 0;
    // Without the owner, set-id bits would grant what the file's owner never did.
    mode = existing.st_mode & (owned ? 07777 : 0777);
  }
  fchmod(fd, mode);
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    Fail(std::strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (!committed_) {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!temporary_.empty()) RemoveTemporary(temporary_);
  }
  if (!scratch_.empty()) RemoveTemporary(scratch_);
  if (!writeFolder_.empty()) DropFolder(writeFolder_);
}

void OutputFile::Fail(const std::string& why) {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) RemoveTemporary(temporary_);
  temporary_.clear();
  throw Failure("cannot write \"" + path_ + "\": " + why);
}

const std::string& OutputFile::WritePath() {
  if (!writePath_.empty()) return writePath_;
  // In a folder of its own: a writer may open the name again (the library's texture maker writes
  // a file beside it and renames that over it), and once a signal has removed the folder, nothing
  // can be created in it any more.
  const std::string extension = ExtensionOf(BaseName(path_));
  const std::string folder =
      isStream() ? (std::filesystem::temp_directory_path() / "spallow-XXXXXX").string()
                 : HiddenNameBeside(target_.path, ".spallow-XXXXXX");
  std::vector<char> buffer(folder.begin(), folder.end());
  buffer.push_back('\0');
  if (!CreateFolder(buffer)) {
    Fail(std::string(isStream() ? "cannot create a scratch folder: "
                                : "cannot create a folder beside it: ") +
         std::strerror(errno));
  }
  writeFolder_ = buffer.data();
  // OUT's extension kept, as the temporary's: some writers choose their codec by it.
  writePath_ = writeFolder_ + "/spallow" + extension;
  if (isStream()) {
    scratch_ = writePath_;
    return writePath_;
  }
  // The temporary moves in, its permissions and owner with it.
  OutputRegistry& registry = *Registry();
  int error = 0;
  {
    std::lock_guard lock(registry.mutex);
    if (std::rename(temporary_.c_str(), writePath_.c_str()) == 0) {
      registry.temporaries.erase(temporary_);
      temporary_ = writePath_;
    } else {
      error = errno;
    }
  }
  if (error != 0) {
    writePath_.clear();
    Fail(std::strerror(error));
  }
  return writePath_;
}

void OutputFile::CopyScratch() {
  std::FILE* scratch = std::fopen(scratch_.c_str(), "rb");
  if (scratch == nullptr) Fail(std::strerror(errno));
  std::vector<char> buffer(size_t{1} << 20);
  size_t got = 0;
  int error = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), scratch)) > 0) {
    if (std::fwrite(buffer.data(), 1, got, stream_) != got) {
      error = errno;  // a pipe nobody reads (EPIPE), a full disk
      break;
    }
  }
  if (error == 0 && std::ferror(scratch)) error = errno;
  std::fclose(scratch);
  if (error != 0) Fail(std::strerror(error));
}

void OutputFile::Commit() {
  if (!scratch_.empty()) CopyScratch();
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    Fail(errno != 0 ? std::strerror(errno) : "a write failed");
  }
  if (isStream()) {
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) Fail(std::strerror(errno));
    committed_ = true;
    return;
  }
  // fsync first: a file that is in place is complete, also after a crash (--skip-existing
  // relies on it).
  if (fsync(fileno(stream_)) != 0) Fail(std::strerror(errno));
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (std::fclose(stream) != 0) Fail(std::strerror(errno));
  OutputRegistry& registry = *Registry();
  int error = 0;
  {
    std::lock_guard lock(registry.mutex);
    if (std::rename(temporary_.c_str(), target_.path.c_str()) == 0) {
      registry.temporaries.erase(temporary_);
      committed_ = true;
      return;  // the folder it was written in goes with this object
    }
    error = errno;
  }
  Fail(std::strerror(error));
}

}  // namespace spallow::imageio
