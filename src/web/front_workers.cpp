// The request threads of a Front (see Workers in front_internal.h).
#include <algorithm>

#include "platform/free_memory.h"
#include "util/thread_start.h"
#include "web/front_internal.h"

namespace th::web {

namespace {

// The pool membership of the thread running this code (Loop's own flag), so that a
// stream can leave the pool from inside the handler.
thread_local bool* tl_pooled = nullptr;

}  // namespace

Workers::Workers(int pool, std::chrono::milliseconds extra_after, std::chrono::milliseconds idle,
                 StartThread start)
    : pool_(std::max(pool, 1)), extra_after_(extra_after), idle_(idle), start_(std::move(start)) {}

bool Workers::Start(std::function<void()> fn) {
  if (start_) return start_(std::move(fn));
  return util::StartDetached(std::move(fn)).ok();
}

bool Workers::Run(std::function<void()> fn) {
  std::shared_ptr<Workers> self = shared_from_this();
  bool watch = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    queue_.push_back({std::move(fn), std::chrono::steady_clock::now(), id});
    if (idle_threads_ >= static_cast<int>(queue_.size())) {
      cv_.notify_one();
      return true;
    }
    if (pooled_ < pool_) {
      ++pooled_;
    } else if (watching_) {
      return true;  // the watch already looks after the waiting work
    } else {
      watching_ = watch = true;
    }
  }
  if (watch) {
    // The piece waits for a pool thread; the watch gives it one of its own if that
    // takes too long. Without a watch it still gets the next free pool thread.
    if (Start([self] { self->Watch(); })) return true;
    std::lock_guard lock(mu_);
    watching_ = false;
    return true;
  }
  if (Start([self] { self->Loop(true); })) return true;
  std::lock_guard lock(mu_);
  --pooled_;
  // If a thread has taken the piece meanwhile, the work runs after all.
  auto mine =
      std::find_if(queue_.begin(), queue_.end(), [id](const Piece& p) { return p.id == id; });
  if (mine == queue_.end()) return true;
  queue_.erase(mine);
  return false;
}

void Workers::Leave() {
  if (tl_pooled == nullptr || !*tl_pooled) return;
  std::shared_ptr<Workers> self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    *tl_pooled = false;
    --pooled_;
    if (queue_.empty() || idle_threads_ >= static_cast<int>(queue_.size()) || stopping_) return;
    ++pooled_;
  }
  // Work waits and the pool has room again: a thread takes this one's place.
  if (Start([self] { self->Loop(true); })) return;
  std::lock_guard lock(mu_);
  --pooled_;
}

void Workers::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  watch_cv_.notify_all();
}

void Workers::Loop(bool pooled) {
  tl_pooled = &pooled;
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      // An extra thread, or one that left the pool for a stream, ends with the burst.
      if (!pooled || stopping_) break;
      ++idle_threads_;
      bool got = cv_.wait_for(lock, idle_, [this] { return !queue_.empty() || stopping_; });
      --idle_threads_;
      if (!got || queue_.empty()) break;
    }
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    piece.fn();
    piece.fn = nullptr;  // the connection goes before the thread waits again
    lock.lock();
    if (!pooled && pooled_ < pool_ && !stopping_) {
      pooled = true;  // back from a stream, and the pool has room
      ++pooled_;
    }
  }
  if (pooled) --pooled_;
  tl_pooled = nullptr;
  lock.unlock();
  // A thread beyond the pool ends with a burst of requests (a flood of slow clients
  // among them): what they took goes back to the system once the burst is over.
  if (!pooled) platform::ReturnFreeMemorySoon();
}

void Workers::Watch() {
  std::shared_ptr<Workers> self = shared_from_this();
  std::unique_lock lock(mu_);
  while (!stopping_ && !queue_.empty()) {
    auto due = queue_.front().queued + extra_after_;
    if (std::chrono::steady_clock::now() < due) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto shared = std::make_shared<Piece>(std::move(piece));
    bool started = Start([self, shared] {
      shared->fn();
      shared->fn = nullptr;
      self->Loop(false);
    });
    lock.lock();
    if (!started) {
      // No thread to be had: the piece waits for the pool after all.
      queue_.push_front(std::move(*shared));
      watch_cv_.wait_for(lock, extra_after_);
    }
  }
  watching_ = false;
}

}  // namespace th::web
