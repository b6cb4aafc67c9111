// Console: the in-memory buffer of the last 3000 output lines of one game server or one
// tunnel client, with live subscribers.
//
// Each server instance and each tunnel owns one, shared by pointer (NewConsole) and never
// copied; it outlives restarts of its child. A line is kept exactly as given: nothing is
// trimmed, split or time-stamped. By convention the application's own lines begin with
// "[Tarnhold] " and commands sent to a server are echoed as "> " plus the command.
//
// Subscribe() hands out a copy of the buffered lines and a queue of at most 256 later
// lines, taken under one hold of the lock, so that a subscriber sees every line exactly
// once. Append() never waits: a full queue loses the line for that subscriber only.
//
// Threads: every method may be called from any thread. Queue readers run on their own
// threads; LineQueue methods never touch the console's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace th::procutil {

// A bounded queue of console lines for one subscriber. Writers never wait; readers may.
class LineQueue {
 public:
  static constexpr size_t kCapacity = 256;

  // Adds a line unless the queue is full; false when the line was dropped.
  bool TryPush(const std::string& line);
  // The oldest line, or nullopt when the queue is empty.
  std::optional<std::string> TryPop();
  // Waits for a line until `stop` is requested (then nullopt). A cancelled subscription
  // does not wake this: the reader stops on its own condition.
  std::optional<std::string> Pop(std::stop_token stop);
  // Waits for a line at most `timeout`.
  std::optional<std::string> PopFor(std::chrono::milliseconds timeout);
  // Moves every queued line to the end of `*out` without waiting; returns how many.
  size_t Drain(std::vector<std::string>* out);
  size_t Size() const;

 private:
  std::optional<std::string> PopLocked();

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
  int waiters_ = 0;
};

class Console : public std::enable_shared_from_this<Console> {
 public:
  static constexpr size_t kMaxLines = 3000;

  // What Subscribe() returns.
  struct Subscription {
    std::vector<std::string> lines;    // the buffered lines at that moment, oldest first
    std::shared_ptr<LineQueue> queue;  // every line appended from then on (while it has room)
    std::function<void()> cancel;      // stops the delivery; harmless when repeated
  };

  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Adds one line (dropping the oldest beyond 3000) and offers it to every subscriber.
  void Append(std::string line);
  // A copy of the buffered lines, oldest first.
  std::vector<std::string> Lines() const;
  // See the header comment. Every subscriber must call `cancel` when it stops reading.
  Subscription Subscribe();

 private:
  void Cancel(const std::shared_ptr<LineQueue>& queue);

  mutable std::mutex mu_;  // guards lines_ and subs_
  std::deque<std::string> lines_;
  std::unordered_set<std::shared_ptr<LineQueue>> subs_;
};

// A new empty console with no subscribers.
std::shared_ptr<Console> NewConsole();

}  // namespace th::procutil
