#include "procutil/console.h"

namespace th::procutil {

bool LineQueue::TryPush(const std::string& line) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (lines_.size() >= kCapacity) return false;
    lines_.push_back(line);
    wake = waiters_ > 0;
  }
  // Waking only when someone waits keeps Append cheap for readers that are busy.
  if (wake) cv_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::PopLocked() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> LineQueue::TryPop() {
  std::lock_guard lock(mu_);
  return PopLocked();
}

std::optional<std::string> LineQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, stop, [this] { return !lines_.empty(); });
  --waiters_;
  return PopLocked();
}

std::optional<std::string> LineQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait_for(lock, timeout, [this] { return !lines_.empty(); });
  --waiters_;
  return PopLocked();
}

size_t LineQueue::Drain(std::vector<std::string>* out) {
  std::lock_guard lock(mu_);
  size_t n = lines_.size();
  for (std::string& line : lines_) out->push_back(std::move(line));
  lines_.clear();
  return n;
}

size_t LineQueue::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

void Console::Append(std::string line) {
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<LineQueue>& q : subs_) q->TryPush(line);
  lines_.push_back(std::move(line));
  if (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> Console::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

Console::Subscription Console::Subscribe() {
  auto queue = std::make_shared<LineQueue>();
  Subscription sub;
  {
    std::lock_guard lock(mu_);
    sub.lines.assign(lines_.begin(), lines_.end());
    subs_.insert(queue);
  }
  sub.queue = queue;
  // A console owned by a shared_ptr is held weakly, so that a subscriber that outlives
  // its console may still call cancel.
  std::weak_ptr<Console> owner = weak_from_this();
  bool owned = !owner.expired();
  std::weak_ptr<LineQueue> weak_queue = queue;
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
