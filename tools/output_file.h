// Files that appear whole or not at all: written beside their final path under a temporary name
// and renamed into place once complete, so the path never holds a partial file and an existing
// file is only ever replaced by a complete one.
#ifndef SPALLOW_TOOLS_OUTPUT_FILE_H
#define SPALLOW_TOOLS_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace spallow::cli {

class OutputFile {
 public:
  // Creates the temporary file in the folder of path. Throws Failure.
  explicit OutputFile(std::string path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes, syncs to disk, closes and renames into place. Throws Failure naming the path and
  // the reason (a full disk, for one); the path is then left as it was.
  void Commit();

  // Reads the process's umask for the files' permissions; call once before threads start.
  static void Prepare();

 private:
  [[noreturn]] void Fail(const std::string& why);

  std::string path_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

// The folder part of a path, "." for a bare file name.
std::string FolderOf(const std::string& path);

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_OUTPUT_FILE_H
