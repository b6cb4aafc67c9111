// Package modcart: per-server carts of Modrinth projects and uploaded jars.
//
// Each server instance, and the one server still being created in the wizard (the
// draft, owner key ""), keeps a cart of Modrinth projects to install and a list of jars
// the user uploaded. Both live in `<dir>/cart.json`; the uploaded jars are staged as
// `<dir>/local/<bucket>/<sha1>.jar` until installed. The service looks projects up on
// Modrinth when they are added, hands out copies, makes fingerprints with which a
// confirmed install checks that nothing changed, and lets one install run per server.
// Before an install it works out what a cart really needs on a server (ClosureWith, a
// Plan), takes stock of the server's folder (ScanLocal) and downloads the plan's files
// into it (Download), never over a file that is there.
//
// One Service exists per process (made by the catalog with New); it lives until the
// process ends. Every method may be called from any thread. `mu_` guards the carts,
// the uploaded-file lists and the cart file and is held across every save, never across
// a network request; `installMu_` only guards the install marks and is never held
// together with `mu_`; `hashMu_` only guards the cache of jar hashes. A failed save
// changes neither the file nor memory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "modcart/cart_file.h"
#include "modcart/checks.h"
#include "modcart/local_names.h"
#include "modcart/modrinth.h"
#include "modcart/plan.h"
#include "modcart/ranges.h"
#include "modcart/records.h"
#include "modinfo/modinfo.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::dl {
class Client;
}

namespace th::modcart {

// The caller's context for network calls: cancellation and an optional deadline. A
// cancelled call returns th::ErrCanceled; one past its deadline 502 "连不上 Modrinth：
// 等了太久没有回应".
struct Ctx {
  using Clock = std::chrono::steady_clock;
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  Ctx() = default;
  Ctx(std::stop_token s) : stop(std::move(s)) {}  // NOLINT: a token is a context
  Ctx(std::stop_token s, Clock::duration limit)
      : stop(std::move(s)), deadline(Clock::now() + limit) {}

  bool cancelled() const { return stop.stop_requested(); }
  bool expired() const { return Clock::now() >= deadline; }
  bool done() const { return cancelled() || expired(); }
};

struct Options {
  const util::Clock* clock = nullptr;  // null = the wall clock
  std::shared_ptr<dl::Client> client;  // null = the process's shared client
  // Downloads of Modrinth files: every file URL must have the scheme and host of `cdn`
  // (empty = the public CDN of app::Endpoints), and goes through `download_client`
  // (null = a guarded client that dials public addresses only, made at the first download).
  std::string cdn;
  std::shared_ptr<dl::Client> download_client;
  // Timing of Modrinth requests; production values by default, tests shorten them.
  std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_pause{1500};
  // The pause unit between the rounds of a file download.
  std::chrono::milliseconds download_pause{std::chrono::seconds(2)};
};

// What Add did: the owner's cart afterwards and the projects it left out.
struct AddResult {
  std::vector<Item> cart;
  std::vector<Skipped> skipped;
};

// A failed Add still reports its skipped projects: they ride on the error.
struct SkippedDetail : ErrorDetail {
  std::vector<Skipped> skipped;
};

// What AddLocal did: the entry, and whether the same content was already staged.
struct AddedLocal {
  LocalFile file;
  bool duplicate = false;
};

class Service;

// The client of file downloads: public addresses only, with the CDN of base `cdn` known.
std::shared_ptr<dl::Client> downloadClient(const std::string& cdn);

// The service over folder `dir` and the Modrinth API base `api` (trailing "/" dropped;
// empty = the public API of app::Endpoints, on which the service is `official` and
// checks download hosts). Reads the cart file; never fails: a damaged file is set aside
// as "cart.json.bad-<time>" (never over an earlier one) and the service starts empty
// (the staged jars then stay, at this start and every later one while a "cart.json.bad…"
// file is there).
std::shared_ptr<Service> New(std::string dir, std::string api, Options options = {});

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Carts (service.cpp) ---
  // A copy of the owner's cart (empty when there is none).
  std::vector<Item> List(const std::string& owner) const;
  // Looks up to 50 ids or slugs on Modrinth and appends the mods and plugins found.
  // Fails when nothing could be added (404 when nothing was found at all, else 400;
  // the skipped list rides on the error as SkippedDetail) or the cart would pass 50
  // entries.
  Result<AddResult> Add(const Ctx& ctx, const std::string& owner,
                        const std::vector<std::string>& ids);
  // Drops the items whose project id or slug equals one of `ids` exactly.
  Result<std::vector<Item>> RemoveMany(const std::string& owner,
                                       const std::vector<std::string>& ids);
  Result<std::vector<Item>> Remove(const std::string& owner, const std::string& id);
  // Empties the cart; the uploaded files stay.
  Status Clear(const std::string& owner);
  // Marks an install of `inst` as running; 409 while one runs. Call the returned
  // function once when the install ends (further calls do nothing).
  Result<std::function<void()>> BeginInstall(const std::string& inst);

