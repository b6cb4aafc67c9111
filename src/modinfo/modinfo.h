// Package modinfo reads what a mod or plugin jar says about itself, without running it:
// the loader it is for, its id, name and version, its side, the mods it depends on or
// breaks, its mixin configurations, and the lowest Java version it asks for.
//
// Read looks at one jar; ReadDir lists every jar of a folder through a process-wide cache
// keyed by path, size and modification time, so unchanged jars are never opened twice.
// The cache only grows. Every function may be called from any thread at any time; the
// cache lock is held only for one lookup or one store, never while a jar is read.
//
// A Mod is a plain value. Read never fails: what went wrong is in Mod::Err.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::modinfo {

// One declared relation to another mod.
struct Dep {
  std::string ID;     // the other mod's id ("minecraft", "java", "fabricloader", ...)
  std::string Range;  // the version range as written
  bool Required = false;
  std::string Kind;  // "incompatible" or "discouraged"; empty for ordinary dependencies
  std::string Side;  // upper-cased side (Forge and NeoForge descriptors only)

  bool operator==(const Dep&) const = default;
};

// The metadata of one jar.
struct Mod {
  std::string File;       // the jar's file name, without folder
  int64_t Size = 0;       // bytes; 0 when the size cannot be read
  bool Disabled = false;  // the lower-cased name ends with ".disabled"
  // "neoforge", "forge", "neoforge+forge", "fabric", "quilt", "plugin" or "unknown".
  std::string Loader;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Env;                  // Fabric's "environment"; empty for other loaders
  std::vector<std::string> Also;    // further mod ids the same jar declares or provides
  std::vector<Dep> Deps;            // dependencies and incompatibilities
  std::vector<std::string> Mixins;  // mixin configuration file names
  std::string Err;                  // why the jar was not read fully

  bool operator==(const Mod&) const = default;
};

// JSON form: "id", "range" (left out when empty), "required", "kind", "side" (left out
// when empty).
void to_json(nlohmann::json& j, const Dep& d);
void to_json(nlohmann::ordered_json& j, const Dep& d);
// JSON form in field order: "file", "size", "disabled" (only when true), "loader", then
// "id", "name", "version", "env", "also", "deps", "mixins", "err", each left out when empty.
void to_json(nlohmann::json& j, const Mod& m);
void to_json(nlohmann::ordered_json& j, const Mod& m);

// Reads the jar at `path`. Never fails: problems go into Err, and whatever was found
// before them is kept.
Mod Read(const std::string& path);

// The Mod of every jar directly in `folder` (sub-folders skipped), sorted by lower-cased
// file name. A missing folder gives an empty list; any other listing error is returned.
Result<std::vector<Mod>> ReadDir(const std::string& folder);

// True when the lower-cased `name` ends with ".jar" or ".jar.disabled".
bool IsJar(const std::string& name);

// The lowest Java major (8 to 40) the mod requires through its "java" dependencies, or 0
// when it states none.
int JavaMajorOf(const Mod& mod);

// The file name of the first enabled jar in `folder` (in name order) that contains the
// class `class_name` (written with dots or slashes, with or without ".class"), or empty
// text.
std::string FindClass(const std::string& folder, const std::string& class_name);

}  // namespace th::modinfo
