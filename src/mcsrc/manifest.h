// The game maker's version manifest as read, its index by version id, and the
// version-order rules that rest on it (same-or-newer, Java by version).
//
// Pure values and functions; safe from any thread. The fetching and caching of
// the manifest belong to `Sources` (sources.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::mcsrc {

struct ManifestVersion {
  std::string ID;
  std::string Type;  // "release", "snapshot" or an older kind ("old_beta", ...)
  std::string URL;   // the version file on the version service
  std::string SHA1;
  std::string ReleaseTime;
};

struct Manifest {
  struct {
    std::string Release;
    std::string Snapshot;
  } Latest;
  std::vector<ManifestVersion> Versions;  // newest first
};

// Version id to its position in `Versions` (0 = newest). A duplicated id keeps
// its last position.
using VersionIndex = std::unordered_map<std::string, size_t>;

// The oldest game version offered by the id lists of most cores.
inline constexpr std::string_view kVersionFloor = "1.12.2";

// Decodes manifest bytes. A document of the wrong shape is an error; a manifest
// without versions is not (callers decide).
Result<Manifest> DecodeManifest(std::string_view bytes);

VersionIndex IndexManifest(const Manifest& m);

// True when both ids are listed and `a` is at the position of `b` or newer.
bool newerOrEqualIdx(const VersionIndex& index, std::string_view a, std::string_view b);

// The Java major that a game version needs when its version file names none:
// 25 from 26.1, 21 from 1.20.5, 17 from 1.18, 16 from 1.17, else (also for an
// unlisted version) 8. A threshold the index does not list is skipped.
int staticJavaFor(const VersionIndex& index, std::string_view id);

// The three values read from one version file.
struct VersionFile {
  int64_t JavaMajor = 0;  // "javaVersion"."majorVersion"; 0 when absent
  std::string ServerURL;  // "downloads"."server"."url"
  std::string ServerSHA1;
};
Result<VersionFile> ParseVersionFile(const Json& doc);

}  // namespace th::mcsrc
