// The companion mod carried inside the program: one jar per supported loader and game
// version, and manifest.json, which describes the mod, each jar and the two server-side
// mods each jar needs (PlayerEngine and Architectury API, each with a tested version
// pinned on Modrinth).
//
// Load reads the embedded manifest and checks it whole: every problem is listed in one
// error, and every embedded jar is proved intact (size and SHA-256) on the way. A jar's
// bytes leave the package only through Bytes/read, which check them again, so damaged
// bytes are never written anywhere. A build that embeds no companion jar (the default:
// they are made elsewhere) carries the manifest alone; Load answers it with
// `ErrNotInBuild`. Pure functions over read-only data; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::companion::jar {

struct Pinned {
  std::string VersionID, VersionNumber, ModVersion, File;
  int64_t Size = 0;
  std::string SHA1, SHA512, URL;
};

struct ModrinthInfo {
  std::string ProjectID, Slug;
  std::vector<std::string> Loaders, GameVersions;
  std::string VersionPattern, Policy;
  Pinned Tested;
};

struct Dependency {
  std::string ModID, Name, VersionRange, Side, License;
  ModrinthInfo Modrinth;
};

struct Jar {
  std::string Loader, Minecraft, LoaderVersions, TestedLoader;
  int Java = 0;
  std::string File, InstallName;
  int64_t Size = 0;
  std::string SHA256, Client;
  std::vector<Dependency> Dependencies;
};

struct ModInfo {
  std::string ID, Name, Version, License;
  int Protocol = 0;
};

struct Manifest {
  int Schema = 0;
  ModInfo Mod;
  std::vector<Jar> Jars;

  // The first jar for exactly this loader and game version.
  const Jar* Find(std::string_view loader, std::string_view minecraft) const;
};

// Reads a file named in the manifest.
using Reader = std::function<Result<std::string>(const std::string& file)>;

// "这个版本的 Tarnhold 没有带伙伴模组…": the build embeds no companion jar.
extern const Error ErrNotInBuild;
// Whether the build embeds companion jars (any file beside the manifest).
bool InBuild();

// The embedded manifest, checked against the embedded files. `cdn` is the Modrinth CDN
// base (scheme and host) every pin must point into.
Result<Manifest> Load(std::string_view cdn);
// The manifest in `bytes`, or one error listing every problem, one per line.
Result<Manifest> parse(std::string_view bytes, const Reader& reader, std::string_view cdn);
// The embedded bytes of `j`, checked like read.
Result<std::string> Bytes(const Jar& j);
// The bytes of j.File when their size and SHA-256 are the manifest's.
Result<std::string> read(const Jar& j, const Reader& reader);
// The first problem of a dependency record, if any.
std::optional<std::string> checkDependency(const Dependency& d, std::string_view cdn);

std::string sha256Hex(std::string_view bytes);
// Exactly `n` characters of 0-9 and a-f.
bool isHex(std::string_view s, size_t n);
// Whether `name` is a plain jar file name ("^[A-Za-z0-9._+-]+\.jar$").
bool isJarName(std::string_view name);

}  // namespace th::companion::jar
