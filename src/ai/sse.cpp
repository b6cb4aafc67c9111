/*
 * Implements the event-stream splitter and the idle watchdog. Feed cuts incoming bytes at line
 * feeds and keeps an unfinished line in partial_. It passes each complete line to line(), which
 * gathers "data" and "event" fields until a blank line makes dispatch hand the event on and reset
 * the state. Finish flushes the last line and any pending event. The watchdog's jthread sleeps
 * until the deadline and then calls cancel once. kick moves the deadline under the mutex, and
 * stop, which the destructor also calls, requests a stop and joins the thread.
 */
#include "ai/sse.h"

#include "util/thread_start.h"

namespace th::ai {

const Error errLineTooLong = Error::Fixed("SSE 单行过长");
const Error errEventTooLong = Error::Fixed("SSE 单个事件过长");

sseReader::sseReader(size_t max_line) : max_line_(max_line) {}

Status sseReader::Feed(std::string_view bytes, const EventFn& on_event) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // The limit covers the whole line, including bytes held over from earlier pieces.
      if (partial_.size() + bytes.size() > max_line_) return errLineTooLong;
      // Memory is reserved only while partial_ has never held any.
      if (partial_.capacity() == 0) partial_.reserve(kBufferSize);
      partial_.append(bytes);
      return Ok();
    }
    // The +1 counts the line feed, so a line of exactly max_line_ bytes including its LF is still
    // accepted.
    if (partial_.size() + lf + 1 > max_line_) return errLineTooLong;
    Status st;
    // When nothing is carried over, the line is read straight from the input without a copy.
    if (partial_.empty()) {
      st = line(bytes.substr(0, lf), on_event);
    } else {
      partial_.append(bytes.substr(0, lf));
      st = line(partial_, on_event);
      partial_.clear();
    }
    if (!st) return st;
    bytes.remove_prefix(lf + 1);
  }
  return Ok();
}

Status sseReader::Finish(const EventFn& on_event) {
  if (!partial_.empty()) {
    std::string last;
    // partial_ is swapped out so it is empty afterwards, whatever line returns.
    last.swap(partial_);
    if (Status st = line(last, on_event); !st) return st;
  }
  if (content_) return dispatch(on_event);
  return Ok();
}

Status sseReader::line(std::string_view l, const EventFn& on_event) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  // A blank line delivers an event only if a data or event field came, so repeated blank lines
  // deliver nothing.
  if (l.empty()) return content_ ? dispatch(on_event) : Ok();
  if (l[0] == ':') return Ok();  // a comment
  std::string_view field = l, value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one leading space is dropped, so "data:  x" gives " x".
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The limit applies to the joined data of one event, +1 for the joining LF, e.g. data lines
    // "a" and "b" become "a\nb".
    if (data_.size() + value.size() + 1 > max_line_) return errEventTooLong;
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    content_ = true;
  } else if (field == "event") {
    // A later event line replaces an earlier one.
    name_.assign(value);
    content_ = true;
  }
  return Ok();
}

Status sseReader::dispatch(const EventFn& on_event) {
  // The event views point into name_ and data_, so they are valid only during the call; both are
  // cleared right after it.
  Status st = on_event(sseEvent{.name = name_, .data = data_});
  name_.clear();
  data_.clear();
  has_data_ = false;
  content_ = false;
  return st;
}

watchdog::watchdog(Duration d, std::function<void()> cancel)
    : d_(d), cancel_(std::move(cancel)), deadline_(Clock::now() + d) {
  // The lambda captures this. t_ is declared last, so every field is set before the thread can
  // read it.
  th::Result<std::jthread> t = util::StartJThread([this](std::stop_token st) { run(st); });
  if (!t) {
    // On failure t_ stays empty, so stop and the destructor do nothing and the timer never fires.
    started_ = t.error();
    return;
  }
  t_ = std::move(*t);
}

watchdog::~watchdog() { stop(); }

void watchdog::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (Clock::now() >= deadline_) {
      fired_ = true;
      // The mutex is released before cancel_ runs, so cancel_ may call kick or Fired without
      // blocking on mu_.
      lock.unlock();
      cancel_();
      return;
    }
    // Kicks only move the deadline later, so they need not wake the thread: it
    // sleeps to the deadline it saw and looks again.
    cv_.wait_until(lock, st, deadline_, [] { return false; });
  }
}

void watchdog::kick() {
  std::lock_guard lock(mu_);
  deadline_ = Clock::now() + d_;
}

void watchdog::stop() {
  if (!t_.joinable()) return;
  // The stop request also wakes wait_until through its stop token, so join does not wait for the
  // deadline.
  t_.request_stop();
  t_.join();
}

bool watchdog::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace th::ai
