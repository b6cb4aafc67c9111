// The registry of the background tasks of the process.
//
// The manager hands out the ids "t1", "t2", ... in order of creation and keeps every
// task until it is destroyed itself (tasks are not persisted; ids start again at t1
// in the next run). The instance manager makes one and holds it.
//
// Thread safety: all methods may be called from any thread. The manager's lock and a
// task's lock are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tasks/records.h"
#include "tasks/task.h"
#include "util/clock.h"

namespace th::tasks {

// What Manager::New hands the job: the task and its stop token, which is requested
// when the task finishes or fails and by nothing else.
struct NewTask {
  std::shared_ptr<Task> task;
  std::stop_token stop;
};

class Manager {
 public:
  // `clock` dates the retry notes and must outlive the manager and its tasks.
  explicit Manager(const util::Clock& clock = util::WallClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new running task with the given title and steps, all pending.
  NewTask New(std::string title, const std::vector<std::string>& steps);

  // The task with that id, or null.
  std::shared_ptr<Task> Get(std::string_view id) const;

  // The summary of every task, newest first.
  std::vector<Summary> List() const;

 private:
  const util::Clock& clock_;
  mutable std::mutex mu_;  // guards seq_ and tasks_
  std::int64_t seq_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Task>> tasks_;
};

std::unique_ptr<Manager> NewManager(const util::Clock& clock = util::WallClock());

}  // namespace th::tasks
