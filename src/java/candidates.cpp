/*
 * Gathers the places a Java scan looks (registry homes, JAVA_HOME, PATH, the launcher's runtimes
 * and vendor folders) from this computer's environment, and turns them into an ordered list of
 * candidate paths. Only PATH entries are joined with the program name here; the rest stay folders.
 * Listings are sorted so that repeated scans give the same order.
 */
#include "java/candidates.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/java_registry.h"
#include "util/text.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give "".
  return v != nullptr ? v : "";
}

// The sub-folders of `dir`, by name in byte order (the file system's order is not
// stable); none when it cannot be read.
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened gives no entries.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through keeps the folders already found.
    if (ec) break;
    // An entry whose type cannot be read is treated as not a folder.
    if (it->is_directory(ec)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CandidateSources HostCandidateSources() {
  CandidateSources s;
  s.registry_homes = platform::RegisteredJavaHomes();
  s.java_home = Env("JAVA_HOME");
  for (const std::string& dir : util::Split(Env("PATH"), ":")) s.path_dirs.push_back(dir);
  const std::string home = Env("HOME");
  // With HOME unset, the home folders are skipped rather than made relative to the root.
  if (!home.empty()) s.launcher_runtime_dirs.push_back(home + "/.minecraft/runtime");
  s.vendor_dirs.push_back("/usr/lib/jvm");
  if (!home.empty()) s.vendor_dirs.push_back(home + "/.jdks");
  return s;
}

std::vector<std::string> CandidatePaths(const CandidateSources& sources,
                                        const JavaPlatform& platform) {
  std::vector<std::string> out = sources.registry_homes;
  out.push_back(sources.java_home);
  for (const std::string& dir : sources.path_dirs) {
    // An empty PATH entry means the working folder.
    out.push_back((fs::path(dir.empty() ? "." : dir) / platform.exe_name).string());
  }
  for (const std::string& root : sources.launcher_runtime_dirs) {
    // Two levels deep: each component folder, then its platform-key folder, whose every sub-folder
    // is a runtime.
    for (const std::string& component : SubFolders(root)) {
      for (const std::string& runtime :
           SubFolders((fs::path(component) / platform.mojang_platform).string())) {
        out.push_back(runtime);
      }
    }
  }
  for (const std::string& vendor : sources.vendor_dirs) {
    for (const std::string& folder : SubFolders(vendor)) out.push_back(folder);
  }
  return out;
}

}  // namespace th::java
