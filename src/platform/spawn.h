// SpawnWithNullInput: starts a helper program (an opener, a dialog, a message box) the
// simple way, for the desktop calls that need no process group or job tie-in.
//
// The child reads /dev/null; its standard output and error go to the given descriptors,
// or stay the program's. The caller waits for it (waitpid). Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace th::platform {

// Starts argv[0] (looked up in PATH). Fails with "无法启动 <program>：<reason>".
Result<pid_t> SpawnWithNullInput(const std::vector<std::string>& argv, int out_fd = -1,
                                 int err_fd = -1);

}  // namespace th::platform
