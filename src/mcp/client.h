// Who an MCP client says it is, the clients seen since start and the handshake sessions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/json.h"

namespace th::mcp {

// A client's name, title and version as it gave them (in `clientInfo` or the
// X-Tarnhold-Client header), cleaned.
struct Identity {
  std::string Name;
  std::string Title;
  std::string Version;
  bool known() const { return !Name.empty(); }
  // The actor the registry records for this client.
  std::string actor() const { return known() ? Name : "MCP 客户端"; }
};

// One client as this server has seen it; keyed by name and transport together.
struct Client {
  std::string name;
  std::string title;      // left out when empty
  std::string version;    // left out when empty
  std::string transport;  // "http" or "stdio"
  std::string protocol;   // of its latest request
  util::SysTime first;
  util::SysTime last;
  int calls = 0;          // tools/call requests
  uint64_t seq = 0;       // not written: higher is a more recent sighting
};
void to_json(OrderedJson& j, const Client& c);

// One `initialize` handshake, kept in memory.
struct Session {
  Identity id;
  std::string protocol;
  std::string transport;
  util::SysTime last;
};

// `text` trimmed, control and format characters turned into spaces, runs of white space
// made one space, and cut after `max` characters with "…".
std::string cleanName(std::string_view text, size_t max);

// The identity in a JSON object {name, title, version}; members that are not strings
// count as empty, and anything that is not an object gives an empty identity.
Identity parseIdentity(std::string_view raw);

// The bearer token of an Authorization header value; "" when there is none.
std::string bearer(std::string_view authorization);

}  // namespace th::mcp
