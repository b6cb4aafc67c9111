// The dependency closure of a cart: a file for every cart project, the required
// dependencies nothing else provides (three levels deep), optional ones, declared
// incompatibilities, and what the uploads and the server's folder already hold.
#include <algorithm>
#include <set>

#include "modcart/resolver.h"

namespace th::modcart {

namespace {

// ClosureWith's loop examines at most this many levels of dependencies.
constexpr int kMaxLevels = 3;
// Title of an unresolved dependency that has neither a project nor a file name.
constexpr std::string_view kUnknownDep = "未知的前置";

// The working state of one closure.
struct closure {
  // References to ClosureWith's arguments; a closure must not outlive that call.
  const Ctx& ctx;
  const Local& installed;
  const std::vector<std::string>& loaders;
  const std::string& mc;
  resolver r;
  Plan plan;
  stagedSet staged;
  // inCart holds cart project ids, settled the ids whose outcome is already decided, embedded the
  // ids some examined file declares as embedded.
  std::set<std::string> inCart, settled, embedded;
  // Project id -> title of the file that first asked for it within the level that added it; used
  // in Unresolved, Missing and Optional entries.
  std::map<std::string, std::string> requiredBy;
  // Optional candidates, reported in optionalOrder's discovery order only if still not dealt with
  // at the end.
  std::map<std::string, DepInfo> optionalCands;
  std::vector<std::string> optionalOrder;
  // Collected over all levels and checked once every file of the plan is known.
  std::vector<need> incompatible;

  bool dealtWith(const std::string& id) const {
    return inCart.count(id) > 0 || settled.count(id) > 0 || embedded.count(id) > 0;
  }

  // The project is there already: an upload covers it, or the server's folder has it
  // (recorded as a hit when `hit`).
  bool provided(const mrProject& p, bool hit) {
    // Uploads are checked first, and a covering upload records no hit.
    if (staged.covers(p, "")) return true;
    auto [name, has] = installed.has(p, "");
    if (has && hit) plan.addHit(name);
    return has;
  }

