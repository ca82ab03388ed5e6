// Frame sequences as people spell them: frame lists, frame-number patterns in paths, shards of a
// frame list.
#ifndef SPALLOW_PIPELINE_FRAMES_H
#define SPALLOW_PIPELINE_FRAMES_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spallow::pipeline {

// No list may name more frames than this; a typo such as 1-1000000000 is refused, not rendered.
inline constexpr size_t kMaxFrames = 1000000;

// "--frames" text: "7", "1-100", "1-100x2" (every second frame), lists "1,5,10-20". Frames keep
// the order given; a frame listed twice, a range that runs backwards or a negative frame is a
// usage error.
std::vector<int64_t> ParseFrameList(std::string_view text);

// The frames as "--frames" text that ParseFrameList reads back to the same list: runs with one
// step as ranges ("1-9x2"), the others one by one.
std::string FrameListText(std::span<const int64_t> frames);

// The frame-number pattern of a path: "%d" or "%0Nd" as in ffmpeg, or a run of "#" or of "@"
// with one digit each ("####" is four digits). In a path with a pattern "%%" stands for "%".
// Numbers are zero-padded to the full width, however wide; a width past the longest file name
// Linux takes is a usage error (render checks each output's name against its folder's limit).
inline constexpr int kMaxDigits = 255;

struct FramePattern {
  bool present = false;
  std::string head, tail;  // the path around the number, "%%" already resolved
  int digits = 1;          // zero-padded to at least this many
  std::string form;        // as written, for messages

  std::string Path(int64_t frame) const;
};

// argument names the path in messages ("IN", "OUT"). More than one pattern is a usage error.
FramePattern FindPattern(std::string_view path, std::string_view argument);

// "--shard I/N": this machine renders the positions p of the frame list with p mod N = I.
struct Shard {
  int64_t index = 0;
  int64_t count = 1;
  bool Takes(size_t position) const { return static_cast<int64_t>(position) % count == index; }
};
Shard ParseShard(std::string_view text);

}  // namespace spallow::pipeline

#endif  // SPALLOW_PIPELINE_FRAMES_H
