// A start on a data folder that another program is running from: it says so, has the
// running program show its page and ends without touching the folder.
#pragma once

#include <string>

#include "main/flags.h"

namespace th::main {

// The text a refused start prints: the folder, and the running program's process and
// address (never its token) when its record names them; "" for `port` 0 when not.
std::string AlreadyRunningText(const std::string& root, int pid, int port);

// Prints AlreadyRunningText for data root `root` (whose lock another process holds).
// With a display, unless the command line asked for -nogui, asks the running program to
// open its page when its record says it can (else says that it cannot, and where the
// page is found) (SIGUSR1: only the token's holder can open the page logged in, and the
// token is never stored). Returns the exit code 1.
int RefuseSecondStart(const std::string& root, const Flags& flags);

// What the running program does on that request: opens its start URL in the browser
// when it has a display (the window's tray stays as it is).
void ShowPageOnRequest(const std::string& url);

}  // namespace th::main
