// The MCP endpoint: JSON-RPC 2.0 over single POST requests to /mcp from this computer.
//
// Serve runs the checks of the HTTP front (method, peer, Host, Origin, the switch, the
// token) before a byte of the body is read, then decodes one message or a batch and
// answers every request with one JSON body. Two generations of the protocol are served:
// "2026-07-28", stateless (every request carries `_meta` and the MCP headers), and the
// older versions with the `initialize` handshake, optional sessions and batches. Only
// tools are offered. The endpoint keeps no state of its own; any number of requests may
// be served at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::mcp {

class Service;

// The most a request body may hold.
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;
// The most bytes the replies of one batch may take together (mcp/message.h bounds its
// messages): a small request (tools/list) can ask for a large reply, so the body's own
// bound does not bound the answer.
inline constexpr size_t kMaxBatchReply = 16 * 1024 * 1024;

// A body is read whole before it may be decoded, and holds no turn while it arrives: a
// client that trickles its body keeps nobody else waiting. Bodies still arriving hold at
// most kArrivingBytes together (a body that would pass it is answered 503), so that many
// slow bodies cannot fill the memory either.
inline constexpr size_t kArrivingBytes = 8 * kMaxBody;
// Decoding a complete body takes memory several times its size: at most this many run
// at once. A request that finds no turn within kParseWait is answered 503.
inline constexpr int kMaxParses = 4;
inline constexpr std::chrono::milliseconds kParseWait{2000};

// A body must also arrive whole within this from when the endpoint asks for it, however
// its pace goes: the pace floor alone would let one client hold its share of
// kArrivingBytes for hours.
inline constexpr std::chrono::milliseconds kBodyTime{30000};

// The bytes of bodies still arriving, of every request now.
size_t ArrivingBodyBytes();

// What the endpoint needs of one HTTP request.
struct HttpIn {
  std::string method;
  std::string peer;  // the peer's IP address
  // A header's value ("" when absent); names compare without regard to case.
  std::function<std::string(std::string_view)> header;
  // Reads what has arrived of the body, at most `n` bytes, waiting for some when none
  // has; 0 at its end. An error when the client broke off or stalled.
  std::function<Result<size_t>(char* dst, size_t n)> read;
  std::stop_token stop;  // requested when the client goes away
};

struct HttpOut {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty: no body
};

HttpOut Serve(Service& svc, const HttpIn& in);

// The answer to a request that must come back later: 503, a JSON-RPC error, and
// Retry-After.
HttpOut Busy();

// The value to send in an MCP header: as it is when it is plain printable ASCII without
// blanks at either end, else "=?base64?" + base64 + "?=".
std::string EncodeHeader(std::string_view text);
// The text of a header value in either form; nothing when the encoded form is broken.
std::optional<std::string> decodeHeader(std::string_view value);

// Whether raw JSON is a usable request id: a string, or a number.
bool validID(std::string_view raw);

bool loopbackAddr(std::string_view peer);
bool loopbackHost(std::string_view host);
bool loopbackOrigin(std::string_view origin);

}  // namespace th::mcp
