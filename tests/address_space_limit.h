// Threads that cannot start, as under a process or address-space limit: with 8 MB of stack
// each, a few dozen threads do not fit a limit of the address space in use plus a little.
#ifndef SPALLOW_TESTS_ADDRESS_SPACE_LIMIT_H
#define SPALLOW_TESTS_ADDRESS_SPACE_LIMIT_H

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace spallow::testing {

// Sanitizers reserve terabytes of address space, so a program built with one cannot run under an
// address-space limit.
#if defined(__has_feature)
#define SPALLOW_HAS_FEATURE(x) __has_feature(x)
#else
#define SPALLOW_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    SPALLOW_HAS_FEATURE(address_sanitizer) || SPALLOW_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// For a child process: the address space this process uses now, plus `room` bytes.
inline bool LimitAddressSpace(size_t room) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace spallow::testing

#endif  // SPALLOW_TESTS_ADDRESS_SPACE_LIMIT_H
