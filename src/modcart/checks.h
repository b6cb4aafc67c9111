// Offline dependency checks of jars that do not come from a cart download: the jars a
// user uploaded for a cart (stagedSet, built by Service::inspectStaged) and the jars
// already in a server's mods or plugins folder (CheckLocal).
//
// Nothing here downloads or writes anything; only inspectStaged asks Modrinth once to
// identify the uploads by SHA-1. Plain values and pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modcart/modrinth.h"
#include "modcart/plan.h"
#include "modcart/records.h"
#include "modinfo/modinfo.h"
#include "util/result.h"

namespace th::modcart {

// One uploaded jar of a closure.
struct stagedFile {
  LocalFile lf;
  modinfo::Mod mod;              // read from the staged copy
  std::optional<mrVersion> ver;  // the Modrinth version its SHA-1 names
  bool follow = false;           // recognised and made for one of the server's loaders
};

// The uploads of one closure, in upload order: files[i] belongs to the i-th LocalCheck
// of the plan's Local.
struct stagedSet {
  std::vector<stagedFile> files;
  std::map<std::string, size_t> byProject;  // project id -> first recognised upload
  std::map<std::string, size_t> byID;       // lower-case mod or provided id -> first upload
  std::map<std::string, size_t> byName;     // lower-case file name -> last upload

  // The upload that provides `project`: recognised as it, named `fileName` (ignoring
  // case; only when given), or declaring its slug as an id.
  std::optional<size_t> covers(const mrProject& project, const std::string& fileName) const;
  // Whether a recognised upload belongs to the project.
  bool has(const std::string& projectID) const { return byProject.count(projectID) > 0; }
  // Adds to `plan` what the uploads tell against the installed folder and the planned
  // downloads: duplicates, clashes, uploads already installed, dependencies to find by hand.
  void check(Plan* plan, const std::vector<std::string>& loaders, const Local& installed);
};

// Ids a jar may name as a dependency that are the game, Java or a loader itself.
bool isPlatformID(std::string_view lowerID);

// At most three loaders by display name, joined with "、".
std::string loaderList(const std::vector<std::string>& loaders);
// Up to three game versions joined with "、", and " 等" when there are more.
std::string versionList(const std::vector<std::string>& versions);
// Lower-case ASCII letters and digits of `text`; everything else dropped.
std::string strictKey(std::string_view text);
// strictKey without a trailing "api" (when something is left before it).
std::string looseKey(std::string_view text);
// Whether a declared dependency must be present: required, an ordinary relation, not
// client-only, and not a platform id.
bool mustHave(const modinfo::Dep& dep);

// The offline check of a server's mods or plugins folder.
struct FolderCheck {
  std::vector<MissingMod> missing;  // required and absent
  std::vector<MissingMod> stale;    // present in a version outside the declared range
  int checked = 0;                  // enabled mods with an id
};
// Reads every jar of `folder`; the folder's read error is returned unchanged.
Result<FolderCheck> CheckLocal(const std::string& folder);

}  // namespace th::modcart
