// The program's exit codes for the two kinds of error (base/errors.h).
#ifndef SPALLOW_TOOLS_EXIT_CODES_H
#define SPALLOW_TOOLS_EXIT_CODES_H

namespace spallow::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // something went wrong while working
inline constexpr int kExitUsage = 2;    // the command line asks for something that cannot be done

}  // namespace spallow::cli

#endif  // SPALLOW_TOOLS_EXIT_CODES_H
