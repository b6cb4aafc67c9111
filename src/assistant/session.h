// The records of one assistant session: its timeline items, the open tool round, the
// event hub that the page follows, and the session itself with its lock.
//
// A Session is shared (shared_ptr) between the service's map, request threads and its
// turn thread; every field below `mu` is guarded by it. The hub has a lock of its own
// and never blocks: a subscriber whose queue is full is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/conversation.h"
#include "ai/ledger.h"
#include "ai/records.h"
#include "ai/service.h"
#include "ops/plan.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::assistant {

struct Origin {
  bool Local = false;  // "local": opened from this computer
  std::string Actor;   // "actor"
};

// A confirmation card: the proposal as filed, and how it ended.
struct ProposalView {
  std::string ID, Op, Title, Level;
  std::string Args = "{}";          // raw JSON object
  OrderedJson Plan;                 // null when none
  OrderedJson Consent;              // null when none
  util::SysTime Expires;
  std::string Outcome, Reason, By, Error;
};

struct ToolItem {
  std::string ID, Name;
  std::string Op, Title, Level;  // empty for an unknown tool
  std::string Args = "{}";       // raw JSON
  std::string Status;            // "running", "done", "error", "skipped", "pending", or a card's end
  std::string Error;
  std::string Sent;  // the exact result text handed to the model
  std::optional<ProposalView> Proposal;
};

struct Item {
  std::string ID, Kind;  // "user", "assistant" or "notice"
  util::SysTime T;
  std::string Text, Sent;
  int64_t Attach = 0;
  bool Masked = false, Withdrawn = false;
  std::vector<ToolItem> Tools;
  std::optional<ai::Usage> Usage;
  std::optional<ai::Cost> Cost;
  std::string Model;
  bool Partial = false;
  std::string Level;  // notices: "info", "warn" or "error"
};

// A tool round waiting for confirmation cards.
struct Wait {
  std::string Item;                               // the assistant item whose calls are open
  std::vector<ai::ToolCall> Calls;
  std::map<std::string, ai::ToolResult> Results;  // by call id
  std::map<std::string, std::string> Props;       // proposal id → call id
  int Tools = 0, Rounds = 0;                      // the turn's counters when it was left open

  // Every call of the round has its result.
  bool complete() const;
  // The results in the order of the calls; a call without one "没有执行。".
  std::vector<ai::ToolResult> resultsInOrder() const;
};

// The diagnostic context pack waiting to be sent with a message.
struct Attachment {
  std::string text;
  util::SysTime created;
};

// One subscriber's queue of serialised events.
class EventQueue {
 public:
  static constexpr size_t kCap = 256;
  // False when the queue is full or closed.
  bool Offer(const std::string& event);
  // The next event, waiting at most `d`; none when none came or the queue is closed.
  std::optional<std::string> Next(std::chrono::milliseconds d);
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

class Hub {
 public:
  std::shared_ptr<EventQueue> Subscribe();
  void Cancel(const std::shared_ptr<EventQueue>& q);
  void Publish(const OrderedJson& event);
  void PublishAll(const std::vector<OrderedJson>& events);
  void CloseAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<EventQueue>> queues_;
};

struct Session {
  // Set at creation or load; never changed afterwards.
  std::string ID;
  Hub hub;

  std::mutex mu;
  std::string Title, Inst;
  util::SysTime Created, Updated;
  assistant::Origin Origin;
  ai::Current AI;
  std::map<std::string, std::string> Tools;
  std::vector<Item> Items;
  std::optional<assistant::Wait> Wait;
  bool Long = false;
  ai::Conversation conv;
  bool busy = false;
  std::shared_ptr<std::stop_source> cancel;
  std::optional<Attachment> attach;
  std::map<std::string, ops::Resolution> early;
  int64_t nextID = 0;
  int rounds = 0, used = 0;
  // The person who decided the latest card: the caller of a turn resumed after it.
  ops::Caller decidedBy;
  // The last card of the open round was decided while a turn still ran.
  bool resumePending = false;
  // The session was deleted: a turn still finishing must not write its file again.
  bool gone = false;

  // The item of that id (the lock held), or nullptr.
  Item* find(const std::string& id);
  // Appends a new item with the next id; returns it.
  Item& add(std::string kind, util::SysTime t);
  // The tool entry of call `callID` in item `itemID` (the lock held), or nullptr.
  ToolItem* tool(const std::string& itemID, const std::string& callID);
  // The item and tool entry that carry the card of proposal `pid` (the lock held), or nulls.
  std::pair<Item*, ToolItem*> card(const std::string& pid);
};

// JSON forms. `withSent` false drops every "sent" text (what the page sees).
OrderedJson ItemJSON(const Item& it, bool withSent);
OrderedJson ToolItemJSON(const ToolItem& t, bool withSent);
// The page's event for a new or changed item.
OrderedJson ItemEvent(const Item& it);

// The whole file: "v", the persisted fields, "nextId"; `conv` is the conversation's
// save form. Compact JSON and a line feed.
std::string EncodeFile(const Session& s, const std::string& conv);
// Reads a file into a new session (not yet checked against its file name). Never throws.
Result<std::shared_ptr<Session>> DecodeFile(std::string_view text);

}  // namespace th::assistant
