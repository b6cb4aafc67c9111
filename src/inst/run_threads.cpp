/*
 * Keeps the run threads and tracked child processes of one owner under one mutex. Spawn adds a
 * thread and joins the ones that have finished, and Track keeps weak handles to children. The
 * destructor takes both lists under the lock, then stops, kills and joins outside it.
 */
#include "inst/run_threads.h"

#include <algorithm>

#include "platform/process.h"
#include "util/thread_start.h"

namespace th::inst {

RunThreads* NewRunThreads() { return new RunThreads(); }

void RunThreadsDeleter::operator()(RunThreads* r) const { delete r; }

RunThreads::~RunThreads() {
  // The lists are taken out under the lock and joined after it is released. A run thread that
  // calls Spawn or Track while exiting then sees closing_ and returns, instead of blocking on mu_
  // while its own join waits.
  std::list<Entry> threads;
  std::vector<std::weak_ptr<platform::Process>> processes;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    threads.swap(threads_);
    processes.swap(processes_);
  }
  for (auto& e : threads) e.thread.request_stop();
  for (auto& weak : processes) {
    // Killing a child ends its output, so pump threads blocked on reading it return and their join
    // can finish.
    if (auto p = weak.lock()) (void)p->Kill();
  }
  for (auto& e : threads) {
    if (e.thread.joinable()) e.thread.join();
  }
}

Status RunThreads::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return Error("程序正在退出");
  PruneLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = util::StartJThread([fn = std::move(fn), done](std::stop_token stop) {
    fn(stop);
    // Set only after fn returns, so PruneLocked never joins a thread whose body is still running.
    done->store(true);
  });
  if (!started) return started.error();
  threads_.push_back(Entry{.done = done, .thread = std::move(*started)});
  return Ok();
}

void RunThreads::Track(const std::shared_ptr<platform::Process>& process) {
  std::lock_guard lock(mu_);
  // Expired handles are dropped on each call, so the list does not grow with every past run.
  std::erase_if(processes_, [](const auto& weak) { return weak.expired(); });
  processes_.push_back(process);
}

void RunThreads::PruneLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has finished: this returns at once
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace th::inst
