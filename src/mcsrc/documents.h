// The documents that the project services publish, as plain records, and their
// decoders. Each decoder reads a parsed JSON document (or XML text for maven
// metadata) and fails with "JSON 解析失败: ..." / "XML 解析失败: ..." when the
// document does not have the expected shape; unknown members are ignored and
// missing ones read as zero values.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::mcsrc {

// ---- PaperMC download API (paper, folia, velocity, waterfall) ----

struct fillDownload {
  std::string Name;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;  // "checksums"."sha256"
};

struct fillBuild {
  int64_t ID = 0;
  std::string Channel;
  std::map<std::string, fillDownload> Downloads;  // by download name ("server:default")
};

// "versions" . each . "version" . "id", in the service's order.
Result<std::vector<std::string>> ParseFillVersions(const Json& doc);
Result<fillBuild> ParseFillBuild(const Json& doc);
Result<std::vector<fillBuild>> ParseFillBuilds(const Json& doc);

// ---- Purpur and Leaves ----

// The project record {"versions": [ids]} of Purpur and Leaves.
Result<std::vector<std::string>> ParseProjectVersions(const Json& doc);

// Purpur's version record {"builds": {"latest": id, "all": [ids]}}.
struct purpurVersion {
  std::string Latest;
  std::vector<std::string> All;
};
Result<purpurVersion> ParsePurpurVersion(const Json& doc);
// Purpur's build record: its "md5".
Result<std::string> ParsePurpurMD5(const Json& doc);

struct leavesBuild {
  int64_t Build = 0;
  std::string Channel;
  std::string AppName;    // "downloads"."application"."name"
  std::string AppSHA256;  // "downloads"."application"."sha256"
};
// {"builds": [leavesBuild]}, in the service's order.
Result<std::vector<leavesBuild>> ParseLeavesBuilds(const Json& doc);

// ---- Fabric, Forge, NeoForge ----

struct fabricVersion {
  std::string Version;
  bool Stable = false;
};
// The game and installer lists: [{"version", "stable"}].
Result<std::vector<fabricVersion>> ParseFabricVersions(const Json& doc);
// The loader list of one game version: [{"loader": {"version", "stable"}}].
Result<std::vector<fabricVersion>> ParseFabricLoaders(const Json& doc);

// Forge promotions {"promos": {key: Forge version}}.
Result<std::map<std::string, std::string>> ParseForgePromos(const Json& doc);

struct forgeFile {
  std::string Format;
  std::string Category;
  std::string Hash;
};
struct forgeBuild {
  int64_t Build = 0;
  std::string Version;  // the Forge version, such as 47.2.0
  std::string McVersion;
  std::vector<forgeFile> Files;
};
Result<std::vector<forgeBuild>> ParseForgeBuilds(const Json& doc);

// A JSON list of strings (the mirror's Forge game versions).
Result<std::vector<std::string>> ParseStringList(const Json& doc);

struct neoEntry {
  std::string Version;
  std::string RawVersion;
  std::string McVersion;
  std::string InstallerPath;  // a path on the mirror's host
};
Result<std::vector<neoEntry>> ParseNeoEntries(const Json& doc);

// Maven metadata: versioning / versions / version, in the repository's order.
Result<std::vector<std::string>> ParseMavenVersions(std::string_view xml);

// ---- Mohist project API (mohist, banner) ----

// [{"name": id}], in the service's order.
Result<std::vector<std::string>> ParseMohistVersions(const Json& doc);

struct mohistBuild {
  int64_t ID = 0;
  std::string FileSHA256;
  std::string BuildDate;  // RFC 3339 text as published; empty when absent
};
// A build list; a "build_date" that is not an RFC 3339 time stamp makes the
// whole list unreadable.
Result<std::vector<mohistBuild>> ParseMohistBuilds(const Json& doc);

}  // namespace th::mcsrc
