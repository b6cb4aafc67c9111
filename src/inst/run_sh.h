// "run.sh": the start script a person runs by hand on this platform, beside the
// "run.bat" that other tools read. Same command line as "run.bat" (launchArgs), every
// value quoted for POSIX sh, so no server name or path can become a command.
// Pure functions of the settings they are given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "inst/settings.h"
#include "util/result.h"

namespace th::inst {

// `s` as one sh word: in single quotes, each "'" written as '\''.
std::string shQuote(std::string_view s);

// The bytes of "run.sh" for the server in `dir`: the interpreter line, a comment with
// the server name (control characters as blanks), the change to the script's own
// folder, and the Java command.
Result<std::string> runShText(const Settings& s, const std::filesystem::path& dir);

// Whether script bytes are the "run.sh" runShText makes (its title comment's end and
// the change to the script's folder).
bool IsOurRunSh(std::string_view bytes);

// Writes "run.sh" (mode 0755) whole into `dir`. writeRunBat calls it after "run.bat".
Status writeRunSh(const Settings& s, const std::filesystem::path& dir);

}  // namespace th::inst
