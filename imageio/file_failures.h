// Inside the image-file module: the failures reading and writing a file raise, worded for what
// the library's readers and writers leave unsaid.
#ifndef SPALLOW_IMAGEIO_FILE_FAILURES_H
#define SPALLOW_IMAGEIO_FILE_FAILURES_H

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace spallow::imageio {

// Some of the library's readers (DPX, PNM) fail at a file that ends early without a word.
inline Failure ReadFailure(const std::string& path, const std::string& why) {
  return Failure("cannot read \"" + path +
                 "\": " + (why.empty() ? "its pixels end early or are damaged" : why));
}

// As ReadFailure, for a writer that reports a failure and says nothing of it.
inline Failure WriteFailure(const std::string& path, const std::string& format,
                            const std::string& why) {
  return Failure("cannot write \"" + path + "\": " +
                 (why.empty() ? "the " + format + " writer failed and gave no reason" : why));
}

// A first image of width x height, more pixels than maxPixels.
inline Failure TooLarge(const std::string& path, int width, int height, uint64_t maxPixels) {
  return ReadFailure(path, std::to_string(width) + " x " + std::to_string(height) +
                               " is more than the limit of " + std::to_string(maxPixels) +
                               " pixels; raise the limit with --max-pixels");
}

}  // namespace spallow::imageio

#endif  // SPALLOW_IMAGEIO_FILE_FAILURES_H
