// Server-sent event streams: the framing and keep-alive shared by every stream route.
//
// A stream answers 200 with "Content-Type: text/event-stream; charset=utf-8",
// "Cache-Control: no-store" and "X-Accel-Buffering: no", then writes records
// ("data: <one JSON value>\n\n") and, when nothing was sent for the keep-alive interval,
// the comment ": ping\n\n". Each write reaches the client at once. The stream's body runs
// on the request's own thread after the handler returns and ends when the client goes
// away, a write fails or the server stops; it must release its subscription on every
// way out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "web/http.h"

namespace th::web {

class Exchange;

struct StreamTiming {
  std::chrono::milliseconds keep_alive{15000};
  // The longest wait between looks at the client and the server's stop flag.
  std::chrono::milliseconds poll{200};
};

// "data: " + json + "\n\n".
std::string Record(std::string_view json);

// What a stream body writes to and waits through.
class EventSink {
 public:
  EventSink(DataSink& sink, StreamTiming timing, std::shared_ptr<std::atomic<bool>> stopping,
            int fd);

  // Writes text (records or comments) to the client; false when it is gone.
  bool Write(std::string_view text);
  // Waits for the source: `wait_some(step)` waits at most `step` and returns true when
  // the source has something. Returns true when it has; false when the stream must end
  // (client gone, a keep-alive write failed, the server stops). Writes the keep-alive
  // comment when the interval has passed since the first wait or the last comment.
  bool Wait(const std::function<bool(std::chrono::milliseconds)>& wait_some);

 private:
  DataSink& sink_;
  StreamTiming timing_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  int fd_;
  bool ok_ = true;
  bool timer_started_ = false;
  std::chrono::steady_clock::time_point next_ping_;
};

// The most event streams open at once for one credential (the API token, or the session
// of the LAN login): a stream holds its connection for as long as its client stays, so
// that streams never read could otherwise fill every connection of the server. A
// browser opens at most six connections to one server.
inline constexpr int kMaxStreamsPerCredential = 64;

// The open event streams of each credential. Thread-safe.
class StreamCounts {
 public:
  // Takes a place for a stream of that credential; false when it has its most.
  bool Take(Credential c);
  void Give(Credential c);

 private:
  std::mutex mu_;
  std::map<Credential, int> open_;
};

// Turns the reply into an event stream run by `body` (see the header comment), or, when
// the request's credential has its most streams open, into the refusal 429
// "同时打开的实时连接太多了，关掉一些页面再试". Every other check that may refuse the
// request must come before this call.
// `release`, when given, runs when the reply is done whether or not the body ran (a HEAD
// request, or a refused one, never runs it).
void StartEventStream(Exchange& ex, StreamTiming timing,
                      std::shared_ptr<std::atomic<bool>> stopping,
                      std::shared_ptr<StreamCounts> counts, std::function<void(EventSink&)> body,
                      std::function<void()> release = nullptr);

}  // namespace th::web
