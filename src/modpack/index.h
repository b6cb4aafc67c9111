// Finding and reading the modpack index of an archive (internal to the package; the
// tests and the fuzz target reach the pieces through here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modpack/archive.h"
#include "modpack/pack.h"

namespace th::modpack {

// Where the one index of an archive lies.
struct indexLoc {
  const ZipEntry* entry = nullptr;
  std::string kind;  // "mrpack" or "curseforge"
  std::string root;  // the wrapper folder, or empty
};

// The index of the archive: at the top level (first one wins) or directly inside one
// wrapper folder. Nothing when there is none; a hinted error when one folder holds both
// kinds or several folders hold one. `manifest.json` files are read (within a budget of
// 64 MiB per call) to pass over other programs' manifests.
Result<std::optional<indexLoc>> findIndex(const Archive& a);

// Whether a folder may wrap an index: any but the well-known content folders.
bool isWrapperDir(std::string_view folder);

Result<Pack> parseMrpack(const Archive& a, const std::string& path, const ZipEntry& index,
                         const std::string& root, const Policy& policy);
Result<Pack> parseCurseForge(const Archive& a, const std::string& path, const ZipEntry& index,
                             const std::string& root);

// Recognises a ready-made server archive (server_archive.cpp).
Result<Pack> recognizeServer(const Archive& a, const std::string& path);

}  // namespace th::modpack
