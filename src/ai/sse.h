// The event-stream reader and the idle watchdog that both provider protocols share.
//
// `sseReader` cuts a streamed response body into server-sent events (an event name and
// its data). The body arrives in pieces of any size (Feed); complete events are handed
// on at once. `watchdog` is a one-shot timer that cancels the request when it runs
// out; `kickReader` restarts it whenever body bytes arrive, so that the timer counts
// silence, not total time.
//
// An sseReader belongs to one request and one thread. A watchdog's kick/stop/Fired
// may be called from any thread; its cancel function runs on the timer's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ai/records.h"
#include "util/result.h"

namespace th::ai {

// "SSE 单行过长".
extern const Error errLineTooLong;
// "SSE 单个事件过长": the data lines of one event together exceed the line limit.
extern const Error errEventTooLong;

struct sseEvent {
  std::string_view name;  // empty when no "event" line came
  std::string_view data;  // the data lines joined by a line feed
};

class sseReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  // The longest accepted line, its line ending included.
  static constexpr size_t kMaxLine = 16 * 1024 * 1024;

  using EventFn = std::function<Status(const sseEvent&)>;

  explicit sseReader(size_t max_line = kMaxLine);

  // Takes the next piece of the body. Every event completed by it goes to `on_event`,
  // in order; an error (errLineTooLong, errEventTooLong, or one from `on_event`) stops
  // the reading and is returned. After an error the reader must not be fed again.
  Status Feed(std::string_view bytes, const EventFn& on_event);
  // The end of the body: an unterminated last line counts, and a final event with
  // content is delivered.
  Status Finish(const EventFn& on_event);

 private:
  Status line(std::string_view l, const EventFn& on_event);
  Status dispatch(const EventFn& on_event);

  size_t max_line_;
  std::string partial_;  // the start of a line whose end has not arrived
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  bool content_ = false;
};

// A one-shot timer that calls `cancel` once when `d` passes without a kick.
class watchdog {
 public:
  watchdog(Duration d, std::function<void()> cancel);
  ~watchdog();
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

  // Restarts the timer with its full length.
  void kick();
  // Stops the timer; it will not fire afterwards.
  void stop();
  // Whether the timer ran out.
  bool Fired() const;
  // ThreadStartError() when the timer's thread could not be started: then it never
  // fires, and the request it should guard must not be made.
  const Status& started() const { return started_; }

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token st);

  const Duration d_;
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point deadline_;
  bool fired_ = false;
  Status started_;
  std::jthread t_;  // last: started after the state above
};

// Wraps a body consumer so that every non-empty piece restarts the watchdog first.
struct kickReader {
  watchdog* w;
  std::function<Status(std::string_view)> r;

  Status operator()(std::string_view chunk) const {
    if (!chunk.empty()) w->kick();
    return r(chunk);
  }
};

}  // namespace th::ai
