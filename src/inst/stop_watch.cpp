// The stop watcher: ends a server that is still running its stop-asked run after the
// stop limit.
#include <condition_variable>
#include <mutex>

#include "inst/instance.h"
#include "inst/manager.h"
#include "platform/process.h"
#include "procutil/console.h"

namespace th::inst {

void Manager::watchStop(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec,
                        std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + options_.stop_limit;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Sleeps one step, or less when the manager goes away.
      cv.wait_for(lock, stop, options_.stop_watch_step, [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::lock_guard lock(in->procMu);
    if (in->proc != rec) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      in->Console->Append("[Tarnhold] 停止超时，强制结束进程");
      rec->endedAtLimit = true;  // told at exit (ShutdownAll)
      (void)rec->cmd->Kill();
      return;
    }
  }
}

}  // namespace th::inst
