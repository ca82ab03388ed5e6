/*
 * Reads keys from text and interpolates between them. ParseKeys either returns keys that are
 * finite, sorted and distinct in frame, or throws UsageError; Interpolate relies on that order and
 * on at least one key being there, and checks neither.
 */
#include "controls/keys.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/errors.h"
#include "base/text.h"

namespace spallow::controls {

std::vector<Key> ParseKeys(std::string_view text, std::string_view option) {
  const std::string accepted =
      "; accepted: keys VALUE@FRAME separated by commas, at least two, for example \"0@1,360@101\"";
  std::vector<Key> keys;
  // The bound is inclusive so that an empty last item is still read: "0@1," fails on the empty
  // text after the comma instead of passing unnoticed. After the last item start is size + 1,
  // which ends the loop.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    const size_t at = item.find('@');
    const auto value =
        at == std::string_view::npos ? std::nullopt : ParseDouble(item.substr(0, at));
    const auto frame = at == std::string_view::npos ? std::nullopt : ParseInt(item.substr(at + 1));
    if (!value || !std::isfinite(*value) || !frame || *frame < 0) {
      throw UsageError(std::string(option) + ": \"" + std::string(item) + "\" is not a key" +
                       accepted);
    }
    keys.push_back({*frame, *value});
  }
  if (keys.size() < 2) {
    throw UsageError(std::string(option) + ": \"" + std::string(text) + "\" has only one key" +
                     accepted);
  }
  // Keys may be typed in any order; sorting also puts equal frames side by side for the check
  // below.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.frame < b.frame; });
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].frame == keys[i - 1].frame) {
      throw UsageError(std::string(option) + ": frame " + std::to_string(keys[i].frame) +
                       " has two keys" + accepted);
    }
  }
  return keys;
}

double Interpolate(const std::vector<Key>& keys, int64_t frame) {
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  // The two returns above keep next away from both ends, so next - 1 exists. For "0@1,360@101" at
  // frame 26, t is 25/100 and the result 90.
  const auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                                     [](int64_t f, const Key& k) { return f < k.frame; });
  const Key& a = *(next - 1);
  const Key& b = *next;
  if (frame == a.frame) return a.value;
  const double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
  return a.value + (b.value - a.value) * t;
}

}  // namespace spallow::controls
