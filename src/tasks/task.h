// One background job (creating or importing a server, downloading Java, installing
// mods) as the task page sees it: named steps, progress, a bounded log, warnings,
// files waiting for the user and a network-retry note.
//
// The job's own thread calls the changing methods while request threads call
// Snapshot, Summary, PendingItems and ResolvePending; every method takes the task's
// lock for its whole work and returns copies. Tasks are made by Manager::New and are
// always owned by a std::shared_ptr; the callbacks from ProgressFn and LogFn keep the
// task alive.
//
// A task runs until the first Finish or Fail; that call decides the outcome and
// requests stop on the task's stop token, from which the job derives its own limits.
// Later Finish or Fail calls change nothing; every other method keeps working after
// the end (a job that keeps logging still adds lines).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/records.h"
#include "util/clock.h"
#include "util/error.h"

namespace th::tasks {

// Log lines kept: the first kLogHead and the newest kLogMax - kLogHead.
inline constexpr std::size_t kLogMax = 400;
inline constexpr std::size_t kLogHead = 40;

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;
using LogFunc = std::function<void(std::string_view line)>;

class Task : public std::enable_shared_from_this<Task> {
  struct Key {};  // only Manager makes tasks

 public:
  Task(Key, std::string id, std::string title, const std::vector<std::string>& steps,
       const util::Clock& clock);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& ID() const { return id_; }
  // Requested when the task finishes or fails; nothing else requests it.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Sets the optional kind word ("java", "mods", "adopt", ...).
  void SetKind(std::string kind);

  // Makes step `index` the running one: earlier running steps become done (earlier
  // pending ones stay pending, later ones are untouched). Clears the progress and the
  // whole retry note. An index out of range only clears those.
  void StartStep(int index);

  // A progress callback: each call sets the label and both counters and hides the
  // retry note (its count stays until the next step).
  ProgressFunc ProgressFn(std::string label);

  // Records one network retry of `url` while fetching `what`.
  void NetRetry(std::string_view url, std::string what);

  // Appends one log line; past kLogMax lines the oldest line after the first kLogHead
  // is dropped and counted.
  void Log(std::string line);
  template <typename... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }
  // Log as a plain callback for code that knows nothing of tasks.
  LogFunc LogFn();

  void AddWarning(std::string kind, std::string title, std::string note,
                  std::vector<WarnItem> items);

  void SetPending(std::vector<PendingItem> items);
  std::vector<PendingItem> PendingItems() const;
  // Removes and returns, in their order, the pending items whose ids are given; each
  // given id removes at most one item. Unknown ids are ignored.
  std::vector<PendingItem> ResolvePending(const std::vector<std::string>& ids);

  // Ends the task successfully: running and pending steps become done.
  void Finish(std::string result);
  // Ends the task with `err`: the running step becomes error, pending steps stay, and
  // the log gets "❌ " plus the message.
  void Fail(const Error& err);

  tasks::Snapshot Snapshot() const;
  tasks::Summary Summary() const;

 private:
  friend class Manager;
  static std::shared_ptr<Task> Make(std::string id, std::string title,
                                    const std::vector<std::string>& steps,
                                    const util::Clock& clock);

  void AppendLocked(std::string line);
  // The members that a Snapshot and a Summary share.
  Basics BasicsLocked() const;

  const std::string id_;
  const std::string title_;
  const util::Clock& clock_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // guards everything below
  std::string kind_;
  std::vector<Step> steps_;
  std::vector<std::string> log_head_;  // the first kLogHead lines
  std::deque<std::string> log_tail_;   // the newest lines after them
  std::int64_t dropped_ = 0;
  std::string label_;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  bool ended_ = false;
  std::string error_;
  std::string result_;
  std::vector<Warning> warnings_;
  std::vector<PendingItem> pending_;
  int retry_count_ = 0;
  std::string retry_host_;
  std::string retry_what_;
  std::optional<util::SysTime> retry_time_;
};

}  // namespace th::tasks
