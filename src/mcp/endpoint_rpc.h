// The JSON-RPC layer of the MCP endpoint, below the HTTP front: messages, batches, the
// two protocol generations and the replies. Used by endpoint_front.cpp only (and tests).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/message.h"
#include "util/json.h"

namespace th::mcp {

class Service;

// Content-Type and Cache-Control of every reply with a body.
std::vector<std::pair<std::string, std::string>> JSONHeaders();

// What the HTTP front hands down with a body.
struct Inbound {
  std::stop_token stop;
  bool bridged = false;  // relayed by the stdio bridge
  std::string session;   // Mcp-Session-Id
  std::string client;    // the client's name from X-Tarnhold-Client, cleaned
  std::function<std::string(std::string_view)> header;
  std::string transport() const { return bridged ? "stdio" : "http"; }
};

struct Handled {
  std::optional<std::string> body;  // none: 202 without a body
  int status = 200;
  std::string session;  // a session made while handling, for the reply header
};

// Answers a body that ReadBody decoded.
Handled Handle(Service& svc, const Body& read, const Inbound& in);

// The instruction text given at `initialize` and `server/discover`.
const std::string& Instructions();

}  // namespace th::mcp
