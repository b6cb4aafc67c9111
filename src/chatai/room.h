// The chat AI's room of one server (inside the package): its settings and rules, its
// persisted state, the rate limits, the command-output capture and the two queues with
// their threads.
//
// Every field below `mu` is guarded by it. `fileMu` serialises the writes of the room's
// two files and is taken before `mu`; no file is written while `mu` is held.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai/records.h"
#include "chatai/service.h"
#include "chatai/state.h"
#include "ops/level.h"

namespace th::chatai {

// A bounded queue: pushing never waits (a full queue refuses), taking waits for an item
// or for the stop request.
template <typename T>
class Mailbox {
 public:
  explicit Mailbox(size_t cap) : cap_(cap) {}
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

// A one-slot signal: notifying never waits; a second notification before the first was
// taken is lost.
class Signal {
 public:
  void Notify();
  // True when a signal was taken before `until` and before the stop request.
  bool WaitUntil(std::chrono::steady_clock::time_point until, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// The console capture of one command the AI ran.
struct capture {
  std::vector<std::string> lines;  // at most kMaxCaptureLines; guarded by the room's mu
  std::function<bool(std::string_view)> reply;  // which lines count as the reply
  Signal got;
};
inline constexpr size_t kMaxCaptureLines = 50;

// A recognised question waiting in the inbox.
struct trigger {
  std::string player;
  Ask ask;
  std::string companion;
  util::SysTime t{};
};

struct muted {
  util::SysTime until{};
  util::SysTime reminded{};
};

// The settings with the rules made from them, replaced whole when they change.
struct Snapshot {
  Settings set;
  Rules rules;
};

inline constexpr size_t kInboxSize = 64;
inline constexpr size_t kJobQueueSize = 3;

// One answering turn: its stop token (the time limit or the service's end), the job, the
// registry caller, and the player's text when the turn fails.
struct turn {
  std::stop_token stop;
  const Job& job;
  ops::Caller caller;
  std::string failText;
};

struct Service::room {
  room(Service* service, std::string instance) : s(service), name(std::move(instance)) {}

  Service* const s;
  const std::string name;
  std::mutex fileMu;
  std::mutex mu;

  std::string dir;  // the folder the settings and state came from; empty until loaded
  std::shared_ptr<const Snapshot> snap = std::make_shared<Snapshot>();
  State st;
  bool dirty = false;                         // st changed since it was last written
  std::map<std::string, util::SysTime> seen;  // players seen since the process started
  std::shared_ptr<capture> cap;
  std::map<std::string, util::SysTime> lastAsk;  // lower-cased player -> last accepted ask
  std::map<std::string, std::vector<util::SysTime>> hits;  // recent counted asks
  std::map<std::string, muted> silenced;
  std::map<std::string, util::SysTime> refused;  // player and reason -> last told
  bool noticed = false;
  util::SysTime notice{};  // the server start the privacy notice was given for

  std::unique_ptr<Mailbox<trigger>> inbox;
  std::unique_ptr<Mailbox<Job>> jobs;
  std::jthread inboxWorker, jobWorker;  // last: stopped and joined first

  // Loads settings, rules and state from `folder`. REQUIRES: mu held.
  void loadLocked(const std::string& folder);
  // A copy of the settings.
  Settings settings();
  // Starts the two threads on first use; the inbox, or null when the system would not
  // start them.
  Mailbox<trigger>* start();

  // Handling one question on the inbox thread.
  void handle(const trigger& tr);
  std::pair<std::string, std::string> limit(const std::string& player, util::SysTime t,
                                            bool toCompanion, const Settings& set);
  void accept(const std::string& player, util::SysTime t, bool toCompanion);
  bool refuseOnce(const std::string& player, const std::string& reason, util::SysTime t);
  bool spam(const std::string& player, util::SysTime t);
  bool silent(const std::string& player, util::SysTime t);
  void silence(const std::string& player, const Ask& ask, const std::string& companion,
               util::SysTime t);
  void reply(const std::string& player, const Ask& ask, util::SysTime t, const std::string& kind,
             const std::string& text);
  void logLimit(const std::string& player, const Ask& ask, const std::string& companion,
                const std::string& reason, const std::string& text);
  void notifyPrivacy();

  // The answering turn on the job thread (answer.cpp, command.cpp): the reply, or the
  // error with the player's text in t.failText.
  void answer(const Job& job);
  Result<std::string> converse(turn& t, ai::Usage& usage, std::map<std::string, double>& cost,
                               std::vector<CmdRecord>& cmds, std::vector<ActionRecord>& acts,
                               const Settings& set);
  std::pair<std::string, bool> gameInfo(turn& t);
  std::pair<std::string, bool> runCommand(turn& t, int& sent, const ai::ToolCall& call,
                                          CmdRecord& rec);
  // One companion tool call; `acted` counts the question's actions.
  std::pair<std::string, bool> companionAct(turn& t, int& acted, const ai::ToolCall& call,
                                            ActionRecord& rec);
  void addTokens(int64_t n);

  // Texts that need the room's counters or the companions.
  std::string help(bool authorized, const std::string& companion, const Settings& set);
  std::string quota(const std::string& player, util::SysTime t, bool toCompanion,
                    const Settings& set);

  // Speaking in the game: the text as shown and whether it was cut.
  std::pair<std::string, bool> sayAs(const std::string& speaker, const std::string& player,
                                     bool isPrivate, const std::string& text,
                                     const std::string& colour);
  void broadcast(const std::string& text);

  // The history and the state file.
  void record(Record r);
  void persist();
};

}  // namespace th::chatai
