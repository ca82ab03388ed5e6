/*
 * Carries a file from a temporary name to its final path. The constructor opens the stream, the
 * caller writes to it, and Commit finishes it. A null stream_ and an empty temporary_ mark what no
 * longer needs cleaning up, so Fail and the destructor do not repeat each other's work.
 */
#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/cli_error.h"

namespace spallow::cli {
namespace {

mode_t FileMode() {
  // The umask can be read only by setting it, so it is changed and put back at once, and the
  // static keeps the result. A mask of 027 gives mode 0640.
  static const mode_t mode = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void OutputFile::Prepare() {
  FileMode();
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::string folder = FolderOf(path_);
  // The same folder means the same file system, which rename needs. mkstemp overwrites the six X's
  // in place, hence the writable buffer.
  std::string name = folder + "/." + BaseName(path_) + ".spallow-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    const int error = errno;
    throw Failure("cannot write \"" + path_ + "\": cannot create a file in the folder \"" + folder +
                  "\": " + std::strerror(error));
  }
  temporary_ = buffer.data();
  // mkstemp creates the file for its owner only; this gives it the permissions of an ordinary new
  // file.
  fchmod(fd, FileMode());
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    // The destructor does not run when a constructor throws, so Fail has to remove the temporary
    // file.
    Fail(std::strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (committed_) return;
  if (stream_ != nullptr) std::fclose(stream_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::Fail(const std::string& why) {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  unlink(temporary_.c_str());
  temporary_.clear();
  throw Failure("cannot write \"" + path_ + "\": " + why);
}

void OutputFile::Commit() {
  // fsync first: a file that is in place is complete, also after a crash (--skip-existing
  // relies on it).
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    Fail(errno != 0 ? std::strerror(errno) : "a write failed");
  }
  if (fsync(fileno(stream_)) != 0) Fail(std::strerror(errno));
  std::FILE* stream = stream_;
  // Cleared before the result is checked: fclose ends the stream even when it fails, and Fail must
  // not close it twice.
  stream_ = nullptr;
  if (std::fclose(stream) != 0) Fail(std::strerror(errno));
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) Fail(std::strerror(errno));
  committed_ = true;
}

}  // namespace spallow::cli
