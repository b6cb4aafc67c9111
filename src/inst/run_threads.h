// RunThreads: the background threads of the server runs of one Manager (output pumps,
// stop watchers, crash hand-offs) and the child processes those runs started.
//
// The Manager owns one and destroys it first: the destructor asks every thread to stop,
// kills every child still running (so that the pumps see their output end) and joins
// every thread, so that no run thread outlives what it uses. Threads started while it is
// being destroyed are not started at all.
//
// Threads: Spawn and Track may be called from any thread, also from a run thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "inst/manager.h"

namespace th::platform {
class Process;
}

namespace th::inst {

class RunThreads {
 public:
  RunThreads() = default;
  ~RunThreads();
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  // Runs `fn` on a thread of its own; its token is stopped when the owner goes away.
  // Runs nothing and returns an error once the owner is going away ("程序正在退出") or
  // when the system gives no thread (util::ThreadStartError()).
  Status Spawn(std::function<void(std::stop_token)> fn);
  // A child to kill when the owner goes away (kept weakly).
  void Track(const std::shared_ptr<platform::Process>& process);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Joins the threads that have finished. REQUIRES: mu_ held.
  void PruneLocked();

  std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  std::list<Entry> threads_;
  std::vector<std::weak_ptr<platform::Process>> processes_;
};

}  // namespace th::inst
