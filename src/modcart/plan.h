// The records of a dependency plan: what a cart install would download (File), the
// dependencies added or suggested (DepInfo), projects that could not be resolved, the
// verdict on each uploaded jar (LocalCheck), dependencies the user must find by hand
// (ManualDep), the rows of a server folder's offline check (MissingMod), and the stock
// of a server's mods or plugins folder (Local).
//
// The JSON keys are an external format read by the page and by AI callers: a key
// marked "?" below is left out when its value is empty (or false). A Plan always
// carries its eight lists, empty ones as []. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modcart/modrinth.h"
#include "util/json.h"

namespace th::modcart {

// A dependency as a Modrinth version declares it.
// JSON: {versionId?, projectId?, fileName?, dependencyType}.
struct MRDep {
  std::string VersionID;
  std::string ProjectID;
  std::string FileName;        // an external dependency named by file
  std::string DependencyType;  // "required", "optional", "incompatible", "embedded", ...

  bool operator==(const MRDep&) const = default;
};

// One file to download, or the description of a dependency.
// JSON: {projectId, slug?, title, versionId, versionNumber, versionType?, fileName, url?,
// sha1?, size, license?, fromDep?, dependencyOf?, deps?}.
struct File {
  std::string ProjectID;
  std::string Slug;
  std::string Title;  // the project's title, or its id when unknown
  std::string VersionID;
  std::string VersionNumber;
  std::string VersionType;  // empty for a release
  std::string FileName;
  std::string URL;
  std::string SHA1;
  int64_t Size = 0;
  std::string License;
  bool FromDep = false;      // added by the closure as a required dependency
  std::string DependencyOf;  // title of the project that required it
  std::vector<MRDep> Deps;

  bool operator==(const File&) const = default;
};

// An added ("required") or suggested ("optional") dependency.
// JSON: {project, dependencyType, dependencyOf}.
struct DepInfo {
  File Project;  // shortened by brief
  std::string DependencyType;
  std::string DependencyOf;

  bool operator==(const DepInfo&) const = default;
};

// JSON: {projectId, title, reason}.
struct Unresolved {
  std::string ProjectID;  // empty when the dependency named no project
  std::string Title;
  std::string Reason;

  bool operator==(const Unresolved&) const = default;
};

// The verdict on one uploaded jar.
// JSON: {sha1, fileName, title, size, recognized, projectId?, versionId?, version?, warn?,
// covers?, skip?, nameTaken?}.
struct LocalCheck {
  std::string SHA1;
  std::string FileName;
  std::string Title;
  int64_t Size = 0;
  bool Recognized = false;  // Modrinth knows the file by its SHA-1
  std::string ProjectID;
  std::string VersionID;
  std::string Version;
  std::string Warn;    // a loader or game-version warning
  std::string Covers;  // title of the cart project this jar stands in for
  std::string Skip;    // name of the identical file already in the server
  bool NameTaken = false;

  bool operator==(const LocalCheck&) const = default;
};

// A dependency of an uploaded jar that nothing provides. JSON: {id, range?, requiredBy, file}.
struct ManualDep {
  std::string ID;
  std::string Range;
  std::string RequiredBy;
  std::string File;

  bool operator==(const ManualDep&) const = default;
};

// A row of a server folder's offline check. JSON: {id, range?, have?, requiredBy, file}.
struct MissingMod {
  std::string ID;
  std::string Range;
  std::string Have;  // the installed version outside the range ("stale" rows only)
  std::string RequiredBy;
  std::string File;

  bool operator==(const MissingMod&) const = default;
};

// The result of a dependency closure.
// JSON: {files, missing, optional, conflicts, localHits, unresolved, local, manual, localNote?}.
struct Plan {
  std::vector<File> Files;
  std::vector<DepInfo> Missing;
  std::vector<DepInfo> Optional;
  std::vector<std::string> Conflicts;  // each text once
  std::vector<std::string> LocalHits;  // each name once
  std::vector<modcart::Unresolved> Unresolved;
  std::vector<LocalCheck> Local;
  std::vector<ManualDep> Manual;
  std::string LocalNote;

  // Appends `name` to LocalHits unless the same text is there (case-sensitive).
  void addHit(const std::string& name);
  // Appends `text` to Conflicts unless the same text is there.
  void addConflict(const std::string& text);
};

// The stock of a server's mods or plugins folder (ScanLocal).
struct Local {
  std::vector<std::string> Files;                // jar names, in listing order
  std::map<std::string, std::string> ByProject;  // Modrinth project id -> jar name
  std::vector<std::string> IDs;                  // ids and provided ids of enabled mods
  std::map<std::string, std::string> ByID;       // lower-case mod id -> file name
  std::map<std::string, std::string> BySHA1;     // SHA-1 -> first jar with that content

  // The name under which the folder has `project`: the jar of its Modrinth project, a
  // jar called `fileName` (ignoring case; may be empty), or, when an installed mod id
  // equals the project's slug ignoring case, the project's title (or slug).
  std::pair<std::string, bool> has(const mrProject& project, const std::string& fileName) const;
};

void to_json(OrderedJson& j, const MRDep& dep);
void to_json(OrderedJson& j, const File& file);
void to_json(OrderedJson& j, const DepInfo& dep);
void to_json(OrderedJson& j, const Unresolved& u);
void to_json(OrderedJson& j, const LocalCheck& check);
void to_json(OrderedJson& j, const ManualDep& dep);
void to_json(OrderedJson& j, const MissingMod& row);
void to_json(OrderedJson& j, const Plan& plan);

// The File of a version: its primary file, its own ids and number, its type unless
// "release", and its declared dependencies. Slug, title and licence stay empty.
// REQUIRES: the version has a file.
File fileOf(const mrVersion& version);
// The declared dependencies as MRDep, in order.
std::vector<MRDep> depsOf(const std::vector<mrDep>& deps);
// `file` without URL, SHA-1 and declared dependencies.
File brief(File file);

}  // namespace th::modcart
