// FakeHttp: a scripted local HTTP(S) service for tests of anything that talks to an
// outside host (download mirrors, version lists, webhooks, AI providers, mod sites...).
//
// One FakeHttp is one outside role: it listens on 127.0.0.1 on a port the system
// chooses, answers from a script of routes, and records every request it receives.
// Give the code under test `fake.URL("/path")` or `fake.base()` wherever it takes a
// base URL. Nothing leaves the loopback interface.
//
//   th::testsupport::FakeHttp fake;                      // plain HTTP
//   fake.Serve("/a.jar", "bytes");                       // 200 with a body
//   fake.Status("/gone", 404);                           // a status code
//   fake.ShortBody("/cut", std::string(600, 'x'), 1000); // declares 1000, sends 600, closes
//   fake.Stall("/slow", 500ms);                          // headers, then silence for 500 ms
//   fake.Redirect("/old", fake.URL("/new"));             // one redirect
//   fake.RedirectChain("/hop", 9, fake.URL("/a.jar"));   // /hop/0 -> /hop/1 ... -> target
//   fake.Script("/flaky", {{.status = 500}, {.body = "ok"}});  // successive answers
//   fake.Handle("POST", "/hook", [](const RecordedRequest& r) { return Reply{...}; });
//   fake.Count("POST", "/hook");                         // how many POSTs arrived
//
// TLS: `FakeHttp fake(FakeHttp::kTLS)` serves https with a certificate for 127.0.0.1
// and "localhost" signed by a throw-away CA made at construction (nothing is checked
// in). `fake.ca_file()` is the PEM of that CA: pass it as the client's CA option.
//
// A path without a script answers 404 (and is recorded). Routes match the path
// exactly (the query string is not part of it); Handle() with method "*" matches any
// method. Scripts may be changed while the server runs. The destructor stops the
// server, ending stalls at once. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th::testsupport {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query string
  std::string target;                              // as sent on the request line (path and query)
  std::multimap<std::string, std::string> params;  // query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Serve a generated body of this many bytes (PatternBytes) instead of `body`,
  // streamed without holding it in memory. -1 = use `body`.
  int64_t pattern_length = -1;
  // Declared Content-Length when it should differ from the real length: when larger,
  // the body is sent and the connection is closed early (a cut-off download). With
  // `no_length`, a value above the body's length closes the connection before the
  // last chunk (no length is sent).
  std::optional<int64_t> declared_length;
  // Hold the connection silently for this long after `stall_after` body bytes were
  // sent (0 = before the first body byte; the headers are already out).
  std::chrono::milliseconds stall{0};
  int64_t stall_after = 0;
  // Send the body without a Content-Length (chunked).
  bool no_length = false;
};

class FakeHttp {
 public:
  enum Mode { kPlain, kTLS };

  explicit FakeHttp(Mode mode = kPlain);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https); no trailing slash.
  std::string base() const;
  // base() + path; `path` starts with "/".
  std::string URL(std::string_view path) const;
  // "127.0.0.1:<port>", what a client calls the short URL of this fake.
  std::string HostPort() const;
  // TLS mode: the PEM file of the CA that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

  // Scripts (for any method). A later call for the same path replaces the script.
  void Serve(const std::string& path, std::string body,
             std::string content_type = "application/octet-stream");
  void Status(const std::string& path, int status, std::string body = "");
  void ShortBody(const std::string& path, std::string sent, int64_t declared_length);
  void Stall(const std::string& path, std::chrono::milliseconds hold, std::string body = "x");
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  // `prefix`/0 redirects to `prefix`/1 ... `prefix`/<hops-1> redirects to `target`, so a
  // request to `prefix`/0 meets `hops` redirects. Locations are absolute URLs.
  void RedirectChain(const std::string& prefix, int hops, const std::string& target);
  // Successive answers: the n-th request gets replies[n]; the last one repeats.
  void Script(const std::string& path, std::vector<Reply> replies);
  // A computed answer; `method` "*" matches any method.
  void Handle(const std::string& method, const std::string& path,
              std::function<Reply(const RecordedRequest&)> handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Requests for `path` ("" = any) with `method` ("" = any).
  size_t Count(std::string_view method, std::string_view path = "") const;
  void ClearRequests();

  // The generated body of a pattern reply: byte i is a fixed function of i.
  static std::string PatternBytes(int64_t offset, int64_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::string ca_file_;
};

}  // namespace th::testsupport
