// SpawnWithNullInput: starts a helper program (an opener, a dialog, a message box) the
// simple way, for the desktop calls that need no process group or job tie-in.
//
// The child reads /dev/null; its standard output and error go to the given descriptors,
// or stay the program's. It gets no other descriptor of the program. The caller waits for it
// (waitpid). Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace th::platform {

// Starts argv[0] (looked up in PATH). Fails with "无法启动 <program>：<reason>".
Result<pid_t> SpawnWithNullInput(const std::vector<std::string>& argv, int out_fd = -1,
                                 int err_fd = -1);

// What an opener's wait status says: Ok for exit status 0, else "系统没能打开它（<opener>
// 退出码 N）" (a signal counts as 128 + its number).
Status OpenerOutcome(const std::string& opener, int status);

}  // namespace th::platform
