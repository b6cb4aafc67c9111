// Console: the in-memory buffer of the last output lines of one game server or one tunnel
// client, with live subscribers.
//
// Each server instance and each tunnel owns one, shared by pointer (NewConsole) and never
// copied; it outlives restarts of its child. A line is kept exactly as given: nothing is
// trimmed, split or time-stamped. By convention the application's own lines begin with
// "[Tarnhold] " and commands sent to a server are echoed as "> " plus the command.
//
// The buffer keeps at most 3000 lines and at most 4 MiB of text; the oldest lines go
// first (the newest line always stays). Lines appended together (AppendBlock, AppendBatch)
// are stored once, as one text, and shared, read-only, by the buffer and every subscriber, so a batch costs one
// lock, one copy and one wake-up of each waiting reader however many lines it holds.
//
// Subscribe() hands out the buffered lines and a queue of the later ones, taken under one
// hold of the lock, so that a subscriber sees every line exactly once. Append never waits:
// a queue holds at most 16 MiB of lines (each line counted with kLineCost more); beyond
// that a reader that falls behind misses lines, and its next read gives, in their place,
// the one line "[Tarnhold] 控制台输出太快，这里跳过了 N 行" with the number it missed.
//
// Threads: every method may be called from any thread. Queue readers run on their own
// threads; LineQueue methods never touch the console's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace th::procutil {

// The lines of one appended batch as one text with the end of each line: a batch of
// thousands of lines is a few allocations, not one per line.
class LineBlock {
 public:
  void Reserve(size_t bytes, size_t lines) {
    text_.reserve(bytes);
    ends_.reserve(lines);
  }
  void Add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  // Empties the block and keeps its storage.
  void Clear() {
    text_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t bytes() const { return text_.size(); }
  size_t capacity() const { return text_.capacity(); }
  // The memory the block holds, text and line ends.
  size_t storage() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// An empty block with room for `bytes` of text, for a batch to be appended. A large one
// takes the storage of a batch that nobody has read for a while (see block_pool.cpp).
LineBlock NewBlock(size_t bytes);

// Consecutive lines of one appended batch, shared and never changed.
class Chunk {
 public:
  class Iterator {
   public:
    Iterator(const LineBlock* block, size_t at) : block_(block), at_(at) {}
    std::string_view operator*() const { return (*block_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const LineBlock* block_;
    size_t at_;
  };

  Chunk(std::shared_ptr<const LineBlock> block, size_t begin, size_t end)
      : block_(std::move(block)), begin_(begin), end_(end) {}
  Iterator begin() const { return Iterator(block_.get(), begin_); }
  Iterator end() const { return Iterator(block_.get(), end_); }
  std::string_view front() const { return (*block_)[begin_]; }
  size_t size() const { return end_ - begin_; }
  // Drops the first line (the caller knows there is one).
  void DropFront() { ++begin_; }

 private:
  std::shared_ptr<const LineBlock> block_;
  size_t begin_;
  size_t end_;
};

// Lines handed out as chunks, oldest first.
using Chunks = std::vector<Chunk>;

// The lines of `chunks` as one list (a copy).
std::vector<std::string> Flatten(const Chunks& chunks);
// The number of lines in `chunks`.
size_t LineCount(const Chunks& chunks);
// The line that stands in a subscriber's queue for `missed` lines it did not get.
std::string GapLine(uint64_t missed);

// The queue of one subscriber. Writers never wait; readers may.
class LineQueue {
 public:
  // The bound of queued text; each line counts kLineCost bytes more than its length. It
  // covers a flood of output for some ten milliseconds, the time a viewer's thread may
  // wait for a processor, so that a viewer that keeps up misses nothing.
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  static constexpr size_t kLineCost = 32;

  // A waiting reader is woken for lines that more lines will follow at once only when
  // this much is queued: each wake-up costs the writer a system call, and under a flood
  // it would come for every batch.
  static constexpr size_t kWakeBytes = size_t{512} << 10;

  // Offers the lines [begin, end) of `block` (whose text is `bytes` long in all). Those
  // that do not fit are counted as missed. Returns true when a reader waits and must be
  // woken (Wake) once the caller is done offering; with `more_follows`, only once
  // kWakeBytes are queued.
  bool Offer(const std::shared_ptr<const LineBlock>& block, size_t begin, size_t end, size_t bytes,
             bool more_follows = false);
  void Wake();

  // Moves every queued line (and the gap line of missed ones) to the end of `*out`
  // without waiting; false when there was none.
  bool Take(Chunks* out);
  // Take, waiting at most `timeout` for a line.
  bool TakeFor(std::chrono::milliseconds timeout, Chunks* out);

  // One line at a time, for readers that look for one answer:
  // the oldest line, or nullopt when the queue is empty.
  std::optional<std::string> TryPop();
  // Waits for a line until `stop` is requested (then nullopt). A cancelled subscription
  // does not wake this: the reader stops on its own condition.
  std::optional<std::string> Pop(std::stop_token stop);
  // Waits for a line at most `timeout`.
  std::optional<std::string> PopFor(std::chrono::milliseconds timeout);
  // Copies every queued line to the end of `*out` and empties the queue; returns how many.
  size_t Drain(std::vector<std::string>* out);
  // Queued lines, the pending gap line included.
  size_t Size() const;

 private:
  bool HasLinesLocked() const { return !chunks_.empty() || missed_ > 0; }
  void PushGapLocked();
  std::optional<std::string> PopLocked();

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::deque<Chunk> chunks_;
  size_t lines_ = 0;
  size_t bytes_ = 0;     // counted as kMaxBytes says
  uint64_t missed_ = 0;  // lines missed after the last queued one
  int waiters_ = 0;
};

class Console : public std::enable_shared_from_this<Console> {
 public:
  static constexpr size_t kMaxLines = 3000;
  static constexpr size_t kMaxBytes = size_t{4} << 20;  // text of the buffered lines

  // What Subscribe() returns.
  struct Subscription {
    Chunks backlog;                    // the buffered lines at that moment, oldest first
    std::shared_ptr<LineQueue> queue;  // every line appended from then on
    std::function<void()> cancel;      // stops the delivery; harmless when repeated
  };

  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Adds one line and offers it to every subscriber.
  void Append(std::string line);
  // Adds the lines in order, as Append one by one would, under one hold of the lock.
  // Returns them as they are now stored, for the caller to go on reading.
  Chunk AppendBatch(const std::vector<std::string>& lines);
  // With `more_follows` the caller expects another append right after this one (more
  // output is likely waiting to be read): waiting readers may then be woken only by it,
  // or by WakeReaders when none came.
  Chunk AppendBlock(LineBlock lines, bool more_follows = false);
  // Wakes every waiting reader, for lines appended with `more_follows` when no more came.
  void WakeReaders();
  // A copy of the buffered lines, oldest first.
  std::vector<std::string> Lines() const;
  // See the header comment. Every subscriber must call `cancel` when it stops reading.
  Subscription Subscribe();

 private:
  void Cancel(const std::shared_ptr<LineQueue>& queue);

  mutable std::mutex mu_;  // guards the fields below
  std::deque<Chunk> chunks_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  std::unordered_set<std::shared_ptr<LineQueue>> subs_;
};

// A new empty console with no subscribers.
std::shared_ptr<Console> NewConsole();

}  // namespace th::procutil
