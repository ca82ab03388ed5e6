// The two ways a command fails, and the exit codes they map to.
#ifndef SPALLOW_TOOLS_CLI_ERROR_H
#define SPALLOW_TOOLS_CLI_ERROR_H

#include <stdexcept>

namespace spallow::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // something went wrong while working
inline constexpr int kExitUsage = 2;    // the command line asks for something that cannot be done

// The message names the option or argument, says what was wrong and what would be accepted.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message names the file or stream and says what went wrong with it.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_CLI_ERROR_H
