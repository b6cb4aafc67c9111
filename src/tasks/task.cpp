/*
 * Holds the changing state of one background task behind a single mutex: step statuses, current
 * progress, a network-retry note, a bounded log, warnings and pending items. A job drives it
 * through StartStep, the ProgressFn and LogFn callbacks and NetRetry, and ends it with Finish or
 * Fail. Readers take copies through Snapshot and Summary. Finish and Fail end the task only once,
 * then request stop on its stop source. The callbacks keep the task alive through
 * shared_from_this, which needs the shared_ptr ownership that Make provides.
 */
#include "tasks/task.h"

#include <algorithm>
#include <chrono>

#include "platform/curl_lib.h"

namespace th::tasks {
namespace {

// The URL's host (with the port when one is written), or the whole text when it does
// not parse as a URL with a host.
std::string HostOf(std::string_view url) {
  std::string text(url);
  std::string host;
  const platform::CurlLib* curl = platform::CurlOrNull();
  // Without the curl library, or when a URL handle cannot be made, the whole text is returned.
  if (curl == nullptr) return text;
  CURLU* u = curl->url();
  if (u == nullptr) return text;
  if (curl->url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl->url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr && *h != '\0') {
      host = h;
      char* port = nullptr;
      if (curl->url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
        host += ":";
        host += port;
      }
      curl->free(port);
    }
    curl->free(h);
  }
  curl->url_cleanup(u);
  return host.empty() ? text : host;
}

}  // namespace

Task::Task(Key, std::string id, std::string title, const std::vector<std::string>& steps,
           const util::Clock& clock)
    : id_(std::move(id)), title_(std::move(title)), clock_(clock) {
  steps_.reserve(steps.size());
  for (const auto& name : steps) steps_.push_back(Step{name, kPending});
}

std::shared_ptr<Task> Task::Make(std::string id, std::string title,
                                 const std::vector<std::string>& steps, const util::Clock& clock) {
  return std::make_shared<Task>(Key{}, std::move(id), std::move(title), steps, clock);
}

void Task::SetKind(std::string kind) {
  std::lock_guard lock(mu_);
  kind_ = std::move(kind);
}

void Task::StartStep(int index) {
  std::lock_guard lock(mu_);
  const int count = static_cast<int>(steps_.size());
  // Earlier steps that are still running become done; pending ones stay pending. An out-of-range
  // index only closes earlier steps: -1 changes nothing, and count or more closes every running
  // step.
  for (int i = 0; i < std::min(index, count); ++i) {
    if (steps_[i].status == kRunning) steps_[i].status = kDone;
  }
  if (index >= 0 && index < count) steps_[index].status = kRunning;
  // Each new step starts with no progress and no retry note, so a retry count from an earlier step
  // does not carry over.
  label_.clear();
  done_ = 0;
  total_ = 0;
  retry_count_ = 0;
  retry_host_.clear();
  retry_what_.clear();
  retry_time_.reset();
}

ProgressFunc Task::ProgressFn(std::string label) {
  return
      [self = shared_from_this(), label = std::move(label)](std::int64_t done, std::int64_t total) {
        std::lock_guard lock(self->mu_);
        self->label_ = label;
        self->done_ = done;
        self->total_ = total;
        // Each progress report clears only the retry time, which hides the net note in Snapshot
        // until the next NetRetry; the count keeps growing within the step.
        self->retry_time_.reset();
      };
}

void Task::NetRetry(std::string_view url, std::string what) {
  // The URL is parsed and the clock read before the lock is taken, so neither call holds up
  // readers.
  std::string host = HostOf(url);
  util::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  ++retry_count_;
  retry_host_ = std::move(host);
  retry_what_ = std::move(what);
  retry_time_ = now;
}

void Task::Log(std::string line) {
  std::lock_guard lock(mu_);
  AppendLocked(std::move(line));
}

LogFunc Task::LogFn() {
  return [self = shared_from_this()](std::string_view line) { self->Log(std::string(line)); };
}

