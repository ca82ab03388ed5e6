// Outputs that appear whole or not at all. A file is written beside its final path under a
// temporary name and renamed into place once complete, so the path never holds a partial file and
// an existing file is only ever replaced by a complete one. What is not a file (a device, a FIFO,
// standard output) is written straight through.
#ifndef SPALLOW_IMAGEIO_OUTPUT_FILE_H
#define SPALLOW_IMAGEIO_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace spallow::imageio {

// What every output of a run shares: the mode new files get, and the temporary files not yet
// renamed into place, which a signal removes. The program holds the one registry; the image-file
// module links its own copy of this code, so the program hands it this one as it loads it.
struct OutputRegistry;

// Where an output path leads, symbolic links followed.
struct OutputTarget {
  enum class Kind {
    File,    // a regular file, or none yet: replaced by a temporary renamed over it
    Stream,  // a device, a FIFO, a socket or an open descriptor: written straight through
  };
  Kind kind = Kind::File;
  std::string path;     // the file the links lead to; for a stream, what to open
  int descriptor = -1;  // "-" and this process's own /proc/self/fd/N: the descriptor to write
};

// "-" is standard output. Throws Failure for a loop of links.
OutputTarget ResolveOutput(const std::string& path);

class OutputFile {
 public:
  // Creates the temporary file beside the target, or opens the stream. Throws Failure.
  explicit OutputFile(std::string path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }
  // Written straight through: nothing can seek, and a failure cannot take back what went out.
  bool isStream() const { return target_.kind == OutputTarget::Kind::Stream; }

  // A file name to write instead of stream(), for writers that open files themselves (and may
  // seek in them, or write files of their own beside it): the temporary, or for a stream a
  // scratch file copied out on Commit, in a folder of its own that goes with everything in it.
  const std::string& WritePath();

  // Flushes, syncs to disk, closes and renames into place. Throws Failure naming the path and
  // the reason (a full disk, for one); the path is then left as it was.
  void Commit();

  // Reads the process's umask for the files' permissions; call once before threads start.
  static void Prepare();

  // From now on SIGINT, SIGTERM and SIGHUP remove every temporary file still open and end the
  // process by that signal (exit status 128 + the signal). Call before any thread starts: it
  // blocks the signals in the calling thread, whose mask later threads inherit, and waits for
  // them on a thread of its own. A write to a pipe nobody reads (SIGPIPE) or past the file-size
  // limit (SIGXFSZ) then fails as any failed write does (exit status 1, the temporaries
  // removed): those two are ignored, since the kernel sends them to the writing thread alone.
  static void RemoveTemporariesOnSignals();

  // The registry this code uses: its own, or the one handed to it by UseRegistry.
  static OutputRegistry* Registry();
  // Before any output is made; the image-file module is handed the program's.
  static void UseRegistry(OutputRegistry* registry);

 private:
  [[noreturn]] void Fail(const std::string& why);
  void OpenTemporary();
  void OpenStream();
  void CopyScratch();

  std::string path_;
  OutputTarget target_;
  std::string temporary_;
  std::string scratch_;
  std::string writeFolder_, writePath_;  // WritePath's
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

// The folder part of a path, "." for a bare file name.
std::string FolderOf(const std::string& path);

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_OUTPUT_FILE_H
