/*
 * Frames server-sent events, paces a stream body's waits with keep-alive comments and counts open
 * streams per credential. StartEventStream takes a place from StreamCounts and sets the stream
 * headers. It hands the body an EventSink built over the DataSink when the reply streams, and the
 * reply's release returns the place. EventSink remembers a failed write, so later writes and waits
 * end at once.
 */
#include "web/stream.h"

#include <algorithm>

#include "platform/peer_socket.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/http.h"

namespace th::web {

// Reserves 8 bytes for the six-byte "data: " prefix and the two newlines, so the string allocates
// once.
std::string Record(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out += "data: ";
  out += json;
  out += "\n\n";
  return out;
}

EventSink::EventSink(DataSink& sink, StreamTiming timing,
                     std::shared_ptr<std::atomic<bool>> stopping, int fd)
    : sink_(sink), timing_(timing), stopping_(std::move(stopping)), fd_(fd) {}

bool EventSink::Write(std::string_view text) {
  // After one failed write, every later write returns false without touching the sink. Empty text
  // writes nothing and reports the current state.
  if (!ok_) return false;
  if (!text.empty() && !sink_.Write(text)) ok_ = false;
  return ok_;
}

bool EventSink::Wait(const std::function<bool(std::chrono::milliseconds)>& wait_some) {
  using Clock = std::chrono::steady_clock;
  // The first ping falls due one keep-alive interval after the first wait, not after construction.
  if (!timer_started_) {
    timer_started_ = true;
    next_ping_ = Clock::now() + timing_.keep_alive;
  }
  while (ok_) {
    if (stopping_->load() || platform::PeerHungUp(fd_)) return false;
    auto now = Clock::now();
    if (now >= next_ping_) {
      if (!Write(": ping\n\n")) return false;
      next_ping_ = now + timing_.keep_alive;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping_ - now);
    // Waits at most the poll interval, and at least 1 ms even when a ping is due, so the loop
    // never spins. For example, 15000 ms left with a 200 ms poll gives 200.
    auto step = std::clamp(left, std::chrono::milliseconds(1), timing_.poll);
    if (wait_some(step)) return true;
  }
  return false;
}

bool StreamCounts::Take(Credential c) {
  std::lock_guard lock(mu_);
  int& open = open_[c];
  if (open >= kMaxStreamsPerCredential) return false;
  ++open;
  return true;
}

void StreamCounts::Give(Credential c) {
  std::lock_guard lock(mu_);
  // Erases the entry at zero, so the map holds only credentials with open streams. Give for a
  // credential with no open stream does nothing.
  if (auto it = open_.find(c); it != open_.end() && --it->second <= 0) open_.erase(it);
}

void StartEventStream(Exchange& ex, StreamTiming timing,
                      std::shared_ptr<std::atomic<bool>> stopping,
                      std::shared_ptr<StreamCounts> counts, std::function<void(EventSink&)> body,
                      std::function<void()> release) {
  const Credential credential = ex.req.credential;
  // On refusal the caller's release runs here, since no reply release is set to run it.
  if (!counts->Take(credential)) {
    if (release) release();
    return writeErr(ex.res, 429, Error("同时打开的实时连接太多了，关掉一些页面再试"));
  }
  const int fd = ex.req.fd;
  ex.res.status = 200;
  ex.res.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
  ex.res.SetHeader("Cache-Control", "no-store");
  ex.res.SetHeader("X-Accel-Buffering", "no");
  ex.res.stream = [timing, stopping, fd, body = std::move(body)](DataSink& data) {
    EventSink sink(data, timing, stopping, fd);
    body(sink);
  };
  // Gives the place back and runs release when the reply finishes, whether or not the body ran.
  ex.res.release = [counts = std::move(counts), credential, release = std::move(release)] {
    counts->Give(credential);
    if (release) release();
  };
}

}  // namespace th::web
