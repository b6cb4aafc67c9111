// The one run of the process: command line, data root and settings, listener, start
// URL, quit queue, the wait for the end of the run, and the start-up error path.
//
// Run is called once, on the main thread, by main(). The places where the service
// wiring (instance manager, tunnels, catalog, HTTP API, MCP, update check, shutdown)
// plugs in are marked "Wiring:" in run.cpp, in the order of the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace th::main {

struct Seams;

// Runs the process and returns its exit code: 0 after an orderly run, 2 after a bad
// command line (0 after -h); the -mcp mode returns the bridge's code.
// Start-up failures end the process through Fatal.
int Run(const std::vector<std::string>& args);
// The same run on `seams` in place of the real outside services (the test host).
int Run(const std::vector<std::string>& args, const Seams& seams);

// Ends start-up on an unrecoverable failure: the message goes to the log and to the
// start-up error box, then the process exits with code 1.
[[noreturn]] void Fatal(const std::string& message);

// The API token of this run: 32 lower-case hex digits, new at every start, never stored.
const std::string& APIToken();
// The boot id of this run: 16 lower-case hex digits; the page tells runs apart by it.
const std::string& BootID();

// "http://127.0.0.1:%d/?token=%s": always the loopback address, also when the
// listener serves all interfaces.
std::string StartURL(int port, const std::string& token);

// The quit hook: puts one quit request into the quit queue without blocking (dropped
// when one is already queued). Does nothing before the run installed the queue.
void RequestQuit();

// The running-count hook: the number of servers whose state is not "stopped", for the
// window's close logic; 0 until start-up installs it.
int RunningCountHook();
void SetRunningCountHook(std::function<int()> hook);

// The actual port and whether the listener serves all interfaces (set once at start).
int ActualPort();
bool LANActive();

}  // namespace th::main
