// Server jar identification: which server software a jar at the top of a server folder
// is (its core id), which game version and build it carries, which Java major it asks
// for and how likely it is the jar in use. Also the display label of a launch
// candidate, the game-version order every folder reader uses, and the small bounded
// readers (readCapped, listDir) the folder scanner is built on.
//
// Only reads: a jar's zip directory and at most five named entries of at most 1 MiB
// each. Stateless; any thread may call these. Files that are missing, unreadable, not
// regular files or not zips are simply no candidates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::inst {

// One launch candidate as the user sees it (the folder scanner's "targets").
struct AdoptTarget {
  std::string Target;     // "jar:<file name>" or "args:<folder-relative path with />"
  std::string Label;      // targetLabel
  std::string Core;       // core id; empty when not recognised
  std::string MC;         // game version (a proxy's own version for proxies)
  std::string Build;      // loader or server build; may be empty
  int64_t JavaMajor = 0;  // the Java major the candidate asks for; 0 when unknown
};

// A launch candidate while a folder is scanned.
struct adoptCand : AdoptTarget {
  int64_t rank = 0;   // higher: more likely the one in use
  std::string note;   // shown to the user when this candidate is chosen; may be empty
  bool shim = false;  // a Forge shim jar (stands for the Forge argument file)
};

// Limits of the readers.
inline constexpr int kMaxRootEntries = 5000;          // top-level listing
inline constexpr int kMaxJars = 60;                   // jars inspected per folder
inline constexpr int64_t kJarEntryCap = 1024 * 1024;  // bytes read of one jar entry

// The jars at the top of `dir` (listDir order), without folders, names not ending in
// ".jar" and names holding "installer" or "buildtools" (letter case ignored); at most
// kMaxJars are inspected; those that open as zips, in file-name order.
std::vector<adoptCand> scanRootJars(const std::string& dir);

// Identifies one jar by its manifest's main class, its bundled version list,
// "version.json", "patch.properties", "install.properties" and its file name. Nothing
// when the file is not a regular file that opens as a zip archive. `Label` stays empty.
std::optional<adoptCand> inspectJar(const std::string& path);

// The five entries identification reads, by exact name.
inline constexpr std::string_view kJarEntryNames[] = {"META-INF/MANIFEST.MF",
                                                      "META-INF/versions.list", "version.json",
                                                      "patch.properties", "install.properties"};
// What was read of those entries (a missing one is absent).
using JarEntries = std::map<std::string_view, std::string>;

// Where identification of a jar inside a server archive differs from a jar on disk.
struct JarRules {
  int64_t hybrid_rank = 45;       // rank of Banner and Mohist
  bool forge_whole_name = false;  // the Forge name must match whole (optional "-shim")
  bool listed_name_raw = false;   // the listed path's last part taken as it stands
};

// Identifies a jar named `file` from the entries read of it (see inspectJar).
adoptCand identifyJar(std::string_view file, const JarEntries& entries, const JarRules& rules = {});

// The main section of a jar manifest: attribute name to value (continuation lines
// joined; the first empty line after an attribute ends the section).
std::map<std::string, std::string> parseManifest(std::string_view data);

// From the first line of a bundled "META-INF/versions.list": (listed name, game
// version id): the packed jar's lower-cased name without ".jar" up to its first "-",
// and the second field. Both empty when the line has fewer than three tab-separated
// fields.
std::pair<std::string, std::string> bundlerVersion(std::string_view data);

// The trimmed value of the first "key=value" line whose trimmed key is `key`; empty
// when no line has it.
std::string propOf(std::string_view data, std::string_view key);

// "paper-1.20.4.jar（Paper 1.20.4）" for a jar, "NeoForge 20.4.80（Minecraft 1.20.4）"
// for an argument file; an unregistered core shows as "没认出来的服务端".
std::string targetLabel(const AdoptTarget& c);

// A version's leading dotted numbers (runs of at most 9 digits) and the rest of the
// text: "1.21-pre1" → {1, 21}, "-pre1".
struct SplitVersion {
  std::vector<int64_t> numbers;
  std::string rest;
};
SplitVersion splitVersion(std::string_view v);
// Whether `a` is older than `b`: numbers compared position by position (a missing one
// counts as 0); on a tie a version with a suffix is older than one without, two
// suffixes compare by bytes. Equal versions are not older either way.
bool versionLess(std::string_view a, std::string_view b);

// `data` split at each LF (views into `data`; the last piece is what follows the last LF).
std::vector<std::string_view> splitLines(std::string_view data);

// The first dotted game version in `text` ("1.20" or "1.20.4"); empty when none.
std::string firstVersionIn(std::string_view text);

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// At most `limit` bytes from the start of the regular file at `path` (longer files are
// cut without an error). Fails when the file cannot be opened or read or is not a
// regular file (a FIFO or device is never opened for reading).
Result<std::string> readCapped(const std::string& path, int64_t limit);

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool dir = false;  // a folder itself (a link is not followed)
};
// At most `limit` entries of `dir` (the first the file system returns), sorted by name
// in byte order. An unreadable folder gives an empty list; a read error keeps what was
// read.
std::vector<DirEntry> listDir(const std::string& dir, int limit);

}  // namespace th::inst
