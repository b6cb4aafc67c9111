// Handover packs: one whole server in one ".thpack" file (a zip archive) that its owner
// hands to someone who imports it on another computer.
//
// The file holds one entry per file of the server folder, named "instance/" plus the
// folder-relative path with "/" separators, in the order the export collected them,
// and then "manifest.json" (the Manifest below) as its last entry. This header holds
// the manifest and summary records, their readers and the small text helpers that the
// export and the import share; pack_zip.h holds the writer and the guarded unpacker.
//
// Everything here is stateless: each function works on the file or value it is given,
// never changes a pack file, and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inst/settings.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::modinfo {
struct Mod;
}

namespace th::transfer {

// The only manifest version this program writes and reads.
inline constexpr int64_t kFormatVersion = 1;
// Manifest entries larger than this are not read.
inline constexpr uint64_t kMaxManifestBytes = 8u << 20;
// The packed "server.properties" is read up to this size.
inline constexpr uint64_t kMaxPropsBytes = 1u << 20;

struct CoreRef {
  std::string Core;   // "core": core id
  std::string MC;     // "mc": game version
  std::string Build;  // "build": build or loader version, may be empty
  std::string Kind;   // "kind": "game", "hybrid" or "proxy"
};

struct PackCounts {
  int64_t Files = 0;  // "files"
  int64_t Bytes = 0;  // "bytes"
};

// One jar of "mods" or "plugins" whose metadata could be read.
struct ModEntry {
  std::string File;  // "file": the jar's file name
  std::string ID;    // "id", "name", "version", "loader": left out when empty
  std::string Name;
  std::string Version;
  std::string Loader;
  std::string SHA1;  // "sha1": lower-case hex of the bytes packed
  int64_t Size = 0;  // "size": bytes when collected
};

// "manifest.json". JSON keys in field order; written indented by two spaces.
struct Manifest {
  int64_t FormatVersion = 0;          // "formatVersion"
  std::string Mode;                   // "mode": "handover" or "distributable"
  std::string TarnholdVersion;        // "tarnholdVersion"
  util::SysTime ExportedAt{};         // "exportedAt": RFC 3339 with fractions, local offset
  inst::Settings Instance;            // "instance": as instance.json holds it, javaPath empty
  CoreRef Core;                       // "core"
  std::vector<ModEntry> Mods;         // "mods": null when empty
  std::vector<ModEntry> Plugins;      // "plugins": null when empty
  int64_t WorldBytes = 0;             // "worldBytes"
  std::vector<std::string> Excluded;  // "excluded": what the pack does not carry
  bool Full = false;                  // "full": the core's own files are in the pack
  PackCounts Counts;                  // "counts": the payload files

  // Records one packed jar: it joins Mods when the path's first folder is exactly
  // "mods", Plugins when it is exactly "plugins", and no list otherwise.
  void addMod(std::string_view rel, int64_t size, const modinfo::Mod& meta, std::string sha1);
  // The first rule the manifest breaks (version, mode, core, server name, version
  // texts), or Ok.
  Status check() const;
};

OrderedJson ManifestJSON(const Manifest& m);
std::string EncodeManifest(const Manifest& m);
// Decodes manifest JSON leniently: unknown keys ignored, keys matched without regard to
// case, null and missing keys leave zero values. A value of the wrong type or a bad
// time is an error.
Result<Manifest> DecodeManifest(std::string_view text);

// Opens a pack and decodes its first root entry named exactly "manifest.json" (at most
// kMaxManifestBytes). Does not run check().
Result<Manifest> ReadManifest(const std::string& path);

// What a user sees of a pack before importing it. JSON keys in field order.
struct Summary {
  std::string Name;             // "name": the server name in the manifest
  std::string Core;             // "core"
  std::string MC;               // "mc"
  std::string Build;            // "build": left out when empty
  std::string Kind;             // "kind"
  std::string Mode;             // "mode"
  bool Full = false;            // "full"
  int64_t Port = 0;             // "port": packPort
  int64_t WorldBytes = 0;       // "worldBytes"
  int64_t Mods = 0;             // "mods": number of entries
  int64_t Plugins = 0;          // "plugins"
  int64_t XmxMB = 0;            // "xmxMb"
  int64_t JavaMajor = 0;        // "javaMajor"
  std::string ExportedAt;       // "exportedAt": local "YYYY-MM-DD HH:MM"
  std::string TarnholdVersion;  // "tarnholdVersion"
  int64_t FileBytes = 0;        // "fileBytes": size of the pack file
};

OrderedJson SummaryJSON(const Summary& s);
// ReadManifest, check, the file's size, packPort: the summary or the first error.
Result<Summary> Summarize(const std::string& path);

// The positive "server-port" of the pack's "instance/server.properties", else 0.
// Never fails.
int64_t packPort(const std::string& path);

// Whether a game or build version is written plausibly: at most 64 bytes, no "..",
// no space or dot at either end, only ASCII letters, digits, space, ".", "-", "_", "+".
// The empty text passes.
bool versionLike(std::string_view v);

// Whether "eula.txt" text has a line "eula=true" (any case, blanks around).
bool eulaAccepted(std::string_view text);

// "%.1f GB", "%.1f MB", "%.1f KB" or "%d B".
std::string fmtBytes(int64_t n);
// The items joined with "、"; past `n` items the first n and " 等 %d 项".
std::string shortList(const std::vector<std::string>& items, size_t n);
// The path up to its first "/" (after "\" became "/"); the whole path without one.
std::string firstSeg(std::string_view path);

}  // namespace th::transfer
