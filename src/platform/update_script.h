// The self-update swap script: a POSIX sh script, written beside the data and started in
// a session of its own (through "setsid") so that it outlives the application. It waits
// for the application's process to end, moves the downloaded executable into the place
// of the running one (keeping the old one as "<exe>.old" until the move succeeded, and
// putting it back when the move failed), starts the executable in the data root and
// deletes itself.
//
// Every path reaches the script only through its environment ("TH_UPDATE_*"); nothing
// of them is ever spliced into the script's text or a command line. The script removes
// those variables before it runs any program, so the new application inherits none of
// them; it gets the old run's options as its arguments and the old run's API token in
// kRestartTokenVar, which it takes out of its environment at once.
//
// Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::platform {

struct UpdateScript {
  std::string script;   // where the script is written (full path)
  std::string exe;      // the running executable (full path)
  std::string new_exe;  // the downloaded executable (full path)
  std::string dir;      // the data root: the started executable's working folder
  long pid = 0;         // the process the script waits for
  // The started executable's arguments (none may hold a line feed) and the API token it
  // takes over (kRestartTokenVar); empty: none.
  std::vector<std::string> args;
  std::string token;
  // The folder of the system programs the script runs (mv, sleep, grep, ...).
  std::string sys = "/bin";
  int max_waits = 120;      // looks at the process before moving anyway
  int max_tries = 60;       // attempts of the move
  std::string pause = "1";  // seconds between two looks or two attempts (sleep's syntax)
};

// The variable through which the started executable gets the token of the run it
// replaces, so that a page open on the old run goes on working.
inline constexpr std::string_view kRestartTokenVar = "TH_RESTART_TOKEN";

// The script's text (LF line ends).
std::string_view UpdateScriptText();

// The variables the script reads, as "NAME=value": "TH_UPDATE_PID", "TH_UPDATE_EXE",
// "TH_UPDATE_NEW", "TH_UPDATE_DIR", "TH_UPDATE_BAT" (the script itself),
// "TH_UPDATE_SYS", "TH_UPDATE_MAXWAITS", "TH_UPDATE_MAXTRIES", "TH_UPDATE_PAUSE",
// "TH_UPDATE_ARGS" (the arguments, one per line) and "TH_UPDATE_TOKEN".
std::vector<std::string> UpdateScriptEnv(const UpdateScript& s);

// Writes the script to `s.script` (mode 0644, replacing a file there, read-only or not)
// and starts it detached with this process's environment (without any inherited
// "TH_UPDATE_" entry) plus UpdateScriptEnv. Does not wait for the script. Returns the
// write's or the start's error; then nothing has been replaced.
Status StartUpdateScript(const UpdateScript& s);

}  // namespace th::platform
