/*
 * Keeps a console's recent lines and feeds subscriber queues; each batch is stored once in a
 * shared LineBlock and passed around as Chunk ranges over it. AppendBlock offers a batch to every
 * queue under the console's lock, buffers it, trims the oldest lines, then wakes readers after
 * unlocking. A queue that cannot fit a batch copies what fits and counts the rest as missed,
 * reported later as one gap line.
 */
#include "procutil/console.h"

#include <fmt/format.h>

#include "procutil/block_pool.h"

namespace th::procutil {

namespace {

// Gap lines sit on a plain shared block, so their storage never goes back to the pool.
Chunk OneLine(std::string_view line) {
  auto block = std::make_shared<LineBlock>();
  block->Add(line);
  return Chunk(std::move(block), 0, 1);
}

}  // namespace

std::vector<std::string> Flatten(const Chunks& chunks) {
  std::vector<std::string> out;
  out.reserve(LineCount(chunks));
  for (const Chunk& c : chunks) {
    for (std::string_view line : c) out.emplace_back(line);
  }
  return out;
}

size_t LineCount(const Chunks& chunks) {
  size_t n = 0;
  for (const Chunk& c : chunks) n += c.size();
  return n;
}

std::string GapLine(uint64_t missed) {
  return fmt::format("[Tarnhold] 控制台输出太快，这里跳过了 {} 行", missed);
}

// ---- LineQueue ----

void LineQueue::PushGapLocked() {
  // Queued ahead of any later lines, the gap stands where the skipped lines fell; it is costed
  // like any other line.
  chunks_.push_back(OneLine(GapLine(missed_)));
  ++lines_;
  bytes_ += chunks_.back().front().size() + kLineCost;
  missed_ = 0;
}

bool LineQueue::Offer(const std::shared_ptr<const LineBlock>& block, size_t begin, size_t end,
                      size_t bytes, bool more_follows) {
  std::lock_guard lock(mu_);
  const size_t n = end - begin;
  if (n == 0) return false;
  // Example: three 100-byte lines cost 300 + 3 × 32 = 396 bytes and are shared as one chunk if the
  // total stays within 16 MiB.
  if (bytes_ + bytes + n * kLineCost <= kMaxBytes) {
    if (missed_ > 0) PushGapLocked();
    chunks_.emplace_back(block, begin, end);
    lines_ += n;
    bytes_ += bytes + n * kLineCost;
  } else {
    // The lines that still fit are copied, so that the queue never keeps a whole batch
    // alive for a few of its lines. A line reaches an empty queue whatever its size.
    LineBlock fit;
    size_t fit_bytes = 0;
    size_t i = begin;
    for (; i < end; ++i) {
      size_t cost = (*block)[i].size() + kLineCost;
      // A queue with nothing queued and no pending gap takes its first line whatever the cost, so
      // an oversized line still arrives.
      bool empty = chunks_.empty() && missed_ == 0 && fit.empty();
      if (!empty && bytes_ + fit_bytes + cost > kMaxBytes) break;
      fit.Add((*block)[i]);
      fit_bytes += cost;
    }
    if (!fit.empty()) {
      if (missed_ > 0) PushGapLocked();
      lines_ += fit.size();
      bytes_ += fit_bytes;
      size_t count = fit.size();
      chunks_.emplace_back(std::make_shared<const LineBlock>(std::move(fit)), 0, count);
    }
    // All lines from the first one that did not fit are missed, even later small ones, so order
    // holds.
    missed_ += end - i;
  }
  // Asks for a wake-up only when a reader waits: at once for a final batch, otherwise once 512 KiB
  // are queued.
  return waiters_ > 0 && (!more_follows || bytes_ >= kWakeBytes);
}

void LineQueue::Wake() { cv_.notify_all(); }

bool LineQueue::Take(Chunks* out) {
  std::lock_guard lock(mu_);
  if (!HasLinesLocked()) return false;
  if (missed_ > 0) PushGapLocked();
  for (Chunk& c : chunks_) out->push_back(std::move(c));
  chunks_.clear();
  lines_ = 0;
  bytes_ = 0;
  return true;
}

bool LineQueue::TakeFor(std::chrono::milliseconds timeout, Chunks* out) {
  {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait_for(lock, timeout, [this] { return HasLinesLocked(); });
    --waiters_;
  }
  // Take relocks after the wait, so it also gets lines that came meanwhile; false means the
  // timeout passed with none.
  return Take(out);
}

std::optional<std::string> LineQueue::PopLocked() {
  if (chunks_.empty()) {
    if (missed_ == 0) return std::nullopt;
    PushGapLocked();
  }
  Chunk& front = chunks_.front();
  std::string line(front.front());
  front.DropFront();
  if (front.size() == 0) chunks_.pop_front();
  --lines_;
  // Subtracting the cost the line was queued with keeps bytes_ equal to the sum over queued lines.
  bytes_ -= line.size() + kLineCost;
  return line;
}

std::optional<std::string> LineQueue::TryPop() {
  std::lock_guard lock(mu_);
  return PopLocked();
}

std::optional<std::string> LineQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, stop, [this] { return HasLinesLocked(); });
  --waiters_;
  return PopLocked();
}

