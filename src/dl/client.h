// The HTTP client of the application, over libcurl.
//
// A `Client` sends one request at a time per call and may be called from many threads
// at once; it keeps a small pool of idle connections (at most 8 per client) so that
// repeated requests to the same host reuse them. Proxies come from the standard
// environment variables (http_proxy, https_proxy, no_proxy, ...). Every call can be
// cancelled through a std::stop_token; cancellation returns `ErrCanceled`.
//
// `SharedClient()` is the one process-wide plain client (webhook, mod sites, AI
// providers, downloads of trusted sources). The guarded variant for untrusted links is
// made by `GuardedClient` (guarded.h). Clients are handed around as shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::dl {

// The User-Agent of every request that the download client makes; it names the system
// the program runs on ("Tarnhold/1.0 (Minecraft server setup tool; Linux)").
std::string_view UserAgent();

// A call whose stop token was triggered returns th::ErrCanceled (test with Is()).
using th::ErrCanceled;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given; a "User-Agent" here replaces UserAgent()
  std::string body;  // sent when non-empty or when method is not GET/HEAD
  // The whole exchange (connection, headers and body); 0 = no overall limit.
  std::chrono::milliseconds timeout{0};
  // Gives up when no body byte arrives for this long, counted from the start of the
  // request and again from every chunk received; 0 = no idle limit.
  std::chrono::milliseconds idle_timeout{0};
  // Largest body that Do() accepts in memory; a longer body fails the call with
  // "响应内容超过 %d 字节上限" instead of being cut. 0 = no limit.
  int64_t max_body = 0;
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;  // empty for Stream()
  std::string url;   // the URL that answered (after redirects)
  // The response's declared Content-Length, or -1 when it declares none.
  int64_t content_length = -1;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Receives a streamed response: `on_head` once the status and headers are in (return
// false to end the call without reading the body); `on_data` for every chunk of the
// body (return an error to end the call with that error). Called on the caller's
// thread, never with a lock held.
struct BodySink {
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<Status(std::string_view chunk)> on_data;
};

struct ClientOptions {
  // PEM file of trusted certificate authorities used instead of the system's bundle
  // (tests trust their own CA); empty = the system's bundle.
  std::string ca_file;
  // Connection set-up including TLS; 0 = libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // From sending the request to the end of the response headers.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // Redirects followed by libcurl (plain clients only); more fail the call.
  int max_redirects = 10;
  // Idle connections kept for reuse.
  size_t max_idle = 8;
  // Never through a proxy, whatever the environment says (a plain client that sends a
  // secret to this computer only).
  bool direct = false;
};

class Guard;  // connection policy of guarded clients (guarded.h)

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // A client whose every connection and redirect passes `guard` (see guarded.h).
  Client(ClientOptions options, std::shared_ptr<const Guard> guard);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and collects the body in memory. Any status is a success of
  // the call; transport failures, time-outs, refusals and cancellation are errors, and
  // so is a 407 through a proxy (the proxy's refusal of its user name or password). No
  // error text holds the user or password of a URL or of the proxy setting.
  Result<HttpResponse> Do(const HttpRequest& request);

  // Sends the request and hands the body to `sink` in chunks as it arrives. The
  // returned response carries status and headers only.
  Result<HttpResponse> Stream(const HttpRequest& request, const BodySink& sink);

  const ClientOptions& options() const { return options_; }
  bool guarded() const { return guard_ != nullptr; }

 private:
  struct Pool;
  // One exchange without redirects of our own (libcurl follows them for plain clients).
  Result<HttpResponse> Perform(const HttpRequest& request, const BodySink& sink,
                               std::chrono::steady_clock::time_point deadline,
                               const std::string& proxy);

  ClientOptions options_;
  std::shared_ptr<const Guard> guard_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide plain client: no overall limit, libcurl's redirect handling,
// proxy from the environment, 15 s connection set-up, 60 s for response headers.
std::shared_ptr<Client> SharedClient();

// The text between "://" and the next "/" (host and port), without a user or password;
// the whole URL, its user and password masked, when it has no "://".
std::string ShortURL(std::string_view url);

}  // namespace th::dl