  // --- Uploaded jars (staged.cpp, install_local.cpp) ---
  std::vector<LocalFile> Locals(const std::string& owner) const;
  // Checks the upload at `tmpPath` and moves it into the staging area as `name`. A
  // duplicate leaves the temporary file to the caller.
  Result<AddedLocal> AddLocal(const std::string& owner, const std::string& tmpPath,
                              const std::string& name);
  // Drops the entry with exactly this SHA-1 and its staged copy; the list afterwards.
  Result<std::vector<LocalFile>> RemoveLocal(const std::string& owner, const std::string& sha1);
  Status DropLocal(const LocalFile& file);
  // Drops the owner's cart and uploaded files and its staging folder.
  Status ClearAll(const std::string& owner);
  // Copies the staged jar into `folder` under its file name, never over a file there:
  // "copied", "same" (a file with that content is there) or "differs".
  Result<std::string> InstallLocal(const std::string& folder, const LocalFile& file) const;
  // The metadata of the staged copy.
  modinfo::Mod readStaged(const LocalFile& file) const;
  // Deletes the hidden temporaries that a download or copy into the server folder
  // `folder` left when the program was killed (".<name>.jar.download", its ".part" and
  // ".<name>.jar.copy"); those a download or copy is writing now stay. Returns how many
  // went.
  int SweepLeftovers(const std::string& folder) const;

  // --- The server's folder (download.cpp) ---
  // Downloads `file` into `folder` under its file name, checked by SHA-1, and returns
  // its path and whether something of that name was there already (then nothing is
  // downloaded or replaced). Refuses unusable names, a missing SHA-1 and URLs off the
  // CDN (502) before any request. A failure leaves no temporary file behind.
  struct Placed {
    std::string path;
    bool existed = false;
  };
  Result<Placed> Download(const Ctx& ctx, const std::string& folder,
                          const std::function<void(int64_t, int64_t)>& progress,
                          const File& file) const;
  // The stock of a mods or plugins folder; never fails (what cannot be read is left out).
  Local ScanLocal(const Ctx& ctx, const std::string& folder);

  // --- Dependencies (closure.cpp, checks.cpp) ---
  // What the cart `items` with the uploads `locals` really need on a server whose
  // folder holds `installed`, for `loaders` and `gameVersion` (empty = any). Fails with
  // the first Modrinth failure other than a missing project or version (502), or when
  // `ctx` ends; there is no plan then.
  Result<Plan> ClosureWith(const Ctx& ctx, const std::vector<Item>& items,
                           const std::vector<LocalFile>& locals, const Local& installed,
                           const std::vector<std::string>& loaders, const std::string& gameVersion);
  // Looks the uploads up on Modrinth in one request and appends one verdict per upload
  // to `plan->Local` (a failed lookup only sets `plan->LocalNote`).
  stagedSet inspectStaged(const Ctx& ctx, const std::vector<LocalFile>& uploads,
                          const std::vector<std::string>& loaders, const std::string& gameVersion,
                          Plan* plan);

  // --- Modrinth (client.cpp) ---
  // One page of mods or plugins for a server. 400 for a category the kind lacks.
  Result<SearchResult> Search(const Ctx& ctx, const std::string& query, const std::string& kind,
                              const std::vector<std::string>& loaders,
                              const std::string& gameVersion, const std::string& category,
                              int offset);
  // The projects of these ids or slugs, asked in batches of 100.
  Result<projectSet> projects(const Ctx& ctx, const std::vector<std::string>& ids);
  // A project's versions for these loaders (and game version, when given).
  Result<std::vector<mrVersion>> versions(const Ctx& ctx, const std::string& projectID,
                                          const std::vector<std::string>& loaders,
                                          const std::string& gameVersion);
  Result<mrVersion> version(const Ctx& ctx, const std::string& versionID);
  // The versions Modrinth knows by file SHA-1; unknown hashes are absent.
  Result<std::map<std::string, mrVersion>> versionFiles(const Ctx& ctx,
                                                        const std::vector<std::string>& sha1s);

