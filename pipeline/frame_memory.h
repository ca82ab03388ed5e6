// What one frame takes in memory while `spallow render` renders it, from its file's header, so
// that the frames in flight fit the memory available.
#ifndef SPALLOW_PIPELINE_FRAME_MEMORY_H
#define SPALLOW_PIPELINE_FRAME_MEMORY_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imageio/image_job.h"

namespace spallow::pipeline {

// The first bytes of the file at path, enough to tell its kind: a PNG's header chunk, a WebP's
// size. fileBytes, where given, gets the file's size. Failure naming path where it cannot be read.
std::vector<uint8_t> FileHead(const std::string& path, uint64_t* fileBytes = nullptr);

// Whether an input that starts with head goes to format by the tool's own 8-bit PNG reader and
// writer rather than the image-file module.
bool OwnPngPath(const std::string& format, imageio::AlphaMode alpha, std::span<const uint8_t> head);

// Whether an input that starts with head goes WebP to WebP by libwebp in the tool itself.
bool OwnWebpPath(const std::string& format, imageio::AlphaMode alpha,
                 std::span<const uint8_t> head);

// The most a frame of `in` holds between reading it and writing it as format. bytes: its contents
// when they are held apart (a still, standard input), which also means it cannot stream; a file
// of streamFrom pixels or more streams through in bands where its kind allows. 0 bytes for a file
// larger than maxPixels, which is refused when read, and for what is not a regular file (a FIFO,
// whose bytes are the render's). Throws Failure as the readers do.
imageio::FrameMemory MemoryOfFrame(const std::string& in, const std::vector<uint8_t>* bytes,
                                   const std::string& format, imageio::AlphaMode alpha,
                                   uint64_t maxPixels, uint64_t streamFrom);

// How many of `wanted` frames of `frame` each fit the memory available, all of them when
// jobsGiven (an explicit --jobs), with a notice unless quiet when fewer. Failure naming `name`
// when even one cannot fit.
unsigned FramesInFlight(const imageio::FrameMemory& frame, const std::string& name, unsigned wanted,
                        bool jobsGiven, bool quiet);

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_FRAME_MEMORY_H
