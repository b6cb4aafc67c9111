#include "web/stream.h"

#include <httplib.h>

#include <algorithm>

#include "platform/peer_socket.h"
#include "web/exchange.h"

namespace th::web {

std::string Record(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out += "data: ";
  out += json;
  out += "\n\n";
  return out;
}

EventSink::EventSink(httplib::DataSink& sink, StreamTiming timing,
                     std::shared_ptr<std::atomic<bool>> stopping, int fd)
    : sink_(sink), timing_(timing), stopping_(std::move(stopping)), fd_(fd) {}

bool EventSink::Write(std::string_view text) {
  if (!ok_) return false;
  if (!text.empty() && !sink_.write(text.data(), text.size())) ok_ = false;
  return ok_;
}

bool EventSink::Wait(const std::function<bool(std::chrono::milliseconds)>& wait_some) {
  using Clock = std::chrono::steady_clock;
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
    auto step = std::clamp(left, std::chrono::milliseconds(1), timing_.poll);
    if (wait_some(step)) return true;
  }
  return false;
}

void StartEventStream(Exchange& ex, StreamTiming timing,
                      std::shared_ptr<std::atomic<bool>> stopping,
                      std::function<void(EventSink&)> body, std::function<void()> release) {
  const httplib::Request& req = ex.req;
  int fd = platform::FindConnectedSocket(req.local_addr, req.local_port, req.remote_addr,
                                         req.remote_port);
  // The library would gzip a "text/event-stream; charset=utf-8" reply for a client that
  // accepts it and hold the records back in its compressor; a stream goes out as it is.
  // The request object belongs to the library's connection loop and is not const there.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  ex.res.status = 200;
  ex.res.set_header("Cache-Control", "no-store");
  ex.res.set_header("X-Accel-Buffering", "no");
  ex.res.set_chunked_content_provider(
      "text/event-stream; charset=utf-8",
      [timing, stopping, fd, body = std::move(body)](size_t, httplib::DataSink& data) {
        EventSink sink(data, timing, stopping, fd);
        body(sink);
        // The stream ended by itself (server stopping) or the client left: either way
        // the reply is over.
        if (!sink.Write("")) return false;
        data.done();
        return true;
      },
      [release = std::move(release)](bool) {
        if (release) release();
      });
}

}  // namespace th::web
