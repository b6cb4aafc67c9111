// A small HTTP/1.1 client for the program's own endpoint on 127.0.0.1: what the stdio
// bridge forwards with. It speaks plain HTTP to this computer only, so it needs neither
// TLS, proxies, redirects nor name lookups, and the bridge's first answer does not wait
// for libcurl and the thirty libraries under it to load.
//
// Stream() sends one request and hands the answer's body to the sink as it arrives
// (Content-Length, chunked, or up to the end of the connection; Boost.Beast frames it).
// A call ends early when its stop token is triggered (ErrCanceled), when the connection
// takes longer than `connect_timeout`, or when the answer's headers take longer than
// `header_timeout` after the request was sent; the request's own `timeout` and
// `idle_timeout` hold as for dl::Client. Up to `max_idle` kept-alive connections are
// reused; a request that finds a reused connection closed by the program before any
// answer byte is sent again once on a new connection. Errors read
// `Post "<url>": <cause>`. Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "dl/client.h"
#include "util/result.h"

namespace th::mcp::bridge {

struct LoopbackOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(300)};
  size_t max_idle = 4;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(LoopbackOptions options = {});
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // `request.url` must be "http://127.0.0.1:<port>/<path>"; any other address fails
  // without a connection. The returned response carries status and headers only.
  Result<dl::HttpResponse> Stream(const dl::HttpRequest& request, const dl::BodySink& sink);

 private:
  struct Idle;
  LoopbackOptions options_;
  std::unique_ptr<Idle> idle_;
};

}  // namespace th::mcp::bridge
