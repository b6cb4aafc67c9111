// The voice-bridge mod's two builds carried inside the program, and their installation
// into a server's mods folder.
//
// "main" (the default; loader lowcodefml) and "javafml" (the fallback with two empty
// entry classes) are embedded at build time with their SHA-256. InspectJar tells which
// of our files a mods folder holds; InstallJar writes the chosen build (checked before
// and after writing, never half-written) and deletes every other file of ours.
//
// Stateless; safe from any thread. Callers keep one installation per folder at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::bridge {

// The mod version both builds carry.
inline constexpr std::string_view kModVersion = "0.2.0";

struct JarRow {
  std::string embedded;   // "jar/tarnhold-duravuravad.jar"
  std::string installed;  // "tarnhold-duravuravad-0.2.0.jar"
  std::string sha256;     // of the embedded file, lower-case hex
};
// The row of a variant ("" counts as "main"); any other gives "未知的加载方式 \"x\"".
Result<JarRow> jarFile(std::string_view variant);
// The embedded bytes of a variant, checked against the digest fixed at build time.
Result<std::string_view> Jar(std::string_view variant);
std::string sha256Hex(std::string_view bytes);
// Not a folder, and the name in lower case starts with "tarnhold-duravuravad" and ends
// with ".jar".
bool isOurs(std::string_view name, bool is_folder = false);

struct JarStatus {
  bool installed = false;
  std::string file;     // an intact build of ours, by name and digest
  std::string variant;  // that build's variant
  bool current = false;
  std::vector<std::string> others;  // files of ours that are not that build, sorted
  std::string version{kModVersion};
};
OrderedJson ToJson(const JarStatus& s);

// A missing folder is an empty status without an error.
Result<JarStatus> InspectJar(const std::filesystem::path& mods);

struct Installed {
  std::vector<std::string> removed;
  JarStatus status;
};
// Writes the variant's build (nothing when it is already there intact), deletes every
// other file of ours, inspects again. Files that cannot be deleted stay and fail the
// call together ("删不掉旧版本 …"); the new build stays in place. `*partial`, when given,
// receives what was done even when the call fails.
Result<Installed> InstallJar(const std::filesystem::path& mods, std::string_view variant,
                             Installed* partial = nullptr);

}  // namespace th::bridge
