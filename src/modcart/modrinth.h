// What the mod cart reads from the Modrinth API v2, and the pure functions over it:
// projects, versions with their files and dependencies, search hits, the category
// lists, and the choice of the version that suits a server.
//
// Records keep Modrinth's JSON keys; unknown keys are ignored, a member of the wrong type
// makes the answer unreadable. The requests themselves are methods of Service
// (client.cpp). Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::modcart {

struct mrLicense {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct mrProject {
  std::string ID;           // "id"
  std::string Slug;         // "slug"
  std::string Title;        // "title"
  std::string IconURL;      // "icon_url"
  std::string ProjectType;  // "project_type": "mod", "plugin", "shader", ...
  std::string ServerSide;   // "server_side": "required", "optional", "unsupported", ...
  mrLicense License;        // "license"
};

// A list of projects as Modrinth returned them.
class projectSet : public std::vector<mrProject> {
 public:
  using std::vector<mrProject>::vector;
  // The first project whose id equals `idOrSlug` exactly or whose slug equals it under
  // simple Unicode case folding; null when none does.
  const mrProject* find(std::string_view idOrSlug) const;
};

struct mrFile {
  std::string URL;       // "url"
  std::string Filename;  // "filename"
  bool Primary = false;  // "primary"
  int64_t Size = 0;      // "size"
  std::string SHA1;      // "hashes"."sha1"
};

struct mrDep {
  std::string VersionID;       // "version_id"
  std::string ProjectID;       // "project_id"
  std::string FileName;        // "file_name"
  std::string DependencyType;  // "dependency_type"
};

struct mrVersion {
  std::string ID;                         // "id"
  std::string ProjectID;                  // "project_id"
  std::string VersionNumber;              // "version_number"
  std::string VersionType;                // "version_type": "release", "beta", "alpha"
  std::string DatePublished;              // "date_published", RFC 3339
  std::vector<std::string> Loaders;       // "loaders"
  std::vector<std::string> GameVersions;  // "game_versions"
  std::vector<mrFile> Files;              // "files"
  std::vector<mrDep> Dependencies;        // "dependencies"
};

// One search result, handed to the page as it is.
struct Hit {
  std::string ProjectID;    // "project_id"
  std::string Slug;         // "slug"
  std::string Title;        // "title"
  std::string Description;  // "description"
  int64_t Downloads = 0;    // "downloads"
  std::string IconURL;      // "icon_url"
  std::string License;      // "license": the licence id
  std::string ServerSide;   // "server_side": left out of the JSON form when empty
};

// One page of search results.
struct SearchResult {
  std::vector<Hit> Hits;  // "hits", never null
  int Offset = 0;         // "offset"
  int64_t Total = 0;      // "total"
  bool More = false;      // "more"
};

void to_json(OrderedJson& j, const Hit& hit);
void to_json(OrderedJson& j, const SearchResult& result);

// Readers of Modrinth's answers; the error says what did not fit.
Result<projectSet> decodeProjects(const Json& j);
Result<mrVersion> decodeVersion(const Json& j);
Result<std::vector<mrVersion>> decodeVersions(const Json& j);
Result<std::map<std::string, mrVersion>> decodeVersionFiles(const Json& j);
// The search answer {hits, total_hits}.
struct searchAnswer {
  std::vector<Hit> hits;
  int64_t total_hits = 0;
};
Result<searchAnswer> decodeSearch(const Json& j);

// The first file marked primary, else the first file. REQUIRES: `files` is not empty.
const mrFile& primaryFile(const std::vector<mrFile>& files);

// Whether `v` has a file, one of its loaders is one of `loaders` (exact), and, when
// `gameVersion` is given, it lists that game version. No loaders: never.
bool compatible(const std::vector<std::string>& loaders, const std::string& gameVersion,
                const mrVersion& v);

// The compatible version to install: the best-ranked type (release, then beta, then
// anything else), among those the latest published; ties keep the earlier in the list.
std::optional<mrVersion> pickVersion(const std::vector<mrVersion>& versions,
                                     const std::vector<std::string>& loaders,
                                     const std::string& gameVersion);

// Whether an id may go into a request path: 1 to 100 bytes of ASCII letters, digits,
// "-", "_" and ".", and neither "." nor "..".
bool validID(std::string_view id);

// "fabric/quilt 1.20.1": the loaders joined with "/", then the game version when given.
std::string describe(const std::vector<std::string>& loaders, const std::string& gameVersion);

// The search categories of a kind: the plugin list for "plugin", the mod list otherwise.
std::vector<std::string> Categories(std::string_view kind);
// The mod categories, then the plugin categories not among them (15 entries).
std::vector<std::string> AllCategories();

// A list of strings as a compact JSON array, the form Modrinth takes in query values.
std::string jsonList(const std::vector<std::string>& items);

// Whether two texts are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace th::modcart
