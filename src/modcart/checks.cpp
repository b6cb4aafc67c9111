// Offline checks of uploaded and installed jars.
#include "modcart/checks.h"

#include <algorithm>
#include <array>
#include <set>

#include "modcart/local_names.h"
#include "modcart/modcart.h"
#include "modcart/ranges.h"
#include "util/text.h"

namespace th::modcart {

namespace {

// Set as the plan's note when the batched hash lookup fails.
constexpr std::string_view kLookupFailed =
    "这次没连上 Modrinth，认不出本地文件是哪个项目，只按文件自己写明的前置检查。"
    "联网以后再查一次会更准。";

// All keys of `byID`, `byName` and the `present` set are lowered through this one function, so
// they compare with one another.
std::string lower(std::string_view s) { return util::ToLowerUnicode(s); }

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The warning of a recognised upload's version, or "".
std::string versionWarn(const mrVersion& v, bool follow, const std::vector<std::string>& loaders,
                        const std::string& gameVersion) {
  // The loader mismatch is checked first and wins. It applies only when both loader lists are
  // non-empty and none of the version's loaders is the server's. The game-version check runs only
  // when that one does not fire.
  if (!follow && !v.Loaders.empty() && !loaders.empty()) {
    return fmt::format("这个文件是给 {} 用的，这台服务器是 {}，装上多半不能用。",
                       loaderList(v.Loaders), serverName(loaders));
  }
  if (!gameVersion.empty() && !v.GameVersions.empty() && !contains(v.GameVersions, gameVersion)) {
    return fmt::format("这个文件是给 Minecraft {} 用的，这台服务器是 {}，装上可能不能用。",
                       versionList(v.GameVersions), gameVersion);
  }
  return "";
}

}  // namespace

bool isPlatformID(std::string_view id) {
  // Compared exactly; `mustHave` lowers the id before asking.
  static constexpr std::array<std::string_view, 8> kPlatform = {
      "minecraft",    "java",          "forge",        "neoforge",
      "fabricloader", "fabric-loader", "quilt_loader", "mohist"};
  return std::find(kPlatform.begin(), kPlatform.end(), id) != kPlatform.end();
}

std::string loaderList(const std::vector<std::string>& loaders) {
  std::vector<std::string> names;
  // At most the first three loaders are named, and no " 等" is added for the rest.
  for (size_t i = 0; i < loaders.size() && i < 3; ++i) names.push_back(loaderName(loaders[i]));
  return util::Join(names, "、");
}

std::string versionList(const std::vector<std::string>& versions) {
  // Three or fewer versions are joined in full. Four or more show the first three plus " 等", for
  // example "1.20、1.20.1、1.20.2 等".
  if (versions.size() < 4) return util::Join(versions, "、");
  return util::Join(std::vector<std::string>(versions.begin(), versions.begin() + 3), "、") + " 等";
}

// Keeps only ASCII letters and digits, lowered, and drops everything else. "Fabric-API" becomes
// "fabricapi", and "sodium_extra" becomes "sodiumextra".
std::string strictKey(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string looseKey(std::string_view text) {
  std::string key = strictKey(text);
  // A trailing "api" is cut only when more remains: "fabricapi" becomes "fabric", while "api"
  // stays "api".
  if (key.size() > 3 && key.ends_with("api")) key.resize(key.size() - 3);
  return key;
}

bool mustHave(const modinfo::Dep& dep) {
  // A dependency counts only when it is required, has no kind, is not client-side (ASCII
  // case-insensitive), and is not a platform id.
  return dep.Required && dep.Kind.empty() && !util::EqualFoldASCII(dep.Side, "CLIENT") &&
         !isPlatformID(lower(dep.ID));
}

std::optional<size_t> stagedSet::covers(const mrProject& project,
                                        const std::string& fileName) const {
  // Lookup order is project id, then the lowered file name, then the lowered slug against the
  // staged mod ids.
  if (!project.ID.empty()) {
    if (auto it = byProject.find(project.ID); it != byProject.end()) return it->second;
  }
  if (!fileName.empty()) {
    if (auto it = byName.find(lower(fileName)); it != byName.end()) return it->second;
  }
  if (!project.Slug.empty()) {
    if (auto it = byID.find(lower(project.Slug)); it != byID.end()) return it->second;
  }
  return std::nullopt;
}

stagedSet Service::inspectStaged(const Ctx& ctx, const std::vector<LocalFile>& uploads,
                                 const std::vector<std::string>& loaders,
                                 const std::string& gameVersion, Plan* plan) {
  stagedSet set;
  // With no uploads, no lookup is made and the set stays empty.
  if (uploads.empty()) return set;
  std::vector<std::string> sha1s;
  for (const LocalFile& lf : uploads) sha1s.push_back(lf.SHA1);
  auto known = versionFiles(ctx, sha1s);
  // A failed lookup does not abort. The note is set, and every file takes the unrecognised branch
  // below.
  if (!known) plan->LocalNote = std::string(kLookupFailed);

  for (size_t i = 0; i < uploads.size(); ++i) {
    stagedFile sf{.lf = uploads[i], .mod = readStaged(uploads[i])};
    LocalCheck check{.SHA1 = sf.lf.SHA1,
                     .FileName = sf.lf.FileName,
                     .Title = sf.lf.Title,
                     .Size = sf.lf.Size,
                     .Version = sf.lf.Version};
    const mrVersion* v = nullptr;
    if (known) {
      auto it = known->find(sf.lf.SHA1);
      // A hash hit counts only when `validID` accepts its project id.
      if (it != known->end() && validID(it->second.ProjectID)) v = &it->second;
    }
    if (v != nullptr) {
      sf.ver = *v;
      check.Recognized = true;
      check.ProjectID = v->ProjectID;
      check.VersionID = v->ID;
      if (!v->VersionNumber.empty()) check.Version = v->VersionNumber;
      // `follow` is true when any of the version's loaders is among the server's.
      sf.follow = std::any_of(v->Loaders.begin(), v->Loaders.end(),
                              [&](const std::string& l) { return contains(loaders, l); });
      check.Warn = versionWarn(*v, sf.follow, loaders, gameVersion);
      // `emplace` keeps the first upload for a repeated project id, and the same holds for `byID`
      // below. `byName` uses `[]`, so the last upload with a name wins.
      set.byProject.emplace(v->ProjectID, i);
    } else {
      check.Warn = LoaderWarn(sf.mod.Loader, loaders, gameVersion);
    }
    std::vector<std::string> ids = {sf.mod.ID};
    ids.insert(ids.end(), sf.mod.Also.begin(), sf.mod.Also.end());
    for (const std::string& id : ids) {
      if (!id.empty()) set.byID.emplace(lower(id), i);
    }
    set.byName[lower(sf.lf.FileName)] = i;
    set.files.push_back(std::move(sf));
    // `plan->Local` gains one entry per upload, in the same order as `set.files`. `check` relies
    // on `plan->Local[i]` matching `files[i]`, so it must run on the same plan after this.
    plan->Local.push_back(std::move(check));
  }
  return set;
}

void stagedSet::check(Plan* plan, const std::vector<std::string>& loaders, const Local& installed) {
  if (files.empty()) return;
  const std::string kind = isModLoaders(loaders) ? "模组" : "插件";
  std::set<std::string> present;
  for (const std::string& id : installed.IDs) present.insert(lower(id));
  // Ids of every staged upload count as present, so a dependency met by another upload is not
  // listed.
  for (const auto& [id, _] : byID) present.insert(id);
  std::set<std::string> downloads;
  for (const File& f : plan->Files) {
    // Download slugs are loosened so that they match loosened dependency ids. A dependency
    // "fabric-api" matches a download slugged "fabric".
    if (!f.Slug.empty()) downloads.insert(looseKey(f.Slug));
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const stagedFile& sf = files[i];
    LocalCheck& verdict = plan->Local[i];
    const std::string m = lower(sf.mod.ID);
    // Each earlier file is compared, so a conflict is reported once per pair, at the later file. A
    // file matching two earlier ones gives two conflicts.
    for (size_t k = 0; k < i; ++k) {
      const stagedFile& earlier = files[k];
      bool sameProject = sf.ver && earlier.ver && sf.ver->ProjectID == earlier.ver->ProjectID;
      if (sameProject || (!m.empty() && m == lower(earlier.mod.ID))) {
        plan->addConflict(
            fmt::format("本地文件 {} 和 {} 是同一个{}的两份，只留一份：两份都装服务器会起不来",
                        earlier.lf.FileName, sf.lf.FileName, kind));
      }
    }
    // A byte-identical installed file marks this upload as skipped and counted as a hit. No
    // further checks, dependencies included, run for it.
    if (auto it = installed.BySHA1.find(sf.lf.SHA1); it != installed.BySHA1.end()) {
      verdict.Skip = it->second;
      plan->addHit(it->second);
      continue;
    }
    auto taken = std::find_if(installed.Files.begin(), installed.Files.end(),
                              [&](const std::string& f) { return equalFold(f, sf.lf.FileName); });
    // Reached only when the hashes differ, so the same name here means different content.
    if (taken != installed.Files.end()) {
      verdict.NameTaken = true;
      plan->addConflict(
          fmt::format("服务器里已经有一个也叫 {} 的文件，内容和你添加的不一样。安装时不会覆盖它；"
                      "想换成你添加的这一份，先把服务器里旧的删掉",
                      *taken));
    } else {
      // With no name clash, the same project or mod id installed under another name is looked for:
      // project id first, then the lowered mod id.
      std::string copy;
      if (sf.ver) {
        if (auto it = installed.ByProject.find(sf.ver->ProjectID);
            it != installed.ByProject.end()) {
          copy = it->second;
        }
      }
      if (copy.empty() && !m.empty()) {
        if (auto it = installed.ByID.find(m); it != installed.ByID.end()) copy = it->second;
      }
      if (!copy.empty()) {
        plan->addConflict(
            fmt::format("本地文件 {} 和服务器里已有的 {} 是同一个{}，两份都在的话服务器会起不来。"
                        "先把旧的那份停用或删掉，或者把这个文件从清单里移除",
                        sf.lf.FileName, copy, kind));
      }
    }
    if (sf.ver) continue;  // Modrinth's declarations are the closure's to examine

    if (!m.empty()) {
      for (const File& f : plan->Files) {
        // Both sides go through `strictKey`, so slug "sodium-extra" and mod id "sodium_extra" both
        // reduce to "sodiumextra".
        if (!f.Slug.empty() && strictKey(f.Slug) == strictKey(m)) {
          plan->addConflict(
              fmt::format("本地文件 {} 和要下载的 {} 看起来是同一个{}，只留一份就够了",
                          sf.lf.FileName, f.Title, kind));
        }
      }
    }
    for (const modinfo::Dep& dep : sf.mod.Deps) {
      if (!mustHave(dep)) continue;
      // The dependency is met when its lowered id is present or its loose key is among the
      // downloads.
      if (present.count(lower(dep.ID)) > 0 || downloads.count(looseKey(dep.ID)) > 0) continue;
      // The same dependency of the same file is listed once, with ids compared case-insensitively.
      bool listed = std::any_of(plan->Manual.begin(), plan->Manual.end(), [&](const ManualDep& d) {
        return d.File == sf.lf.FileName && equalFold(d.ID, dep.ID);
      });
      if (!listed) {
        plan->Manual.push_back(
            {.ID = dep.ID, .Range = dep.Range, .RequiredBy = sf.lf.Title, .File = sf.lf.FileName});
      }
    }
  }
}

Result<FolderCheck> CheckLocal(const std::string& folder) {
  // Two passes. The first records the version of each enabled mod that has an id; the second
  // checks every dependency against that record.
  auto mods = modinfo::ReadDir(folder);
  if (!mods) return mods.error();
  std::map<std::string, std::string> versions;  // lower-case id -> installed version
  for (const modinfo::Mod& m : *mods) {
    if (m.Disabled || m.ID.empty()) continue;
    // A repeated id takes the last mod's version, and a primary id overwrites an empty "also"
    // entry stored before it. `emplace` keeps an "also" id from overwriting a real version.
    versions[lower(m.ID)] = m.Version;
    for (const std::string& also : m.Also) versions.emplace(lower(also), "");
  }
  FolderCheck out;
  for (const modinfo::Mod& m : *mods) {
    if (m.Disabled || m.ID.empty()) continue;
    const std::string name = orID(m.Name, m.ID);
    // Only enabled mods with an id are counted.
    ++out.checked;
    for (const modinfo::Dep& dep : m.Deps) {
      if (!mustHave(dep)) continue;
      auto it = versions.find(lower(dep.ID));
      if (it == versions.end()) {
        out.missing.push_back(
            {.ID = dep.ID, .Range = dep.Range, .RequiredBy = name, .File = m.File});
      } else if (!it->second.empty() && it->second.find("${") == std::string::npos &&
                 !InRange(it->second, dep.Range)) {
        out.stale.push_back({.ID = dep.ID,
                             .Range = dep.Range,
                             .Have = it->second,
                             .RequiredBy = name,
                             .File = m.File});
      }
    }
  }
  return out;
}

}  // namespace th::modcart
