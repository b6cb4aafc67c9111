// The readers of the descriptor files inside a jar, each filling a Mod from one file's
// text. Internal to the package (and its tests); all functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "modinfo/modinfo.h"

namespace th::modinfo {

// The texts that Read puts into Mod::Err (the prefixes are followed by the cause's text).
extern const char kNotZip[];
extern const char kNoDescriptor[];
extern const char kModsTomlBad[];
extern const char kFabricBad[];
extern const char kQuiltBad[];

// The value of `key` (matched without regard to case) in a jar manifest, with its
// continuation lines; empty text when the key is missing.
std::string ManifestValue(std::string_view manifest, std::string_view key);

// Fills `m` from a NeoForge or Forge mods file. `jar_version` replaces a version of
// "${file.jarVersion}".
void ReadModsFile(std::string_view text, const std::string& jar_version, Mod& m);

// Fills `m` from "fabric.mod.json" / "quilt.mod.json".
void ReadFabric(std::string_view text, Mod& m);
void ReadQuilt(std::string_view text, Mod& m);

// Fills `m` from "plugin.yml" or "paper-plugin.yml" (only the lines we need of them).
void ReadPlugin(std::string_view text, Mod& m);

// A plugin descriptor's scalar: the text before an unquoted "#", trimmed, with quote
// characters trimmed from both ends.
std::string PluginScalar(std::string_view s);

}  // namespace th::modinfo
