// Starting and stopping the watch of a server.
#include "musicshare/service.h"
#include "musicshare/watch.h"

namespace th::musicshare {

std::shared_ptr<watch> startWatch(Service& s, const std::string& inst, bool restart) {
  std::shared_ptr<watch> replaced;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.watches.find(inst); it != s.watches.end()) {
      if (!restart) return it->second;
      replaced = std::move(it->second);
      s.watches.erase(it);
    }
  }
  if (replaced) replaced->end();
  auto console = s.d.instances->Console(inst);
  if (!console || *console == nullptr) return nullptr;

  auto w = std::make_shared<watch>();
  procutil::Console::Subscription sub = (*console)->Subscribe();
  w->replay(sub.backlog);
  {
    std::lock_guard lock(s.mu);
    auto [it, added] = s.watches.try_emplace(inst, w);
    if (!added) {
      // Another caller registered one in the meantime: theirs stays.
      sub.cancel();
      return it->second;
    }
  }
  if (Status s_follow = w->follow(std::move(sub.queue), std::move(sub.cancel)); !s_follow) {
    // What the backlog showed is answered this once; the next look tries to follow again.
    std::lock_guard lock(s.mu);
    if (auto it = s.watches.find(inst); it != s.watches.end() && it->second == w) {
      s.watches.erase(it);
    }
  }
  return w;
}

void stopWatch(Service& s, const std::string& inst) {
  std::shared_ptr<watch> w;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.watches.find(inst); it != s.watches.end()) {
      w = std::move(it->second);
      s.watches.erase(it);
    }
  }
  if (w) w->end();
}

}  // namespace th::musicshare
