/*
 * Turns registry proposals into the PendingItem rows the interface lists and writes those rows as
 * JSON. ChangeQueue is one flag under a mutex: Signal sets it from any thread and wakes waiters,
 * and Wait takes it.
 */
#include "mcp/pending.h"

#include "ops/plan.h"

namespace th::mcp {

void to_json(OrderedJson& j, const PendingItem& p) {
  j = OrderedJson::object();
  j["id"] = p.id;
  j["op"] = p.op;
  j["title"] = p.title;
  j["level"] = p.level;
  auto args = util::ParseOrderedJSON(p.args);
  // Stored arguments that fail to parse or are not an object become an empty object, so the field
  // is always an object.
  j["args"] = args && args->is_object() ? *args : OrderedJson::object();
  // A proposal without a plan is written as null, while a missing consent leaves its key out.
  j["plan"] = p.plan ? *p.plan : OrderedJson(nullptr);
  if (p.consent) j["consent"] = *p.consent;
  j["actor"] = p.actor;
  j["created"] = util::FormatRFC3339Nano(p.created);
  j["expires"] = util::FormatRFC3339Nano(p.expires);
}

PendingItem ToPendingItem(const ops::Proposal& p) {
  PendingItem item{.id = p.ID,
                   .op = p.Op,
                   .title = p.Title,
                   .level = ops::String(p.Level),
                   .args = p.Args.JSON(),
                   .actor = p.Caller.Actor,
                   .created = p.Created,
                   .expires = p.Expires};
  // The registry gives a proposal without a preview an empty plan.
  if (!p.Plan.Summary.empty() || !p.Plan.Changes.empty()) item.plan = OrderedJson(p.Plan);
  if (p.Consent) item.consent = OrderedJson(*p.Consent);
  return item;
}

void ChangeQueue::Signal() {
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
  }
  // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
  // it.
  cv_.notify_all();
}

bool ChangeQueue::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate returns at once when a signal arrived before Wait was called. Clearing the flag
  // under the lock takes the signal, so only the first waiter to reacquire the lock sees it.
  if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

}  // namespace th::mcp
