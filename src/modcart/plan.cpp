/*
 * Builds and serialises the install plan. fileOf turns a chosen mrVersion into a File with its
 * dependency list, brief strips a File of its download details, and Local::has decides whether a
 * project is already present locally. The to_json overloads write the plan's records with their
 * keys in a fixed order. Plan's add methods keep Conflicts and LocalHits free of duplicates while
 * keeping first-seen order. to_json(Plan) goes through listOf, which relies on each element type
 * having a to_json overload here or in the records it includes.
 */
#include "modcart/plan.h"

#include <algorithm>

#include "modcart/json_fields.h"
#include "modcart/records.h"

namespace th::modcart {

namespace {

// Each item is converted by its own to_json overload through push_back, so the output array keeps
// the order of the input.
template <typename T>
OrderedJson listOf(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(item);
  return out;
}

}  // namespace

void Plan::addHit(const std::string& name) {
  // A linear duplicate check; repeated names are dropped and the first insertion keeps its place.
  if (std::find(LocalHits.begin(), LocalHits.end(), name) == LocalHits.end()) {
    LocalHits.push_back(name);
  }
}

void Plan::addConflict(const std::string& text) {
  // Same rule as addHit: identical conflict texts appear once, in first-seen order.
  if (std::find(Conflicts.begin(), Conflicts.end(), text) == Conflicts.end()) {
    Conflicts.push_back(text);
  }
}

std::pair<std::string, bool> Local::has(const mrProject& project,
                                        const std::string& fileName) const {
  // Checks run by priority: a known project id first, then the exact file name, then the slug. The
  // first hit returns the local name that was found.
  if (auto it = ByProject.find(project.ID); it != ByProject.end()) return {it->second, true};
  // The empty-name guard matters because equalFold("", "") is true and would otherwise match any
  // empty entry.
  if (!fileName.empty()) {
    for (const std::string& f : Files) {
      // Returns the local spelling of the file name, not the one that was asked for.
      if (equalFold(f, fileName)) return {f, true};
    }
  }
  // As with the file name, an empty slug would fold-match any empty id, so the slug check is
  // skipped when the slug is empty.
  if (!project.Slug.empty()) {
    for (const std::string& id : IDs) {
      if (equalFold(id, project.Slug)) return {orID(project.Title, project.Slug), true};
    }
  }
  return {"", false};
}

void to_json(OrderedJson& j, const MRDep& dep) {
  j = OrderedJson::object();
  PutText(j, "versionId", dep.VersionID);
  PutText(j, "projectId", dep.ProjectID);
  PutText(j, "fileName", dep.FileName);
  // Keys set through j[] are always written, while the others go through PutText; dependencyType
  // is always present.
  j["dependencyType"] = dep.DependencyType;
}

void to_json(OrderedJson& j, const File& file) {
  j = OrderedJson::object();
  j["projectId"] = file.ProjectID;
  PutText(j, "slug", file.Slug);
  j["title"] = file.Title;
  j["versionId"] = file.VersionID;
  j["versionNumber"] = file.VersionNumber;
  PutText(j, "versionType", file.VersionType);
  j["fileName"] = file.FileName;
  PutText(j, "url", file.URL);
  PutText(j, "sha1", file.SHA1);
  j["size"] = file.Size;
  PutText(j, "license", file.License);
  // fromDep is written only when true, and deps only when non-empty.
  if (file.FromDep) j["fromDep"] = true;
  PutText(j, "dependencyOf", file.DependencyOf);
  if (!file.Deps.empty()) j["deps"] = listOf(file.Deps);
}

void to_json(OrderedJson& j, const DepInfo& dep) {
  j = OrderedJson::object();
  j["project"] = dep.Project;
  j["dependencyType"] = dep.DependencyType;
  j["dependencyOf"] = dep.DependencyOf;
}

void to_json(OrderedJson& j, const Unresolved& u) {
  j = OrderedJson::object();
  j["projectId"] = u.ProjectID;
  j["title"] = u.Title;
  j["reason"] = u.Reason;
}

void to_json(OrderedJson& j, const LocalCheck& check) {
  j = OrderedJson::object();
  j["sha1"] = check.SHA1;
  j["fileName"] = check.FileName;
  j["title"] = check.Title;
  j["size"] = check.Size;
  j["recognized"] = check.Recognized;
  PutText(j, "projectId", check.ProjectID);
  PutText(j, "versionId", check.VersionID);
  PutText(j, "version", check.Version);
  PutText(j, "warn", check.Warn);
  PutText(j, "covers", check.Covers);
  PutText(j, "skip", check.Skip);
  if (check.NameTaken) j["nameTaken"] = true;
}

void to_json(OrderedJson& j, const ManualDep& dep) {
  j = OrderedJson::object();
  j["id"] = dep.ID;
  PutText(j, "range", dep.Range);
  j["requiredBy"] = dep.RequiredBy;
  j["file"] = dep.File;
}

void to_json(OrderedJson& j, const MissingMod& row) {
  j = OrderedJson::object();
  j["id"] = row.ID;
  PutText(j, "range", row.Range);
  PutText(j, "have", row.Have);
  j["requiredBy"] = row.RequiredBy;
  j["file"] = row.File;
}

void to_json(OrderedJson& j, const Plan& plan) {
  j = OrderedJson::object();
  j["files"] = listOf(plan.Files);
  j["missing"] = listOf(plan.Missing);
  j["optional"] = listOf(plan.Optional);
  j["conflicts"] = listOf(plan.Conflicts);
  j["localHits"] = listOf(plan.LocalHits);
  j["unresolved"] = listOf(plan.Unresolved);
  j["local"] = listOf(plan.Local);
  j["manual"] = listOf(plan.Manual);
  PutText(j, "localNote", plan.LocalNote);
}

std::vector<MRDep> depsOf(const std::vector<mrDep>& deps) {
  std::vector<MRDep> out;
  out.reserve(deps.size());
  for (const mrDep& d : deps) {
    out.push_back({.VersionID = d.VersionID,
                   .ProjectID = d.ProjectID,
                   .FileName = d.FileName,
                   .DependencyType = d.DependencyType});
  }
  return out;
}

File fileOf(const mrVersion& version) {
  // Requires a non-empty Files list, which any version accepted by compatible has. When no file is
  // marked primary, the first file is used.
  const mrFile& f = primaryFile(version.Files);
  // Slug, Title and License are not filled here and stay empty.
  File out{.ProjectID = version.ProjectID,
           .VersionID = version.ID,
           .VersionNumber = version.VersionNumber,
           .FileName = f.Filename,
           .URL = f.URL,
           .SHA1 = f.SHA1,
           .Size = f.Size,
           .Deps = depsOf(version.Dependencies)};
  // The type is recorded only when it is not "release", so a release leaves VersionType empty.
  if (version.VersionType != "release") out.VersionType = version.VersionType;
  return out;
}

// Takes its argument by value, so the caller's File is unchanged; the copy loses URL, SHA1 and
// Deps but keeps its names, version and size.
File brief(File file) {
  file.URL.clear();
  file.SHA1.clear();
  file.Deps.clear();
  return file;
}

}  // namespace th::modcart
