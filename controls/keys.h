// Values keyed over frames, as the command line and the bindings take them.
#ifndef SPALLOW_CONTROLS_KEYS_H
#define SPALLOW_CONTROLS_KEYS_H

#include <cstdint>
#include <string_view>
#include <vector>

namespace spallow::controls {

// A value keyed over frames: "0@1,360@101" is 0 at frame 1 and 360 at frame 101.
struct Key {
  int64_t frame = 0;
  double value = 0;
};

inline bool IsKeyed(std::string_view text) {
  return text.find('@') != std::string_view::npos;
}

// At least two keys with distinct frames; returned in frame order. Values are numbers; the caller
// checks their range.
std::vector<Key> ParseKeys(std::string_view text, std::string_view option);

// Linear between neighbouring keys; frames outside hold the nearest key. Exact at every key.
double Interpolate(const std::vector<Key>& keys, int64_t frame);

}  // namespace spallow::controls

#endif  // SPALLOW_CONTROLS_KEYS_H
