// The stdio bridge of the `-mcp` mode: AI tools that start an MCP server as a child
// process speak newline-delimited JSON-RPC on its standard input and output. The bridge
// forwards each line as a POST to the /mcp endpoint of the program already running from
// the same folder (found through its runtime file), adds the token and the MCP headers,
// keeps the session and protocol version that `initialize` agreed, relays answers that
// come as JSON or as an event stream, and answers with JSON-RPC errors of its own when
// the program cannot be reached. Standard output carries only JSON lines; every
// diagnostic goes to the error output.
//
// One reading loop on the calling thread and one thread per forwarded message; answers
// are written in the order they complete, each as one whole line.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/result.h"

namespace th::mcp::bridge {

// How long in-flight messages may still run after the input ended.
inline constexpr std::chrono::seconds kDrain{10};

struct BridgeOptions {
  std::filesystem::path Dir;   // the folder holding runtime.json (<data root>/data/mcp)
  std::filesystem::path Base;  // the folder of the program; the running one must be from it
  int In = 0;                  // file descriptors of the message source and answer sink
  int Out = 1;
  int Err = -1;  // diagnostics; -1 discards them
  // Reads the MCP token; called for every message, so a reset needs no restart.
  std::function<Result<std::string>()> Token;
  // Whether process `pid` runs the program of folder `dir`; none: mcp::processAlive.
  std::function<Status(int pid, const std::filesystem::path& dir)> Alive;
  std::string Version;  // sent in X-Tarnhold-Bridge; "1" when empty
  std::chrono::milliseconds Drain = kDrain;
};

// Runs until the input ends or `ctx` is stopped, then gives messages still in flight up
// to `Drain` before cancelling them, and returns once they have ended. Problems are
// reported on the error output and as JSON-RPC errors: it returns no error.
Status Bridge(std::stop_token ctx, BridgeOptions o);

}  // namespace th::mcp::bridge
