// std::bit_cast for standard libraries that lack it (Emscripten's libc++ among them): the
// compilers' builtin, which is what the standard one is built on.
#ifndef SPALLOW_RENDER_BIT_CAST_H
#define SPALLOW_RENDER_BIT_CAST_H

#include <type_traits>

namespace spallow {

template <class To, class From>
requires(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> &&
         std::is_trivially_copyable_v<From>) constexpr To BitCast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}

}  // namespace spallow

#endif  // SPALLOW_RENDER_BIT_CAST_H
