#include "web/client_watch.h"

#include <utility>
#include <vector>

#include "platform/peer_socket.h"
#include "util/thread_start.h"

namespace th::web {

ClientWatch::ClientWatch(std::chrono::milliseconds period) : period_(period) {}

ClientWatch::~ClientWatch() {
  thread_.request_stop();
  cv_.notify_all();
}

ClientWatch::Handle::~Handle() {
  std::lock_guard lock(owner_->mu_);
  owner_->entries_.erase(id_);
}

std::unique_ptr<ClientWatch::Handle> ClientWatch::Watch(int fd, std::stop_source stop) {
  if (fd < 0) return nullptr;
  uint64_t id;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    first = waiting_for_first_;
    entries_.emplace(id, Entry{fd, std::move(stop)});
    // Made with the first registration, not with the server: nothing to start before
    // the program serves. Without a thread the call goes on unwatched (it still ends at
    // its own limit) and the next registration tries again.
    if (!thread_.joinable()) {
      Result<std::jthread> t = util::StartJThread([this](std::stop_token done) { Run(done); });
      if (t) thread_ = std::move(*t);
    }
  }
  // Only a watcher asleep for want of registrations is woken; one that sleeps between
  // looks finds this one at its next look. Waking it for each would cost every request
  // a switch to its thread.
  if (first) cv_.notify_all();
  return std::make_unique<Handle>(this, id);
}

void ClientWatch::Run(std::stop_token done) {
  std::vector<Entry> now;
  while (!done.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      waiting_for_first_ = true;
      cv_.wait(lock, done, [this] { return !entries_.empty(); });
      waiting_for_first_ = false;
      if (done.stop_requested()) return;
      now.clear();
      for (const auto& [id, e] : entries_) now.push_back(e);
    }
    // Polled without the lock; a descriptor whose call ended meanwhile at worst stops a
    // call that is already over.
    for (Entry& e : now) {
      if (platform::PeerHungUp(e.fd)) e.stop.request_stop();
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, done, period_, [] { return false; });
  }
}

}  // namespace th::web
