/*
 * Keeps the removals of discarded staging folders in one list shared by the worker that runs them
 * and any thread that takes a server folder's removals over. Add registers the removals and Run
 * works through them. TakeOver marks those of a folder as taken, stops them, drops the ones not
 * yet started and waits until Run has ended the one that is running. The `running` and `taken`
 * flags and the list are read and changed only under `mu_`.
 */
#include "inst/old_world_removals.h"

#include <algorithm>

#include "util/log.h"

namespace th::inst {

namespace fs = std::filesystem;

// Each removal has its own stop source, so a take-over can stop one folder's removal without
// stopping the others in the same Run.
struct OldWorldRemoval {
  std::string dir;
  fs::path path;
  std::stop_source stop;  // requested by a take-over or when the manager goes away
  bool running = false;   // guarded by the registry's mutex
  bool taken = false;     // likewise: a take-over has it now
};

std::vector<std::shared_ptr<OldWorldRemoval>> OldWorldRemovals::Add(
    const std::string& dir, const std::vector<fs::path>& paths) {
  std::vector<std::shared_ptr<OldWorldRemoval>> out;
  for (const auto& path : paths) {
    auto r = std::make_shared<OldWorldRemoval>();
    r->dir = dir;
    r->path = path;
    out.push_back(std::move(r));
  }
  // The records are built before the lock is taken; only the insert into `pending_` needs it.
  std::lock_guard lock(mu_);
  pending_.insert(pending_.end(), out.begin(), out.end());
  return out;
}

void OldWorldRemovals::Run(const std::vector<std::shared_ptr<OldWorldRemoval>>& removals,
                           const RemoveOldWorldFn& remove, std::stop_token stop) {
  for (const auto& r : removals) {
    {
      std::lock_guard lock(mu_);
      // A taken removal was already dropped from `pending_` by TakeOver, and its caller removes
      // the folder itself.
      if (r->taken) continue;
      r->running = true;
    }
    if (!stop.stop_requested()) {
      // While `remove` runs, a stop of the whole Run also stops this one removal; the removal's
      // own token also answers a take-over.
      std::stop_callback forward(stop, [r] { r->stop.request_stop(); });
      remove(r->path, r->stop.get_token());
    }
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      r->running = false;
      taken = r->taken;
      std::erase(pending_, r);
    }
    // Wakes a TakeOver that waits until no removal of its folder is left in `pending_`.
    cv_.notify_all();
    std::error_code ec;
    // A folder still present after a stop is logged only when no take-over owns it.
    if (!taken && fs::exists(fs::symlink_status(r->path, ec))) {
      util::Logf("还原备份换下来的旧世界还没删完，下次启动时再删：{}", r->path.string());
    }
  }
}

std::vector<fs::path> OldWorldRemovals::TakeOver(const std::string& dir) {
  std::vector<fs::path> out;
  std::unique_lock lock(mu_);
  for (const auto& r : pending_) {
    if (r->dir != dir) continue;
    r->taken = true;
    r->stop.request_stop();
    out.push_back(r->path);
  }
  // Those not started yet are never started; the one running ends at its next entry.
  std::erase_if(pending_, [&](const auto& r) { return r->dir == dir && !r->running; });
  cv_.wait(lock, [&] {
    return std::none_of(pending_.begin(), pending_.end(),
                        [&](const auto& r) { return r->dir == dir; });
  });
  return out;
}

}  // namespace th::inst
