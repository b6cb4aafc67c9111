// The resolver of one dependency closure: Modrinth as the closure sees it, with caches
// of project records and of versions by id, and parallel lookups of version lists.
//
// One per closure, dropped when it returns. Only resolveMany runs lookups on other
// threads (at most kMaxLookups at a time); they reach the project records under `mu_`
// and nothing else of the resolver. Every other method runs on the closure's thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modcart/modcart.h"

namespace th::modcart {

inline constexpr int kMaxLookups = 6;

// One declared dependency while it is processed.
struct need {
  MRDep dep;
  std::string of;  // title of the file that declared it
  bool skip = false;
};

// The outcome of resolving one project: a file, a reason why there is none, or a
// failure that ends the closure.
struct resolved {
  File file;
  std::string reason;
  std::optional<Error> err;
};

class resolver {
 public:
  // `loaders` and `mc` must outlive the resolver.
  resolver(Service& s, const std::vector<std::string>& loaders, const std::string& mc)
      : s_(s), loaders_(loaders), mc_(mc) {}

  // Keeps `p` unless a record of its id is known already.
  void store(mrProject p);
  // The record of `id`, or one holding only the id.
  mrProject project(const std::string& id);
  // Fetches the records of the ids not known yet, in batches of 100.
  Status loadProjects(const Ctx& ctx, const std::vector<std::string>& ids);
  // A version by id, asked once per closure.
  Result<mrVersion> version(const Ctx& ctx, const std::string& id);
  // Gives a need that names only a version the version's project.
  Status fillProject(const Ctx& ctx, need* n);
  // The best file of the project for the closure's loaders and game version.
  resolved resolve(const Ctx& ctx, const std::string& id);
  // Resolves every id, at most kMaxLookups at a time; a repeated id keeps its last result.
  std::map<std::string, resolved> resolveMany(const Ctx& ctx, const std::vector<std::string>& ids);
  // `file` with the project's title (or the id), slug and licence.
  static File decorate(File file, const mrProject& project);

 private:
  Service& s_;
  const std::vector<std::string>& loaders_;
  const std::string& mc_;
  std::mutex mu_;
  std::map<std::string, mrProject> projects_;   // guarded by mu_
  std::map<std::string, mrVersion> byVersion_;  // the closure's own thread only
};

}  // namespace th::modcart
