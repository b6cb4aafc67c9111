/*
 * Implements the closure's view of Modrinth. Project records live in projects_ under mu_;
 * loadProjects fills them in batches and store one by one, while project and decorate read them.
 * Versions by id are cached in byVersion_ with no lock, because only the closure's thread calls
 * version and fillProject. resolveMany spreads resolve over threads bounded by a semaphore and
 * gathers the outcomes into one map.
 */
#include "modcart/resolver.h"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "util/thread_start.h"

namespace th::modcart {

void resolver::store(mrProject p) {
  std::lock_guard lock(mu_);
  std::string id = p.ID;
  // emplace leaves an existing entry in place, so the first record of an id wins.
  projects_.emplace(std::move(id), std::move(p));
}

mrProject resolver::project(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(id);
  // A copy is returned, so the caller holds no reference into the map once the lock is released.
  return it == projects_.end() ? mrProject{.ID = id} : it->second;
}

Status resolver::loadProjects(const Ctx& ctx, const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      // An id Modrinth could not have given would only fail the whole batch.
      if (!validID(id) || projects_.count(id) > 0) continue;
      // Each id is asked only once, even when it appears several times in ids.
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    }
  }
  if (wanted.empty()) return Ok();
  auto got = s_.projects(ctx, wanted);  // never under the lock
  if (!got) return got.error();
  std::lock_guard lock(mu_);
  // Unlike store, this assignment overwrites any record of the same id stored meanwhile.
  for (mrProject& p : *got) projects_[p.ID] = std::move(p);
  return Ok();
}

Result<mrVersion> resolver::version(const Ctx& ctx, const std::string& id) {
  if (auto it = byVersion_.find(id); it != byVersion_.end()) return it->second;
  auto v = s_.version(ctx, id);
  // Only successes are cached; a failed lookup is asked again on the next call.
  if (v) byVersion_[id] = *v;
  return v;
}

Status resolver::fillProject(const Ctx& ctx, need* n) {
  if (n->dep.VersionID.empty() || !n->dep.ProjectID.empty()) return Ok();
  auto v = version(ctx, n->dep.VersionID);
  // A version Modrinth does not have leaves the need without a project instead of failing the
  // closure; any other error ends it.
  if (!v) return IsNotFound(v.error()) ? Ok() : Status(v.error());
  n->dep.ProjectID = v->ProjectID;
  return Ok();
}

resolved resolver::resolve(const Ctx& ctx, const std::string& id) {
  auto vs = s_.versions(ctx, id, loaders_, mc_);
  if (!vs) {
    // Not-found becomes a reason to show the user; any other failure goes into err.
    if (IsNotFound(vs.error())) return {.reason = "Modrinth 上找不到这个项目"};
    return {.err = vs.error()};
  }
  auto pick = pickVersion(*vs, loaders_, mc_);
  if (!pick) return {.reason = "没有 " + describe(loaders_, mc_) + " 能用的版本"};
  return {.file = decorate(fileOf(*pick), project(id))};
}

std::map<std::string, resolved> resolver::resolveMany(const Ctx& ctx,
                                                      const std::vector<std::string>& ids) {
  std::map<std::string, resolved> out;
  std::mutex outMu;
  // Each start first takes a slot, and each lookup gives its slot back when done, so with
  // kMaxLookups running the loop waits for one to finish before starting the next.
  std::counting_semaphore<kMaxLookups> slots(kMaxLookups);
  std::vector<std::jthread> running;
  for (const std::string& id : ids) {
    slots.acquire();
    // id is captured by value because the loop variable changes; out, outMu, slots and ctx by
    // reference, which holds because every thread is joined before they go out of scope.
    auto lookup = [&, id] {
      resolved r = resolve(ctx, id);
      {
        std::lock_guard lock(outMu);
        out[id] = std::move(r);
      }
      slots.release();
    };
    // Without a thread to be had the lookup runs on this one.
    auto started = util::StartJThread(lookup);
    if (started) {
      running.push_back(std::move(*started));
    } else {
      lookup();
    }
  }
  running.clear();  // joins every lookup
  return out;
}

File resolver::decorate(File file, const mrProject& project) {
  // orID falls back to the project id when the record has no title, as with a record project()
  // built from the id alone.
  file.Title = orID(project.Title, file.ProjectID);
  file.Slug = project.Slug;
  file.License = project.License.ID;
  return file;
}

}  // namespace th::modcart
