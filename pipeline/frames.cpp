/*
 * Turns the text of frame options and paths into checked values, and frame lists and numbers back
 * into text. A frame list is cut at its commas, each item becomes a first frame, a last frame and
 * a step, and these are expanded into one vector in the order given. FindPattern takes a path
 * apart around its number once, and Path then joins the pieces again for each frame. Text that is
 * refused ends in a UsageError, so a caller gets no partial result.
 */
#include "pipeline/frames.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>

#include "base/errors.h"
#include "base/text.h"

namespace spallow::pipeline {
namespace {

constexpr std::string_view kFramesAccepted =
    "accepted: a frame \"7\", a range \"1-100\", a range with a step \"1-100x2\", or a list of "
    "these \"1,5,10-20\"";

[[noreturn]] void BadFrames(std::string_view item, std::string_view why) {
  throw UsageError("--frames: \"" + std::string(item) + "\" " + std::string(why) + "; " +
                   std::string(kFramesAccepted));
}

int64_t FrameNumber(std::string_view text, std::string_view item) {
  const auto value = ParseInt(text);
  // Digits that give no value are reported as too large rather than as malformed:
  // 99999999999999999999 is past the int64_t maximum.
  if (!value && !text.empty() && text.find_first_not_of("+0123456789") == std::string_view::npos) {
    BadFrames(item, "is past the largest frame number, " +
                        std::to_string(std::numeric_limits<int64_t>::max()));
  }
  if (!value) BadFrames(item, "is not a frame number");
  // Only the end of a range can bring a minus sign here, as in "1--5": the item is split at its
  // first dash, so the text before it holds none.
  if (*value < 0) BadFrames(item, "is negative; frame numbers start at 0");
  return *value;
}

// Keeps empty parts, so "1,,5", a trailing comma and an empty text all reach the caller's check
// for empty items. The parts are views into text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::vector<int64_t> ParseFrameList(std::string_view text) {
  std::vector<int64_t> frames;
  std::unordered_set<int64_t> seen;
  for (const std::string_view item : Split(text, ',')) {
    if (item.empty()) BadFrames(text, "has an empty item");
    int64_t first = 0, last = 0, step = 1;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      first = last = FrameNumber(item, item);
    } else {
      const std::string_view rest = item.substr(dash + 1);
      const size_t x = rest.find('x');
      // For "1-100x2" the dash leaves "100x2" as the rest, which gives first 1, last 100 and step
      // 2, so count is 99 / 2 + 1 = 50 and the last frame made is 99.
      first = FrameNumber(item.substr(0, dash), item);
      last = FrameNumber(rest.substr(0, x), item);
      if (x != std::string_view::npos) {
        const auto parsed = ParseInt(rest.substr(x + 1));
        if (!parsed || *parsed < 1) BadFrames(item, "has a step that is not a whole number from 1");
        step = *parsed;
      }
      if (last < first) BadFrames(item, "runs backwards");
    }
    // Counted, not stepped to past the last: a step past the last frame cannot overflow.
    const int64_t count = (last - first) / step + 1;
    // The room left shrinks with each item, so the limit holds for the whole list and not for each
    // range. The test comes before the loop, so an item over the limit appends nothing.
    if (count > static_cast<int64_t>(kMaxFrames - frames.size()))
      BadFrames(item, "makes more than " + std::to_string(kMaxFrames) + " frames");
    for (int64_t k = 0; k < count; ++k) {
      const int64_t f = first + k * step;
      // The set spans all items, so "1-5,3" fails at its second item.
      if (!seen.insert(f).second) BadFrames(item, "lists frame " + std::to_string(f) + " again");
      frames.push_back(f);
    }
  }
  return frames;
}

// Greedy: each pass takes the longest run from frames[i] with one positive step, writes it and
// goes on after it. 1, 2, 4, 6 becomes "1-2,4,6".
std::string FrameListText(std::span<const int64_t> frames) {
  std::string text;
  for (size_t i = 0; i < frames.size();) {
    size_t last = i;  // of a run with one step up
    // A range can only run upwards, so a frame followed by a smaller or equal one is written
    // alone.
    if (i + 1 < frames.size() && frames[i + 1] > frames[i]) {
      const int64_t step = frames[i + 1] - frames[i];
      last = i + 1;
      while (last + 1 < frames.size() && frames[last + 1] > frames[last] &&
             frames[last + 1] - frames[last] == step) {
        ++last;
      }
      // 5, 8 becomes "5,8" and not "5-8x3", while 5, 6 stays "5-6". Setting last back to i leaves
      // the second frame free to start a run of its own.
      if (step != 1 && last == i + 1) last = i;  // two frames read better as a list
    }
    if (!text.empty()) text += ',';
    text += std::to_string(frames[i]);
    if (last > i) {
      text += '-' + std::to_string(frames[last]);
      if (const int64_t step = frames[i + 1] - frames[i]; step != 1) {
        text += 'x' + std::to_string(step);
      }
    }
    i = last + 1;
  }
  return text;
}

