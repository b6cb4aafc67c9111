/*
 * Provides bounded event queues, one per subscriber, a hub that fans a session's events out to
 * them, and lookups over a session's items, tool calls and cards. Publish serializes an event once
 * and offers it to each queue. A queue that is closed or full is closed and dropped, so that
 * subscriber must subscribe again. Wait reports whether every call of a round has a result and
 * lists the results in call order.
 */
#include "assistant/session.h"

#include <algorithm>

namespace th::assistant {

bool EventQueue::Offer(const std::string& event) {
  {
    std::lock_guard lock(mu_);
    // The offer is refused when the queue is closed or already holds kCap events; the hub then
    // drops this subscriber.
    if (closed_ || q_.size() >= kCap) return false;
    q_.push_back(event);
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> EventQueue::Next(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); });
  // An empty queue after the wait means a timeout, or a closed queue with nothing left. Events
  // queued before Close are still handed out.
  if (q_.empty()) return std::nullopt;
  std::string e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::Closed() {
  std::lock_guard lock(mu_);
  // Reports closed only once the queue has also been drained.
  return closed_ && q_.empty();
}

std::shared_ptr<EventQueue> Hub::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(mu_);
  queues_.push_back(q);
  return q;
}

void Hub::Cancel(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard lock(mu_);
  auto it = std::find(queues_.begin(), queues_.end(), q);
  if (it == queues_.end()) return;
  queues_.erase(it);
  q->Close();
}

void Hub::Publish(const OrderedJson& event) {
  std::string text = util::Dump(event);
  std::lock_guard lock(mu_);
  for (auto it = queues_.begin(); it != queues_.end();) {
    if ((*it)->Offer(text)) {
      ++it;
    } else {
      // A subscriber that fell this far behind loses its stream and subscribes again.
      (*it)->Close();
      it = queues_.erase(it);
    }
  }
}

void Hub::PublishAll(const std::vector<OrderedJson>& events) {
  for (const OrderedJson& e : events) Publish(e);
}

void Hub::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& q : queues_) q->Close();
  queues_.clear();
}

Item* Session::find(const std::string& id) {
  for (Item& it : Items) {
    if (it.ID == id) return &it;
  }
  return nullptr;
}

Item& Session::add(std::string kind, util::SysTime t) {
  Item it;
  // IDs count up from nextID: with nextID 4 the new item is "i5".
  it.ID = "i" + std::to_string(++nextID);
  it.Kind = std::move(kind);
  it.T = t;
  Items.push_back(std::move(it));
  return Items.back();
}

ToolItem* Session::tool(const std::string& itemID, const std::string& callID) {
  Item* it = find(itemID);
  if (!it) return nullptr;
  for (ToolItem& t : it->Tools) {
    if (t.ID == callID) return &t;
  }
  return nullptr;
}

std::pair<Item*, ToolItem*> Session::card(const std::string& pid) {
  for (Item& it : Items) {
    for (ToolItem& t : it.Tools) {
      if (t.Proposal && t.Proposal->ID == pid) return {&it, &t};
    }
  }
  return {nullptr, nullptr};
}

bool Wait::complete() const {
  // A round with no calls counts as complete.
  for (const ai::ToolCall& c : Calls) {
    if (!Results.count(c.ID)) return false;
  }
  return true;
}

std::vector<ai::ToolResult> Wait::resultsInOrder() const {
  std::vector<ai::ToolResult> out;
  for (const ai::ToolCall& c : Calls) {
    auto it = Results.find(c.ID);
    // A call with no result gets an error result with a fixed not-executed text, so every call is
    // answered, in call order.
    out.push_back(it != Results.end() ? it->second : ai::ToolResult{c.ID, "没有执行。", true});
  }
  return out;
}

}  // namespace th::assistant
