// FakeAI: a scripted local AI provider for tests and acceptance runs.
//
// It listens on 127.0.0.1 and answers each path from a script of successive replies
// (the last one repeats): a status with headers (Retry-After...), a whole body, or a
// server-sent event stream whose pieces can come with delays, stall, or end with the
// connection cut mid-stream. Every request is recorded with its headers and body.
// Give the client under test `fake.base()` (or base() + "/v1") as its base URL; the
// client builds its real paths, headers and bodies unchanged.
//
//   FakeAI fake;
//   fake.Script("/chat/completions", {AIReply{.status = 503}, AIReply{.steps = {
//       AIStep{.raw = SSE(R"({"choices":[{"delta":{"content":"hi"}}]})")},
//       AIStep{.raw = SSE("[DONE]")}}}});
//
// Scenario files (tests/fixtures/fakeai/*.json) hold the same scripts as JSON:
//   {"routes": {"/v1/chat/completions": [
//      {"status": 200, "headers": {"Retry-After": "5"}, "head_delay_ms": 0,
//       "events": [{"event": "name", "data": {...} or "text", "delay_ms": 0,
//                   "repeat": 1}, {"raw": ": ping\n\n"}],
//       "body": "whole body" or "json": {...},
//       "close": false, "stall": false}]}}
// The destructor ends stalls and delays at once. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http.h"

namespace th::testsupport {

// "event: <name>\n" (when given) and "data: <data>\n\n".
std::string SSE(std::string_view data, std::string_view event = "");

struct AIStep {
  std::string raw;                      // bytes sent as they are
  std::chrono::milliseconds delay{0};   // silence before them
  int64_t repeat = 1;                   // send `raw` this many times
};

struct AIReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/event-stream";
  std::chrono::milliseconds head_delay{0};  // silence before the status line
  std::string body;                         // a whole body (when there are no steps)
  std::vector<AIStep> steps;                // a streamed body, piece by piece
  bool close = false;  // cut the connection after the steps instead of ending the body
  bool stall = false;  // after the steps, keep the connection open and silent
};

class FakeAI {
 public:
  // port 0: a free port chosen by the system.
  explicit FakeAI(int port = 0);
  ~FakeAI();
  FakeAI(const FakeAI&) = delete;
  FakeAI& operator=(const FakeAI&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  // Successive replies for `path` (any method); a later call replaces the script.
  void Script(const std::string& path, std::vector<AIReply> replies);
  // Loads every route of a scenario file's text; the error text on failure.
  std::string LoadScenario(std::string_view json);

  std::vector<RecordedRequest> Requests() const;
  size_t Count(std::string_view path = "") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace th::testsupport
