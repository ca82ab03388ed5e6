// The two ways work fails, raised by every room and told apart by the front ends: the command
// line's exit codes, the Python module's exceptions.
#ifndef SPALLOW_BASE_ERRORS_H
#define SPALLOW_BASE_ERRORS_H

#include <stdexcept>

namespace spallow {

// The message names the option, argument or keyword, says what was wrong and what would be
// accepted.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message names the file or stream and says what went wrong with it.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace spallow

#endif  // SPALLOW_BASE_ERRORS_H
