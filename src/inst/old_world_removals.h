// The removals of the old worlds that restores swapped out (restore_staging.h): those of
// a restore that has answered, and at start-up those a killed program left behind. They
// run on a thread of the manager, so that neither a restore's answer nor the program's
// start waits for a slow disk to remove hundreds of thousands of files.
//
// A deletion of the server's folder takes its removals over: it stops them, waits until
// none of them is running and removes what they had left itself, so that two removals
// never work in one folder at once (each would meet files the other took away).
//
// Threads: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace th::inst {

// Removes one discarded staging folder; stops between entries when `stop` is requested.
using RemoveOldWorldFn = std::function<void(const std::filesystem::path&, std::stop_token)>;

// One discarded staging folder to remove, of one server folder.
struct OldWorldRemoval;

class OldWorldRemovals {
 public:
  OldWorldRemovals() = default;
  OldWorldRemovals(const OldWorldRemovals&) = delete;
  OldWorldRemovals& operator=(const OldWorldRemovals&) = delete;

  // Registers the discarded staging folders `paths` of server folder `dir`; Run removes
  // them. A take-over of `dir` sees them from now on.
  std::vector<std::shared_ptr<OldWorldRemoval>> Add(
      const std::string& dir, const std::vector<std::filesystem::path>& paths);
  // Removes the folders of `removals` one after the other with `remove`, skipping those
  // taken over. When `stop` is requested (the manager goes away) the one running stops
  // between entries and the rest is left, with a log line each, to the next start.
  void Run(const std::vector<std::shared_ptr<OldWorldRemoval>>& removals,
           const RemoveOldWorldFn& remove, std::stop_token stop);
  // Stops the removals of server folder `dir`, waits until none of them runs and returns
  // their folders (some perhaps half removed, some gone), for the caller to remove.
  std::vector<std::filesystem::path> TakeOver(const std::string& dir);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<OldWorldRemoval>> pending_;  // guarded by mu_: not yet ended
};

}  // namespace th::inst
