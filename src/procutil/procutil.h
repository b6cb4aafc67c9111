// How this application starts child programs: the clean environment, the hidden-window
// attributes and the process job that ends children together with the application.
//
// Every starter (game servers, frpc, the installers) builds a platform::ProcessSpec with
// `env = CleanEnv()` (plus its own entries), calls HideWindow(opts), starts the child and,
// for game servers and frpc, calls AssignToJob right after a successful start. InitJob is
// called once at start-up, before any child starts.
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace th::platform {
class Process;
struct ProcessSpec;
}  // namespace th::platform

namespace th::procutil {

// The environment variables that a child never inherits (compared upper-cased).
inline constexpr std::string_view kDroppedJavaVars[] = {
    "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JAVA_OPTS", "CLASSPATH", "JAVA_HOME", "JDK_JAVA_OPTIONS",
};

// The environment for a child process: this process's environment, in its order, less
// the entries whose name (the part before the first "="), upper-cased, is one of
// kDroppedJavaVars. Nothing is added or changed.
std::vector<std::string> CleanEnv();
// The same filter applied to a given list of "NAME=value" entries.
std::vector<std::string> CleanEnv(const std::vector<std::string>& env);

// Makes the child start without a window. Children on this platform never open a console
// window, so this changes nothing; starters call it so that every start reads the same.
void HideWindow(platform::ProcessSpec& opts);

// Creates the process job. Failures are silent and leave the application without a job:
// children then still die with the application, but their own children may not.
void InitJob();

// Puts a started child into the job. Does nothing before InitJob succeeded, for a null
// process, or for a child that has already ended; never reports anything.
void AssignToJob(platform::Process* process);

}  // namespace th::procutil