void Task::AppendLocked(std::string line) {
  // The first kLogHead lines are kept for good. Once any line has gone to the tail, every later
  // line goes there too, and the tail drops its oldest lines while the total exceeds kLogMax.
  // dropped_ counts the lost lines for Snapshot's marker line.
  if (log_tail_.empty() && log_head_.size() < kLogHead) {
    log_head_.push_back(std::move(line));
    return;
  }
  log_tail_.push_back(std::move(line));
  while (log_head_.size() + log_tail_.size() > kLogMax) {
    log_tail_.pop_front();
    ++dropped_;
  }
}

void Task::AddWarning(std::string kind, std::string title, std::string note,
                      std::vector<WarnItem> items) {
  std::lock_guard lock(mu_);
  warnings_.push_back(
      Warning{std::move(kind), std::move(title), std::move(note), std::move(items)});
}

void Task::SetPending(std::vector<PendingItem> items) {
  std::lock_guard lock(mu_);
  pending_ = std::move(items);
}

std::vector<PendingItem> Task::PendingItems() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::vector<PendingItem> Task::ResolvePending(const std::vector<std::string>& ids) {
  // The requested ids are copied so that each one can be used up by a single matching item.
  std::vector<std::string> wanted = ids;
  std::vector<PendingItem> moved;
  std::vector<PendingItem> kept;
  std::lock_guard lock(mu_);
  for (auto& item : pending_) {
    auto it = std::find(wanted.begin(), wanted.end(), item.id);
    if (it != wanted.end()) {
      wanted.erase(it);  // used up: a second item with this id stays pending
      moved.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  pending_ = std::move(kept);
  return moved;
}

void Task::Finish(std::string result) {
  {
    std::lock_guard lock(mu_);
    // A second Finish or Fail returns here, so the first result, error and step statuses stay.
    if (ended_) return;
    for (auto& step : steps_) {
      // Finish marks pending steps done as well, while Fail only turns the running step into an
      // error and leaves pending steps as they are.
      if (step.status == kRunning || step.status == kPending) step.status = kDone;
    }
    result_ = std::move(result);
    ended_ = true;
  }
  // Stop is requested after the lock is released, so stop callbacks run without holding the task
  // lock.
  stop_.request_stop();
}

void Task::Fail(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (auto& step : steps_) {
      if (step.status == kRunning) step.status = kError;
    }
    error_ = err.message();
    ended_ = true;
    // The error is also appended to the log, so it shows among the log lines of a snapshot.
    AppendLocked("❌ " + err.message());
  }
  stop_.request_stop();
}

Basics Task::BasicsLocked() const {
  return Basics{.id = id_,
                .title = title_,
                .kind = kind_,
                .label = label_,
                .done = done_,
                .total = total_,
                .ended = ended_,
                .error = error_,
                .result = result_};
}

tasks::Snapshot Task::Snapshot() const {
  // The clock is read before locking, so the retry age is measured against a time taken just
  // before the copy.
  util::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  tasks::Snapshot s;
  static_cast<Basics&>(s) = BasicsLocked();
  s.steps = steps_;
  // The extra slot leaves room for the marker line.
  s.log.reserve(log_head_.size() + log_tail_.size() + 1);
  s.log.assign(log_head_.begin(), log_head_.end());
  if (dropped_ > 0) s.log.push_back(fmt::format("……（中间的 {} 行太多，没有保留）……", dropped_));
  s.log.insert(s.log.end(), log_tail_.begin(), log_tail_.end());
  s.warnings = warnings_;
  s.pending = pending_;
  // The note is shown only while the task runs and since the last progress report. ago is
  // truncated to whole seconds, e.g. 90.7 s gives 90.
  if (retry_time_ && !ended_) {
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *retry_time_).count();
    s.net = tasks::NetRetry{retry_count_, retry_host_, retry_what_, ago};
  }
  return s;
}

tasks::Summary Task::Summary() const {
  std::lock_guard lock(mu_);
  tasks::Summary s;
  static_cast<Basics&>(s) = BasicsLocked();
  // A summary carries only the counts of warnings and pending items, not their contents.
  s.warning_count = static_cast<int>(warnings_.size());
  s.pending_count = static_cast<int>(pending_.size());
  return s;
}

}  // namespace th::tasks
