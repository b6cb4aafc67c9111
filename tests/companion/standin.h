// Stand-in companion jars for tests: tiny mod jars that declare tarnhold_companion,
// playerengine and architectury at the versions the manifest names, and a manifest.json
// that lists them (each pin pointing into a given CDN base, with the real digests of
// the stand-in dependency jars). A folder written by WriteStandIn can also be handed to
// the build as TH_COMPANION_JARS (see the companion_standin program).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"

namespace th::companion::testing {

// A mod jar declaring `id` at `version` for `loader` ("neoforge" or "forge"), with
// `also` as further mods in the same descriptor.
std::string ModJar(const std::string& loader, const std::string& id, const std::string& version,
                   const std::vector<std::string>& also = {});

struct StandInDep {
  std::string loader, modId, file, versionId, projectId;
  std::string bytes;
};

struct StandIn {
  OrderedJson manifest;               // as written to manifest.json
  std::vector<std::string> jarFiles;  // embedded file names, in manifest order
  std::vector<std::string> jarBytes;
  std::vector<StandInDep> deps;  // the four pinned dependency files
  // The pinned file of one dependency of the jar for `loader`.
  const StandInDep& Dep(const std::string& loader, const std::string& modId) const;
};

// Builds the stand-in set; every pin's url lies below `cdn`.
StandIn MakeStandIn(const std::string& cdn);
// Writes manifest.json and the two companion jars into `dir`, and the four dependency
// jars into `deps` (both made when missing).
void WriteStandIn(const StandIn& s, const std::filesystem::path& dir,
                  const std::filesystem::path& deps);

}  // namespace th::companion::testing
