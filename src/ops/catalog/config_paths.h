// Where the configuration operations may read and write inside a server folder.
//
// Only four folders of a server count (config, defaultconfigs, the world's serverconfig
// and the plugins' own folders), only files with a configuration extension may be
// written, and a path must really stay inside the server folder once symbolic links are
// resolved. Stateless; any thread (the file system is read without locks).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::ops::catalog {

// The extensions a configuration file may have, compared in lower case.
inline constexpr std::array<std::string_view, 12> configExtensions = {
    ".toml", ".json", ".json5",      ".jsonc", ".yml", ".yaml",
    ".cfg",  ".conf", ".properties", ".txt",   ".ini", ".snbt"};

// Whether a file name's extension (lower case) is one of configExtensions.
bool isConfigFile(std::string_view name);

// The four roots relative to the server folder with "/": "config", "defaultconfigs",
// "<world>/serverconfig", "plugins". The world is the trimmed "level-name" of the
// folder's server.properties when it is not empty and holds no "/", "\" or ":", else
// "world".
std::vector<std::string> configRoots(const std::string& dir);

// How a path lies relative to a folder once links are resolved.
enum class Where { kInside, kOutside, kUnknown };

// Whether `target` really lies inside `dir` (the folder itself counts): both resolved
// with the strict canonical-path function; kUnknown when either cannot be resolved.
Where realInside(const std::string& dir, const std::string& target);

// A checked configuration path.
struct cfgPath {
  std::string rel;  // relative to the server folder, "/" separators
  std::string abs;  // the server folder joined with rel
};

// Checks a requested path for reading or writing; every refusal is code 400 with the
// message a caller can act on.
Result<cfgPath> configPath(const std::string& dir, std::string_view path, bool write);

// The configuration files below the folder `abs` (whose server-relative path is `rel`),
// depth first in name order, at most `limit` of them and at most four levels deep, as
// [{path, size}]. Unreadable folders and entries are skipped; linked folders below `abs`
// are not entered.
OrderedJson listConfigs(const std::string& abs, const std::string& rel, size_t limit);

}  // namespace th::ops::catalog
