// Numbers and names as people type them: the whole text or nothing.
#ifndef SPALLOW_BASE_TEXT_H
#define SPALLOW_BASE_TEXT_H

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace spallow {

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number too small for a double is the nearest one, 0 or a subnormal, as a compiler reads it;
// one too large is none.
inline std::optional<double> ParseDouble(std::string_view text) {
  const std::optional<double> value = ParseNumber<double>(text);
  if (value || text.empty()) return value;
  const std::string whole(text);
  char* end = nullptr;
  const double nearest = std::strtod(whole.c_str(), &end);
  const bool parsed = end == whole.c_str() + whole.size() && !std::isspace(whole.front());
  if (!parsed || !(std::fabs(nearest) < std::numeric_limits<double>::min())) return std::nullopt;
  return nearest;
}

inline std::optional<int64_t> ParseInt(std::string_view text) {
  return ParseNumber<int64_t>(text);
}

inline std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// x rounded to the nearest integer, halves away from zero, if that fits 32 bits.
inline std::optional<int32_t> RoundToInt32(double x) {
  const double rounded = std::round(x);
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return std::nullopt;
  return static_cast<int32_t>(rounded);
}

// x in 16.16 fixed point: x × 65536 rounded to the nearest integer, halves away from zero.
inline std::optional<int32_t> ToFixed(double x) {
  return RoundToInt32(x * 65536.0);
}

}  // namespace spallow

#endif  // SPALLOW_BASE_TEXT_H
