// Where the program of a command line is found, the way the system's own program start
// looks it up. Any thread.
#pragma once

#include <optional>
#include <string>

namespace th::platform {

// The program's path: as given when it holds a "/", else the first executable regular
// file of that name in this process's PATH ("/usr/bin:/bin" when PATH is unset);
// nullopt when there is none.
std::optional<std::string> ResolveProgram(const std::string& program);

}  // namespace th::platform
