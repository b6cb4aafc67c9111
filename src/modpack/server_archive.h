// Recognising a ready-made server archive (internal to the package; tests reach the
// pieces through here). Jars and argument files are read from the archive in memory;
// nothing is extracted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modpack/archive.h"

namespace th::modpack {

// One launch candidate of a server archive.
struct srvCand {
  std::string core;
  std::string mc;
  std::string build;
  std::string launch;  // "args:<path below the root>" or "jar:<file name>"
  int rank = 0;        // higher is better
  bool quilt = false;
};

// Limits of recognition.
inline constexpr int kMaxArchiveJars = 40;            // root jars examined
inline constexpr int64_t kMaxJarBytes = 96LL << 20;   // a jar read into memory
inline constexpr int64_t kMaxSmallEntry = 1LL << 20;  // argument files, version.json, jar entries

// The first unsafe entry name of the archive ("整合包内含非法路径: %s"), or Ok.
Status auditServerPaths(const std::vector<ZipEntry>& entries);

// The server's folder inside the archive: "" for the top level; nothing when no folder
// has a server trait; a hinted error when several top-level folders have one.
Result<std::optional<std::string>> serverRoot(const std::vector<ZipEntry>& entries);

// A candidate from a jar's file name alone, or nothing when the name says nothing.
std::optional<srvCand> candFromName(std::string_view file);

// The candidate of a jar named `file` whose five identification entries are `entries`.
srvCand candFromJarBytes(std::string_view file,
                         const std::map<std::string_view, std::string>& entries);

// Best candidate first: rank, then build, then game version (version order).
void sortCands(std::vector<srvCand>& cands);

}  // namespace th::modpack
