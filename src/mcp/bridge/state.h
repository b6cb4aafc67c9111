// The running state of one bridge, shared by the reading loop and the forwarding
// threads (internal to the bridge).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/bridge/bridge.h"
#include "mcp/bridge/loopback.h"
#include "mcp/bridge/wire.h"

namespace th::mcp::bridge {

// The bridge's own error codes and messages.
inline constexpr int kParseError = -32700;
inline constexpr int kNotRunning = -31000;
inline constexpr int kNoToken = -31002;
inline constexpr int kForwardFailed = -32603;
const std::string& NotRunningText();
const std::string& NoTokenText();

struct State {
  BridgeOptions o;
  // 3 s to connect, 300 s for the answer's headers, at most 4 idle connections, no
  // overall limit.
  LoopbackClient http;

  std::mutex outMu;  // one whole line at a time on Out
  std::mutex mu;     // the fields below
  std::string session;
  std::string protocol;
  std::string client;
  std::map<std::string, std::shared_ptr<std::stop_source>> inflight;
  std::string lastErr;

  std::stop_source all;  // cancels every message (the end of the drain, or of `ctx`)
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int tasks = 0;

  // One JSON text as one line on Out.
  void write(std::string_view json);
  // A diagnostic, unless it repeats the previous one.
  void note(std::string_view text);
  // Raw text on the error output.
  void diag(std::string_view text);
  // The diagnostic "message（detail）", and for a request (`id` not empty) that was not
  // cancelled the error reply with `code` and `message`.
  void fail(const std::stop_token& cancelled, std::string_view id, int code,
            std::string_view message, std::string_view detail);
  // Forwards one message (forward.cpp); `id` is "" for messages that expect no reply.
  void forward(std::stop_token cancelled, const Message& m, const std::string& line,
               const std::string& id);

 private:
  Result<Runtime> readRuntime();
};

// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..}}; no id member when `id`
// is empty.
std::string errorReply(std::string_view id, int code, std::string_view message);

}  // namespace th::mcp::bridge