  Status level(int lvl, std::vector<File>* frontier);
  Status pin(std::vector<need>* required, std::map<std::string, File>* pinned);
  Status walkRequired(const std::vector<need>& required, const std::map<std::string, File>& pinned,
                      std::vector<File>* next);
  Status walkOptional(const std::vector<need>& optional);
  Status incompatibilities();
};

// Required dependencies that name an exact version are fetched here; a compatible version is
// pinned to its project and an incompatible one is dropped, so walkRequired resolves that project
// normally.
Status closure::pin(std::vector<need>* required, std::map<std::string, File>* pinned) {
  for (need& n : *required) {
    // Only version-specific dependencies are pinned.
    if (n.dep.VersionID.empty()) continue;
    if (!n.dep.ProjectID.empty() &&
        (inCart.count(n.dep.ProjectID) || settled.count(n.dep.ProjectID))) {
      continue;
    }
    auto v = r.version(ctx, n.dep.VersionID);
    if (!v) {
      // Only a missing version is tolerated; any other error ends the whole closure.
      if (!IsNotFound(v.error())) return v.error();
      // Without a project id there is nothing to fall back on, so the dependency is reported and
      // marked skip; with one, normal resolution takes over.
      if (n.dep.ProjectID.empty()) {
        plan.Unresolved.push_back(
            {.Title = n.dep.FileName.empty() ? std::string(kUnknownDep) : n.dep.FileName,
             .Reason = n.of + " 需要的那个版本在 Modrinth 上已经没有了"});
        n.skip = true;
      }
      continue;
    }
    // A dependency named only by version gets its project from that version.
    if (n.dep.ProjectID.empty()) n.dep.ProjectID = v->ProjectID;
    if (compatible(loaders, mc, *v)) (*pinned)[v->ProjectID] = fileOf(*v);
  }
  return Ok();
}

Status closure::walkRequired(const std::vector<need>& required,
                             const std::map<std::string, File>& pinned, std::vector<File>* next) {
  // Ordered and free of duplicates, so each project is resolved once per level.
  std::vector<std::string> list;
  for (const need& n : required) {
    if (n.skip) continue;
    const std::string& id = n.dep.ProjectID;
    if (id.empty()) {
      plan.Unresolved.push_back(
          {.Title = n.dep.FileName.empty() ? std::string(kUnknownDep) : n.dep.FileName,
           .Reason = n.of + " 需要它，但 Modrinth 上没写明是哪个项目"});
      continue;
    }
    if (dealtWith(id) || std::find(list.begin(), list.end(), id) != list.end()) continue;
    // Already uploaded or installed: settled, with an installed copy recorded as a hit.
    if (provided(r.project(id), true)) {
      settled.insert(id);
      continue;
    }
    list.push_back(id);
    requiredBy[id] = n.of;
  }

  // Pinned projects need no lookup.
  std::vector<std::string> lookup;
  for (const std::string& id : list) {
    if (pinned.count(id) == 0) lookup.push_back(id);
  }
  auto results = r.resolveMany(ctx, lookup);
  for (const std::string& id : list) {
    // Settled before the outcome is known, so a failed project is not retried at a deeper level.
    settled.insert(id);
    const mrProject p = r.project(id);
    File file;
    if (auto pin = pinned.find(id); pin != pinned.end()) {
      file = resolver::decorate(pin->second, p);
    } else {
      resolved& res = results[id];
      // One failed lookup ends the whole closure.
      if (res.err) return *res.err;
      if (!res.reason.empty()) {
        plan.Unresolved.push_back({.ProjectID = id,
                                   .Title = orID(p.Title, id),
                                   .Reason = requiredBy[id] + " 需要它，但" + res.reason});
        continue;
      }
      file = std::move(res.file);
    }
    // Checked again with the chosen file name, since an upload or installed jar may match only by
    // name.
    if (staged.covers(p, file.FileName)) continue;
    if (auto [name, has] = installed.has(p, file.FileName); has) {
      plan.addHit(name);
      continue;
    }
    // A new dependency goes into Files, into Missing as required, and into the next frontier so
    // its own dependencies are walked.
    file.FromDep = true;
    file.DependencyOf = requiredBy[id];
    plan.Files.push_back(file);
    plan.Missing.push_back(
        {.Project = brief(file), .DependencyType = "required", .DependencyOf = file.DependencyOf});
    next->push_back(std::move(file));
  }
  return Ok();
}

// Optional candidates are not marked settled, so a later level can still require them.
Status closure::walkOptional(const std::vector<need>& optional) {
  std::vector<std::string> queued;
  for (const need& n : optional) {
    const std::string& id = n.dep.ProjectID;
    if (id.empty() || dealtWith(id) || optionalCands.count(id) > 0 ||
        std::find(queued.begin(), queued.end(), id) != queued.end()) {
      continue;
    }
    // No hit is recorded for optional dependencies.
    if (provided(r.project(id), false)) continue;
    queued.push_back(id);
    requiredBy[id] = n.of;
  }
  auto results = r.resolveMany(ctx, queued);
  for (const std::string& id : queued) {
    resolved& res = results[id];
    if (res.err) return *res.err;
    // An optional dependency that cannot be resolved is dropped without a report.
    if (!res.reason.empty()) continue;
    optionalCands[id] = {
        .Project = brief(res.file), .DependencyType = "optional", .DependencyOf = requiredBy[id]};
    optionalOrder.push_back(id);
  }
  return Ok();
}

// Splits the dependencies of the frontier's files by type; types other than these four are
// ignored.
Status closure::level(int lvl, std::vector<File>* frontier) {
  std::vector<need> required, optional, embeds;
  for (const File& f : *frontier) {
    for (const MRDep& d : f.Deps) {
      need n{.dep = d, .of = f.Title};
      if (d.DependencyType == "required") {
        required.push_back(std::move(n));
      } else if (d.DependencyType == "optional") {
        // Only the first level, that is cart items and uploads, contributes optional dependencies.
        if (lvl == 1) optional.push_back(std::move(n));
      } else if (d.DependencyType == "incompatible") {
        incompatible.push_back(std::move(n));
      } else if (d.DependencyType == "embedded") {
        embeds.push_back(std::move(n));
      }
    }
  }
  std::map<std::string, File> pinned;
  // Pinning runs first because it can fill in missing project ids of required dependencies.
  if (Status s = pin(&required, &pinned); !s) return s;
  for (std::vector<need>* list : {&optional, &embeds}) {
    for (need& n : *list) {
      if (Status s = r.fillProject(ctx, &n); !s) return s;
    }
  }
  // Filled before walkRequired, so a required dependency that another file of the same level
  // embeds is already dealt with.
  for (const need& n : embeds) {
    if (!n.dep.ProjectID.empty()) embedded.insert(n.dep.ProjectID);
  }
  std::vector<std::string> ids;
  for (const std::vector<need>* list : {&required, &optional}) {
    for (const need& n : *list) {
      if (!n.dep.ProjectID.empty()) ids.push_back(n.dep.ProjectID);
    }
  }
  // Required and optional projects are loaded together before the walks read them through
  // r.project.
  if (Status s = r.loadProjects(ctx, ids); !s) return s;

  std::vector<File> next;
  if (Status s = walkRequired(required, pinned, &next); !s) return s;
  if (Status s = walkOptional(optional); !s) return s;
  *frontier = std::move(next);
  return Ok();
}

Status closure::incompatibilities() {
  std::map<std::string, std::string> versionOf;  // project id -> version id in the plan
  // Plan files first, then recognised uploads, which override the version for the same project.
  for (const File& f : plan.Files) versionOf[f.ProjectID] = f.VersionID;
  for (const stagedFile& sf : staged.files) {
    if (sf.ver) versionOf[sf.ver->ProjectID] = sf.ver->ID;
  }
  std::vector<std::string> ids;
  for (need& n : incompatible) {
    if (Status s = r.fillProject(ctx, &n); !s) return s;
    if (!n.dep.ProjectID.empty()) ids.push_back(n.dep.ProjectID);
  }
  if (Status s = r.loadProjects(ctx, ids); !s) return s;

  for (const need& n : incompatible) {
    const std::string& id = n.dep.ProjectID;
    if (id.empty()) continue;
    const mrProject p = r.project(id);
    const std::string name = orID(p.Title, id);
    auto planned = versionOf.find(id);
    std::string msg;
    // A version-specific incompatibility only counts when exactly that version is planned or
    // uploaded.
    if (!n.dep.VersionID.empty()) {
      if (planned != versionOf.end() && planned->second == n.dep.VersionID) {
        msg = fmt::format("{} 和 {} 的这个版本不兼容，不能一起装", n.of, name);
      }
    } else if (inCart.count(id) > 0) {
      msg = fmt::format("{} 和 {} 不兼容，不能一起装", n.of, name);
    } else if (staged.has(id)) {
      msg = fmt::format("{} 和本地文件 {} 不兼容，不能一起装", n.of,
                        staged.files[staged.byProject.at(id)].lf.FileName);
    } else if (planned != versionOf.end()) {
      msg = fmt::format("{} 和 {}（自动补的前置）不兼容", n.of, name);
    } else if (auto idx = staged.covers(p, n.dep.FileName)) {
      msg =
          fmt::format("{} 和本地文件 {} 不兼容，不能一起装", n.of, staged.files[*idx].lf.FileName);
    } else if (auto [have, has] = installed.has(p, n.dep.FileName); has) {
      msg = fmt::format("{} 和服务器里已有的 {} 不兼容", n.of, have);
    }
    // Dependencies matching no branch produce no conflict.
    if (!msg.empty()) plan.addConflict(msg);
  }
  return Ok();
}

}  // namespace

// Builds a Plan from cart items, uploads and the installed folder: uploads are inspected, cart
// items resolved, dependencies walked level by level, then incompatibilities and the uploads' own
// checks are added.
Result<Plan> Service::ClosureWith(const Ctx& ctx, const std::vector<Item>& items,
                                  const std::vector<LocalFile>& locals, const Local& installed,
                                  const std::vector<std::string>& loaders,
                                  const std::string& gameVersion) {
  closure c{.ctx = ctx,
            .installed = installed,
            .loaders = loaders,
            .mc = gameVersion,
            .r = resolver(*this, loaders, gameVersion)};
  // Runs first so that covers() can tell which cart items and dependencies the uploads already
  // provide; it also fills plan.Local.
  c.staged = inspectStaged(ctx, locals, loaders, gameVersion, &c.plan);

  // Cart projects are never fetched: the cart carries what a record needs.
  std::vector<std::string> toResolve;
  for (const Item& item : items) {
    c.inCart.insert(item.ProjectID);
    mrProject p{.ID = item.ProjectID,
                .Slug = item.Slug,
                .Title = item.Title,
                .ProjectType = item.Kind,
                .License = {.ID = item.License}};
    // Only items no upload covers are resolved.
    if (!c.staged.covers(p, "")) toResolve.push_back(item.ProjectID);
    c.r.store(std::move(p));
  }
  std::vector<File> frontier;
  for (const stagedFile& sf : c.staged.files) {
    if (!sf.ver) continue;
    c.settled.insert(sf.ver->ProjectID);
    c.r.store({.ID = sf.ver->ProjectID, .Title = sf.lf.Title});  // kept when known
  }
  // Uploads marked follow seed the first level with their Modrinth dependencies.
  for (const stagedFile& sf : c.staged.files) {
    if (!sf.follow) continue;
    frontier.push_back({.ProjectID = sf.ver->ProjectID,
                        .Title = sf.lf.Title,
                        .VersionID = sf.ver->ID,
                        .Deps = depsOf(sf.ver->Dependencies)});
  }
  // One batch for all uncovered cart items.
  auto results = c.r.resolveMany(ctx, toResolve);

  for (const Item& item : items) {
    const mrProject p = c.r.project(item.ProjectID);
    if (auto idx = c.staged.covers(p, "")) {
      c.settled.insert(item.ProjectID);
      // When several items match the same upload, the first item's title is kept.
      if (c.plan.Local[*idx].Covers.empty()) c.plan.Local[*idx].Covers = item.Title;
      continue;
    }
    resolved& res = results[item.ProjectID];
    // One failed lookup ends the whole closure.
    if (res.err) return *res.err;
    c.settled.insert(item.ProjectID);
    if (!res.reason.empty()) {
      c.plan.Unresolved.push_back(
          {.ProjectID = item.ProjectID, .Title = item.Title, .Reason = res.reason});
      continue;
    }
    frontier.push_back(res.file);  // an installed project's dependencies still count
    // An installed item is recorded as a hit instead of a download.
    if (auto [name, has] = installed.has(p, res.file.FileName); has) {
      c.plan.addHit(name);
    } else {
      c.plan.Files.push_back(std::move(res.file));
    }
  }

  // Files added on the last level are not examined any more.
  for (int lvl = 1; !frontier.empty() && lvl <= kMaxLevels; ++lvl) {
    // An error at any level ends the closure with no partial plan.
    if (Status s = c.level(lvl, &frontier); !s) return s.error();
  }
  for (const std::string& id : c.optionalOrder) {
    // A later level may have required, settled or embedded the candidate, in which case it is left
    // out.
    if (!c.dealtWith(id)) c.plan.Optional.push_back(c.optionalCands[id]);
  }
  // Runs after all levels, so every planned file and upload is known.
  if (Status s = c.incompatibilities(); !s) return s.error();
  // Runs last so it sees the planned downloads as well as the installed folder.
  c.staged.check(&c.plan, loaders, installed);
  return std::move(c.plan);
}

}  // namespace th::modcart
