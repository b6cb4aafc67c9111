// Importing a Modrinth or CurseForge modpack as a new server: the server is created from
// the pack's core as any server is, then the pack's files are downloaded through a
// guarded client (six at a time), the override folders are unpacked over the folder, and
// every file that cannot be fetched automatically becomes a pending item on the task
// (and in "导入待决清单.txt"), which the user decides later.
//
// One Importer lives for the whole process beside the instance manager; it keeps the
// table of tasks with pending files. Start functions run on the caller's thread and
// return the task id; the work runs on a manager thread. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modpack/curseforge.h"
#include "modpack/pack.h"
#include "modpack/policy.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::inst {
class Instance;
class Manager;
struct CreateReq;
}  // namespace th::inst
namespace th::dl {
class Client;
}
namespace th::tasks {
class Task;
struct PendingItem;
}  // namespace th::tasks

namespace th::modpack {

struct ImportOptions {
  // The allow-list and the CurseForge API.
  const app::Endpoints* endpoints = nullptr;  // null: the real services
  // Whether the user trusts a host for modpacks. Null: the settings' "modpack" hosts.
  TrustFn trust;
  // A new guarded client for one import (or one trust download). Null: newPackClient.
  std::function<std::shared_ptr<dl::Client>()> new_client;
  // Timing of the file downloads; the defaults are the production values.
  std::chrono::milliseconds fetch_idle{std::chrono::seconds(90)};
  std::chrono::milliseconds fetch_pause{std::chrono::seconds(2)};
  int parallel = 6;
  // Records a host the user trusted through a download. Null: the settings' "modpack"
  // hosts (app::TrustHost).
  std::function<void(const std::string& host)> on_trust;
  // Name resolution of the public-host test of trust downloads. Null: the system's.
  LookupFn lookup;
};

// What the manager remembers of an import task with pending files.
struct pendingRef {
  std::string name;
  util::SysTime created{};
};

// One decision on a pending item.
struct PendingAction {
  std::string id;
  std::string act;   // "skip", "local" or "trust"
  std::string path;  // "local": a file or a folder
  std::string url;   // "trust": one of the item's addresses
  bool ack = false;  // "trust": the user confirmed the host
};

// The outcome of one decision.
struct ResolveOutcome {
  std::string id, act, path;
  bool ok = false;
  std::string note;
};

class Importer {
 public:
  Importer(inst::Manager& mgr, ImportOptions options);

  // Starts the import of `pack` (a "server" pack goes to importServerAsync). The caller's
  // request is copied. Errors before the task leave the archive to the caller.
  Result<std::string> ImportModpackAsync(const Pack& pack, const std::string& cf_key,
                                         const inst::CreateReq& req);

  const Policy& policy() const { return policy_; }
  const CFApi& cf() const { return cf_; }

  // Decisions on the pending items of an import task, one batch at a time: "skip",
  // "local" (a file, or a folder to search, on this computer) or "trust" (download from
  // one of the item's addresses after the user confirmed the host). The outcomes in
  // decision order and the items still pending. Whole-batch refusals are errors.
  Result<std::pair<std::vector<ResolveOutcome>, std::vector<tasks::PendingItem>>>
  ResolveImportPending(std::stop_token stop, const std::string& task_id,
                       const std::vector<PendingAction>& actions);

  // The table of tasks with pending files.
  void rememberPending(const std::string& task_id, const std::string& name);
  void forgetPending(const std::string& task_id);
  std::optional<pendingRef> pendingOf(const std::string& task_id) const;

 private:
  Status runImport(std::stop_token stop, tasks::Task& task, const Pack& pack,
                   const std::string& dir, const std::string& cf_key, const inst::CreateReq& req);
  std::shared_ptr<dl::Client> newClient() const;
  // The listed server a task's pending files belong to, or why there is none.
  Result<std::shared_ptr<inst::Instance>> pendingInstance(const std::string& task_id) const;
  std::pair<bool, std::string> pendingTrustDownload(std::stop_token stop, const inst::Instance& in,
                                                    const std::string& url, bool confirmed,
                                                    const tasks::PendingItem& item);
  TrustFn trust() const;

  inst::Manager& mgr_;
  ImportOptions options_;
  Policy policy_;
  CFApi cf_;
  std::vector<std::string> known_suffixes_;

  std::mutex resolveMu_;
  mutable std::mutex pendMu_;
  std::map<std::string, pendingRef> pendingInst_;
};

// The guarded client of pack downloads: public addresses only, https redirects only.
// `known` hosts skip the name check behind a proxy.
std::shared_ptr<dl::Client> newPackClient(std::function<bool(std::string_view)> known);

// "a、b、c" or, past `n` names, the first `n` and "、…等 %d 个".
std::string shortNames(const std::vector<std::string>& names, size_t n);

// The files kept (first of each letter-case-folded, cleaned path) and the paths dropped.
std::pair<std::vector<File>, std::vector<std::string>> dedupeDownloads(std::vector<File> files);

// The pending items of `files` (ids "p1"...), as the task lists them.
std::vector<tasks::PendingItem> pendingItems(const std::vector<PendingFile>& files);

// Writes (or, for an empty list, deletes) "导入待决清单.txt" in `dir`; errors ignored.
void writePendingReport(const std::string& dir, const std::vector<tasks::PendingItem>& items);

// The pending file of an unresolved CurseForge reference, with its warning label and link.
struct CFPending {
  std::string label, link;
  PendingFile file;
};
CFPending cfPendingOf(const CFRef& ref, const std::string& site);
std::string cfWhySummary(const std::vector<CFRef>& refs);
std::string cfPlacement(const std::vector<File>& files);

// The first existing regular file for `path` in a local source folder, or "".
std::string findLocalFile(const std::string& folder, const std::string& path);
// Copies through "<to>.part", replacing `to` only when the copy is complete.
Status copyLocalFile(const std::string& from, const std::string& to);

}  // namespace th::modpack
