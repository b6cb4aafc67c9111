// The MCP proposals still waiting for a person, as the interface lists them, and the
// one-slot queues that tell subscribers the list may have changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/json.h"

namespace th::ops {
struct Proposal;
}

namespace th::mcp {

struct PendingItem {
  std::string id;
  std::string op;
  std::string title;
  std::string level;  // "R", "W", "D", "H" or "?"
  std::string args;   // the arguments as stored, a JSON object
  std::optional<OrderedJson> plan;  // null when the proposal has none
  std::optional<OrderedJson> consent;  // left out when there is none
  std::string actor;
  util::SysTime created;
  util::SysTime expires;
};
void to_json(OrderedJson& j, const PendingItem& p);
PendingItem ToPendingItem(const ops::Proposal& p);

// A queue with room for one signal: a signal put while one is unread is dropped, so
// signals coalesce.
class ChangeQueue {
 public:
  void Signal();
  // Waits up to `timeout` for a signal and takes it.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace th::mcp
