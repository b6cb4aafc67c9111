/*
 * Registers every task created in this process in a map keyed by id, with ids drawn from a counter
 * under one mutex. List walks the counter downward to get newest-first order out of the unordered
 * map. It then reads each summary after releasing the manager lock, so the manager lock and a
 * task's lock are never held together.
 */
#include "tasks/manager.h"

namespace th::tasks {
namespace {

std::string IdOf(std::int64_t seq) { return "t" + std::to_string(seq); }

}  // namespace

Manager::Manager(const util::Clock& clock) : clock_(clock) {}

NewTask Manager::New(std::string title, const std::vector<std::string>& steps) {
  std::lock_guard lock(mu_);
  ++seq_;
  // seq_ is incremented before use, so the first id is "t1".
  std::string id = IdOf(seq_);
  auto task = Task::Make(id, std::move(title), steps, clock_);
  tasks_.emplace(std::move(id), task);
  return NewTask{task, task->StopToken()};
}

std::shared_ptr<Task> Manager::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(std::string(id));
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<Summary> Manager::List() const {
  std::vector<std::shared_ptr<Task>> newest_first;
  {
    std::lock_guard lock(mu_);
    newest_first.reserve(tasks_.size());
    // For example, seq_ 3 looks up t3, t2 and t1, skipping any id that is not in the map.
    for (std::int64_t n = seq_; n >= 1; --n) {
      auto it = tasks_.find(IdOf(n));
      if (it != tasks_.end()) newest_first.push_back(it->second);
    }
  }
  std::vector<Summary> out;
  out.reserve(newest_first.size());
  for (const auto& task : newest_first) out.push_back(task->Summary());
  return out;
}

std::unique_ptr<Manager> NewManager(const util::Clock& clock) {
  return std::make_unique<Manager>(clock);
}

}  // namespace th::tasks
