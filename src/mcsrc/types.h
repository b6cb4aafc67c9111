// Plain records shared by every server-core source: the registry's core
// description, one game version, one build, one download and a version's metadata.
//
// All are values; copy them freely from any thread. `CoreInfo`, `MCVersion` and
// `BuildInfo` are written to JSON by the operations layer through the ToJson
// functions below (fixed key order, optional keys left out as documented).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace th::mcsrc {

// A core's id ("vanilla", "paper", ...).
using Core = std::string;
// "game", "hybrid" or "proxy".
using CoreKind = std::string;

struct CoreInfo {
  Core ID;
  std::string Name;
  std::string Tag;
  std::string Desc;
  CoreKind Kind;
};

// One game version offered for a core.
struct MCVersion {
  std::string ID;
  std::string Type;  // "release" or "snapshot"
  bool Latest = false;
  std::string ReleaseTime;  // as the manifest gives it; empty when unknown

  bool operator==(const MCVersion&) const = default;
};

// One build of a core for one game version.
struct BuildInfo {
  std::string ID;     // build number in decimal, or a loader or installer version
  std::string Label;  // release channel or build date; may be empty
  bool Recommended = false;

  bool operator==(const BuildInfo&) const = default;
};

// What to download for one build. Never serialised. At most one checksum is set.
struct Artifact {
  std::vector<std::string> URLs;  // tried in this order
  std::string SHA1;
  std::string SHA256;
  std::string MD5;
  std::string FileName;  // a bare file name, never a path
  int64_t MinSize = 0;   // a smaller download is refused

  bool operator==(const Artifact&) const = default;
};

// The metadata of one game version read from its version file.
struct VersionMeta {
  std::string ID;
  int JavaMajor = 0;
  std::string ServerURL;  // the official server jar
  std::string ServerSHA1;
};

// Smallest acceptable sizes of the downloads, by source.
inline constexpr int64_t kMinSizeVanilla = 1048576;     // 1 MiB
inline constexpr int64_t kMinSizePaperFamily = 262144;  // 256 KiB
inline constexpr int64_t kMinSizeJar = 1048576;         // Purpur, Leaves, Mohist, Banner
inline constexpr int64_t kMinSizeFabricLauncher = 40960;
inline constexpr int64_t kMinSizeInstaller = 524288;  // Forge and NeoForge, 512 KiB

// {"id","name","tag","desc","kind"}.
OrderedJson ToJson(const CoreInfo& c);
// {"id","type","latest","releaseTime"}; "releaseTime" left out when empty.
OrderedJson ToJson(const MCVersion& v);
// {"id","label","recommended"}; "label" left out when empty, "recommended" when false.
OrderedJson ToJson(const BuildInfo& b);

}  // namespace th::mcsrc
