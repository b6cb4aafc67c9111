// Exchange: one HTTP request and its reply as the route handlers see them.
//
// It wraps the Front's request and response for the length of one handler call:
// the path values the router found, the query, the headers, the peer, a body reader that
// reads nothing until a handler asks (so the access check of an operation runs before
// any byte of the body is read), and a stop token that is requested when the client
// goes away. Made and owned by the server's dispatcher on the request's own thread;
// never shared with another thread except through stop().
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"
#include "web/http.h"

namespace th::web {

// JSON request bodies larger than this are refused with 413.
inline constexpr size_t kMaxJSONBody = 1 << 20;

class Exchange {
 public:
  Exchange(const Request& req, Response& res,
           std::map<std::string, std::string, std::less<>> values);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& req;
  Response& res;

  // The percent-decoded path value of that name; "" when the route has none.
  std::string PathValue(std::string_view name) const;
  // The first query value of that name, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The first header value of that name; "" when absent.
  std::string Header(std::string_view name) const;
  // The peer's IP address (no port, no brackets).
  const std::string& RemoteIP() const;
  std::string Method() const;
  // The URL path, still percent-encoded.
  std::string_view RawPath() const;
  // Whether every path value and every query name and value, decoded, is valid UTF-8.
  // The dispatcher refuses other requests before any handler sees them.
  bool TextIsUTF8() const;

  // The whole request body, read at the first call (later calls return the same
  // text). A body over `limit` bytes fails with 413 "请求太大"; a broken connection
  // fails with 400.
  Result<std::string> ReadBody(size_t limit = kMaxJSONBody);
  // What has arrived of the body, at most `n` bytes (waiting for some when none has);
  // 0 at its end. For a handler that bounds what it holds while the body arrives; the
  // OnBodyRead function runs when the end is reached.
  Result<size_t> ReadBodySome(char* dst, size_t n);
  // Runs `fn` once the whole body has been read (a handler that reads it itself can
  // start watching for a hang-up only then).
  void OnBodyRead(std::function<void()> fn) { on_body_read_ = std::move(fn); }
  // Whether a body was announced and not (completely) read.
  bool BodyLeftUnread() const;

  // Requested when the client goes away while an operation runs for it.
  std::stop_token stop() const { return stop_.get_token(); }
  std::stop_source& stop_source() { return stop_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::stop_source stop_;
  std::optional<Result<std::string>> body_;
  std::function<void()> on_body_read_;
};

}  // namespace th::web
