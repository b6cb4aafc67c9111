// Request and Response: one HTTP exchange as the connection layer (Front) hands it to
// the handler.
//
// The Front parses a request's head, fills a Request and gives the handler an empty
// Response; the body is not read until the handler asks for it through the Request's
// body source (so an access check runs before any byte of the body is read). The
// handler fills the Response: a status, headers and a whole body, or a stream that the
// Front runs on the request's own thread after the handler returns. Both objects belong
// to the request's thread for the length of one exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::web {

// Case-insensitive ordering for header names.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// Where a handler reads the request body from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next piece of the body into buf (at most n bytes): 0 at its end. Fails when
  // the connection broke, the framing is bad or the client sent nothing for the body's
  // idle limit.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // Whether the request announced a body (a length above 0, or chunked).
  virtual bool Announced() const = 0;
  // Whether the whole body has been read.
  virtual bool Done() const = 0;
  // From now, the whole body must arrive within `limit`, however its pace goes; past it,
  // ReadSome fails. For a small body that anyone may send (a login), so that no client
  // can stretch it. A body already in memory ignores it.
  virtual void Within(std::chrono::milliseconds /*limit*/) {}
};

// What credential a request carries, as the guard found it. The MCP token counts only on
// the MCP endpoint's own path, from this computer.
enum class Credential { kNone, kToken, kSession, kMCPToken };

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // the part of target before '?'
  Headers headers;
  std::multimap<std::string, std::string, std::less<>> params;  // decoded query values
  std::string remote_addr;  // the peer's IP address, no brackets
  int remote_port = 0;
  // The connection's own socket: only to look whether the client is still there, and
  // only while the request is being handled.
  int fd = -1;
  BodySource* body = nullptr;
  // Set by the guard: the API token, a valid session or the MCP token. Near the cap, the
  // body and the reply of such a request never give way to newcomers (their pauses and
  // pace bound them all the same).
  Credential credential = Credential::kNone;

  // The first value of that header; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every value of that header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first query value of that name; "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// What a stream writes to. Each write goes out to the client at once.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // False once the client is gone (or the server stops); later writes do nothing.
  virtual bool Write(std::string_view text) = 0;
};

// A reply body read from an open file piece by piece as it is sent, so that a large file
// never has to fit in memory. Owns the descriptor and closes it.
struct FilePart {
  FilePart(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FilePart();
  FilePart(const FilePart&) = delete;
  FilePart& operator=(const FilePart&) = delete;
  const int fd;
  const uint64_t offset;
  const uint64_t length;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is `body`, then this text, then `body_end`: a large text that many
  // replies share goes out without a copy of its own, so that a reply its client never
  // reads costs no memory of its own. `shared_owner` keeps the text alive (none: the text
  // lives as long as the program, as the embedded files do).
  std::optional<std::string_view> shared_body;
  std::shared_ptr<const void> shared_owner;
  std::string body_end;
  // When set, the body is this part of a file instead of `body`.
  std::shared_ptr<const FilePart> file;
  // When set, the reply is a stream: the headers go out, then `stream` runs on the
  // request's thread and writes the body through the sink; the connection closes when
  // it returns. `release` runs once the reply is done, whether or not `stream` ran (a
  // HEAD request never runs it).
  std::function<void(DataSink&)> stream;
  std::function<void()> release;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  // The first value of that header; "" when absent.
  std::string Header(std::string_view name) const;
  // Sets the body (the whole of it: no shared text follows) and its Content-Type.
  void SetContent(std::string body_text, std::string_view content_type);
};

// Splits a query text ("a=1&b=%20x") into decoded pairs ('+' is a blank).
std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view query);

}  // namespace th::web