std::optional<std::string> LineQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait_for(lock, timeout, [this] { return HasLinesLocked(); });
  --waiters_;
  return PopLocked();
}

size_t LineQueue::Drain(std::vector<std::string>* out) {
  Chunks taken;
  if (!Take(&taken)) return 0;
  size_t before = out->size();
  for (const Chunk& c : taken) {
    for (std::string_view line : c) out->emplace_back(line);
  }
  return out->size() - before;
}

size_t LineQueue::Size() const {
  std::lock_guard lock(mu_);
  // A pending gap counts as one line, since the next read turns it into one.
  return lines_ + (missed_ > 0 ? 1 : 0);
}

// ---- Console ----

void Console::Append(std::string line) {
  LineBlock one;
  one.Add(line);
  AppendBlock(std::move(one));
}

Chunk Console::AppendBatch(const std::vector<std::string>& lines) {
  LineBlock block;
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  block.Reserve(bytes, lines.size());
  for (const std::string& line : lines) block.Add(line);
  return AppendBlock(std::move(block));
}

Chunk Console::AppendBlock(LineBlock lines, bool more_follows) {
  const size_t n = lines.size();
  const size_t bytes = lines.bytes();
  // Its deleter returns the storage to the pool once the buffer, every queue and the caller have
  // dropped their chunks.
  std::shared_ptr<const LineBlock> block = ShareBlock(std::move(lines));
  Chunk appended(block, 0, n);
  // An empty batch is neither stored nor offered.
  if (n == 0) return appended;
  std::vector<std::shared_ptr<LineQueue>> wake;
  {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<LineQueue>& q : subs_) {
      // Offering under the console's lock keeps each queue in the buffer's order; wake-ups are
      // only collected here.
      if (q->Offer(block, 0, n, bytes, more_follows)) wake.push_back(q);
    }
    chunks_.push_back(appended);
    lines_ += n;
    bytes_ += bytes;
    // The oldest lines go first; the newest line stays whatever its size.
    while (lines_ > kMaxLines || (bytes_ > kMaxBytes && lines_ > 1)) {
      Chunk& front = chunks_.front();
      // Only text counts toward kMaxBytes here; with 3000 lines buffered, a batch of 5 drops the 5
      // oldest.
      bytes_ -= front.front().size();
      --lines_;
      front.DropFront();
      if (front.size() == 0) chunks_.pop_front();
    }
  }
  // Each waiting reader is woken once for the whole batch, after the lock is released.
  for (const std::shared_ptr<LineQueue>& q : wake) q->Wake();
  return appended;
}

void Console::WakeReaders() {
  std::vector<std::shared_ptr<LineQueue>> queues;
  {
    std::lock_guard lock(mu_);
    queues.assign(subs_.begin(), subs_.end());
  }
  for (const std::shared_ptr<LineQueue>& q : queues) q->Wake();
}

std::vector<std::string> Console::Lines() const {
  Chunks copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(chunks_.begin(), chunks_.end());
  }
  return Flatten(copy);
}

Console::Subscription Console::Subscribe() {
  auto queue = std::make_shared<LineQueue>();
  Subscription sub;
  {
    std::lock_guard lock(mu_);
    // One hold of the lock means no line falls between the backlog and the queue, or lands in
    // both.
    sub.backlog.assign(chunks_.begin(), chunks_.end());
    subs_.insert(queue);
  }
  sub.queue = queue;
  // A console owned by a shared_ptr is held weakly, so that a subscriber that outlives
  // its console may still call cancel.
  std::weak_ptr<Console> owner = weak_from_this();
  bool owned = !owner.expired();
  std::weak_ptr<LineQueue> weak_queue = queue;
  // An unowned console is captured raw and must outlive any cancel call; for an owned one that is
  // already gone, cancel does nothing.
  sub.cancel = [this, owner, owned, weak_queue] {
    std::shared_ptr<LineQueue> q = weak_queue.lock();
    if (!q) return;
    if (!owned) return Cancel(q);
    if (std::shared_ptr<Console> self = owner.lock()) self->Cancel(q);
  };
  return sub;
}

void Console::Cancel(const std::shared_ptr<LineQueue>& queue) {
  std::lock_guard lock(mu_);
  subs_.erase(queue);
}

std::shared_ptr<Console> NewConsole() { return std::make_shared<Console>(); }

}  // namespace th::procutil