std::string FramePattern::Path(int64_t frame) const {
  const std::string number = std::to_string(frame);
  const size_t width = static_cast<size_t>(std::max(digits, 1));
  // With 4 digits frame 7 gives "0007" and frame 12345 stays whole. The comparison comes first
  // because the unsigned difference would wrap for a number longer than the width.
  return head + std::string(width > number.size() ? width - number.size() : 0, '0') + number + tail;
}

// Scans once from left to right. "a%%b_%04d.png" gives head "a%b_", digits 4 and tail ".png".
FramePattern FindPattern(std::string_view path, std::string_view argument) {
  FramePattern pattern;
  std::string literal;  // the path with "%%" resolved, up to the pattern or after it
  for (size_t i = 0; i < path.size();) {
    size_t length = 0;
    int digits = 0;
    // A run ends where the character changes, so "##@@" counts as two patterns and is refused.
    if (path[i] == '#' || path[i] == '@') {
      while (i + length < path.size() && path[i + length] == path[i]) ++length;
      digits = static_cast<int>(length);
    } else if (path[i] == '%') {
      size_t j = i + 1;
      while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
      if (j < path.size() && path[j] == 'd') {
        // A width too large to parse is too wide for any name.
        const std::string_view width = path.substr(i + 1, j - i - 1);
        const int64_t parsed = width.empty() ? 1 : ParseInt(width).value_or(kMaxDigits + 1);
        // One past the limit is enough to trip the check below, and clamping first keeps the
        // narrowing to int in range. "%0d" is raised to one digit.
        digits = static_cast<int>(std::clamp<int64_t>(parsed, 1, kMaxDigits + 1));
        length = j + 1 - i;
      } else if (j == i + 1 && j < path.size() && path[j] == '%') {
        literal += '%';
        i += 2;
        continue;
      }
    }
    // No pattern starts here, so the character is copied as it is; this includes a "%" whose
    // digits are not followed by "d".
    if (length == 0) {
      literal += path[i++];
      continue;
    }
    if (pattern.present) {
      throw UsageError(std::string(argument) + " \"" + std::string(path) +
                       "\" holds two frame-number patterns (\"" + pattern.form + "\" and \"" +
                       std::string(path.substr(i, length)) + "\"); accepted: one of \"%04d\", " +
                       "\"####\" or \"@@@@\"");
    }
    if (digits > kMaxDigits) {
      throw UsageError(std::string(argument) + " \"" + std::string(path) +
                       "\": the frame-number pattern \"" + std::string(path.substr(i, length)) +
                       "\" asks for more digits than a file name can hold; accepted: at most " +
                       std::to_string(kMaxDigits) +
                       " digits (the longest file name Linux takes), fewer where the rest of the "
                       "name needs room");
    }
    pattern.present = true;
    pattern.form = std::string(path.substr(i, length));
    pattern.digits = digits;
    pattern.head = literal;
    // From here on literal collects the tail.
    literal.clear();
    i += length;
  }
  if (pattern.present) {
    pattern.tail = literal;
  } else {
    // Without a pattern the path is taken as written, so a "%%" in it stays two characters.
    pattern.head = std::string(path);
  }
  return pattern;
}

Shard ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  const auto index =
      slash == std::string_view::npos ? std::nullopt : ParseInt(text.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : ParseInt(text.substr(slash + 1));
  // A missing slash leaves both values empty and fails here too. A count of at least 1 also keeps
  // the modulo in Shard::Takes from dividing by zero.
  if (!index || !count || *count < 1 || *index < 0 || *index >= *count) {
    throw UsageError("--shard: \"" + std::string(text) +
                     "\" is not a shard; accepted: I/N with N from 1 and I from 0 to N - 1, for "
                     "example 0/4 for the first of four machines");
  }
  return Shard{*index, *count};
}

}  // namespace spallow::pipeline