  // --- Paths and settings ---
  const std::string& dir() const { return dir_; }
  const std::string& api() const { return api_; }
  bool official() const { return official_; }
  std::string path() const;        // <dir>/cart.json
  std::string stagedRoot() const;  // <dir>/local
  std::string stagedDir(const std::string& owner) const;
  std::string stagedPath(const std::string& owner, const std::string& sha1) const;

 private:
  friend std::shared_ptr<Service> New(std::string dir, std::string api, Options options);
  Service(std::string dir, std::string api, Options options);

  util::SysTime now() const;
  // Start-up: reads the cart file, checks the staged jars, sweeps the staging area.
  void load();
  // Whether a damaged cart file set aside earlier is still there (it may list uploads).
  bool badFileKept() const;

  // Saves both maps as the cart file. REQUIRES: mu_ held.
  Status write(const CartMap& carts, const LocalMap& locals) const;
  // Sets (or, for an empty list, drops) the owner's entry in a copy, saves, and only
  // then takes the copy. REQUIRES: mu_ held.
  Status putLocked(const std::string& owner, std::vector<Item> items);
  Status putLocalsLocked(const std::string& owner, std::vector<LocalFile> files);
  // The owner's uploaded files with `inst` set. REQUIRES: mu_ held.
  std::vector<LocalFile> localsLocked(const std::string& owner) const;
  // The entries of a cart file worth keeping: valid, unique, and still staged.
  LocalMap checkedLocals(const LocalMap& locals) const;
  // Deletes everything under the staging root that no kept entry refers to.
  void sweepStaged() const;

  // Marks a temporary in a server folder as being written while it lives, so that
  // SweepLeftovers passes it (and its ".part") over. Made before the file is.
  class busyTemp {
   public:
    busyTemp(const Service& s, std::string path);
    ~busyTemp();
    busyTemp(const busyTemp&) = delete;
    busyTemp& operator=(const busyTemp&) = delete;

   private:
    const Service& s_;
    const std::string path_;
  };

  // client.cpp
  struct answer;
  Result<answer> roundTrip(const Ctx& ctx, const std::string& method, const std::string& url,
                           const std::string* body) const;
  Status doJSON(const Ctx& ctx, const std::string& method, const std::string& url,
                const std::string* body, const std::function<Status(const Json&)>& decode) const;
  Status getJSON(const Ctx& ctx, const std::string& path,
                 const std::map<std::string, std::string>& query,
                 const std::function<Status(const Json&)>& decode) const;
  Status postJSON(const Ctx& ctx, const std::string& path, const OrderedJson& body,
                  const std::function<Status(const Json&)>& decode) const;
  Error ctxErr(const Ctx& ctx) const;

  const std::string dir_;
  const std::string api_;
  const bool official_;
  const Options options_;

  // The client of file downloads; see Options::download_client.
  std::shared_ptr<dl::Client> fileClient() const;
  mutable std::once_flag fileClientOnce_;
  mutable std::shared_ptr<dl::Client> fileClient_;  // set once by fileClient

  mutable std::mutex mu_;
  CartMap carts_;    // guarded by mu_; no empty lists
  LocalMap locals_;  // guarded by mu_; no empty lists

  std::mutex installMu_;
  std::set<std::string> installing_;  // guarded by installMu_

  // Held by a sweep from its listing to its last removal, so no temporary is begun in
  // between.
  mutable std::mutex busyMu_;
  mutable std::multiset<std::string> busy_;  // paths of busyTemp; guarded by busyMu_

  // SHA-1 values of jars by path, kept while size and modification time stay the same.
  struct hashed {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string sha1;
  };
  Result<std::string> jarSHA1(const std::string& path);
  std::mutex hashMu_;
  std::map<std::string, hashed> hashes_;  // guarded by hashMu_
};

// The first 16 hex digits of the SHA-256 of the items' project ids, sorted and joined
// by line feeds; the order of the items does not matter.
std::string Fingerprint(const std::vector<Item>& items);
// The same over the SHA-1 values of uploaded files.
std::string LocalFingerprint(const std::vector<LocalFile>& files);
// The union by project id (by SHA-1) in order of first appearance; an entry keeps the
// fields of its first occurrence.
std::vector<Item> Merge(const std::vector<std::vector<Item>>& lists);
std::vector<LocalFile> MergeLocal(const std::vector<std::vector<LocalFile>>& lists);

// The name of a Modrinth project type in a skip reason ("shader" → "光影").
std::string kindName(const std::string& projectType);

}  // namespace th::modcart
