// A start on a data folder that another program is running from: it says so, points at
// the running program's page and ends without touching the folder.
#pragma once

#include <string>

#include "main/flags.h"

namespace th::main {

// The text a refused start prints: the folder, and the running program's process and
// address (never its token) when its record names them; "" for `port` 0 when not.
std::string AlreadyRunningText(const std::string& root, int pid, int port);

// Prints AlreadyRunningText for data root `root` (whose lock another process holds),
// opens the running program's page in the browser when there is a display and the
// command line did not ask for -nogui, and returns the exit code 1.
int RefuseSecondStart(const std::string& root, const Flags& flags);

}  // namespace th::main
