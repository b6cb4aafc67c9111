// The reason of a failed system call as the user reads it: in Chinese for the failures a
// user meets when files are moved, written or removed (no right, a full or read-only disk,
// a file that is gone or locked), else the system's own text. Messages that the user sees
// take their reason from here; logs may keep ErrnoText's.
#pragma once

#include <string>
#include <system_error>

namespace th::util {

// For an errno value.
std::string SystemReason(int err);
// For an error of std::filesystem or another call that reports errno values; another kind
// of error keeps its own text.
std::string SystemReason(const std::error_code& ec);

}  // namespace th::util
