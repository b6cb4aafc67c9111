// The zip side of handover packs: the streaming writer and the guarded unpacker.
//
// The writer streams every payload file through one buffer into the archive (entries of
// any size, Zip64 where needed) and appends "manifest.json" last, after the jars of
// "mods" and "plugins" have been digested on their way in.
//
// The unpacker treats every pack as hostile: before the first byte is written it checks
// every entry name (no way out of the destination, names Windows accepts, only regular
// files), the sizes the archive declares against what its data can hold and against the
// manifest's counts, the number of files and the free space; while writing it never
// writes more than an entry declares and checks each entry's CRC-32.
//
// Functions run on the caller's thread (a task or a request); the progress and count
// callbacks are the caller's and are called on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "modinfo/modinfo.h"
#include "util/clock.h"
#include "util/result.h"
#include "zip/entries.h"

namespace th::transfer {

struct Manifest;

// At most this many payload files are unpacked from one pack.
inline constexpr int64_t kMaxPackFiles = 1000000;
// An archive whose central directory declares more entries than this is not opened at
// all (the directory alone would take gigabytes of memory).
inline constexpr uint64_t kMaxArchiveEntries = 2 * kMaxPackFiles + 16;
// The size of the one copy buffer of a pack written or unpacked.
inline constexpr size_t kCopyBuffer = 512u << 10;

using ProgressFn = std::function<void(int64_t done, int64_t total)>;
using CountFn = std::function<void(int64_t files, int64_t done, int64_t total)>;

// One payload file for the writer.
struct packFile {
  std::string rel;                   // folder-relative path (either separator)
  std::string disk;                  // path on disk
  int64_t size = 0;                  // bytes when collected; no more is packed
  std::optional<modinfo::Mod> meta;  // jars of "mods" and "plugins" whose metadata was read
};

// Writes a complete pack at `path` (replacing a file of that name) from `files` in list
// order, then `m` as "manifest.json"; fills m.Mods and m.Plugins while packing. Errors:
// the stop request's, "读不了 %s: %w", "打包 %s 失败: %w", or the zip library's. A
// failure leaves no file at `path`.
Status writePack(std::stop_token stop, const std::string& path, const std::vector<packFile>& files,
                 Manifest& m, const ProgressFn& progress, const CountFn& count);

// Whether a payload path is stored rather than deflated (by its final extension).
bool zipStored(std::string_view rel);
// The modification time of a file on disk; the zero time when it cannot be examined.
util::SysTime modTime(const std::string& disk);

using zip::EntryKind;

struct Payload {
  std::string rel;       // folder-relative path with "/" separators
  bool payload = false;  // a payload file to unpack
};
// The payload path of an archive entry: not payload (no error) for names outside
// "instance/", folders and "instance/" itself; an error for a payload entry that is
// not a regular file, a name Windows refuses, or a suspicious path.
Result<Payload> payloadPath(std::string_view name, EntryKind kind);
// Whether a "/"-separated path is well formed apart from its names.
bool onlyBadNames(std::string_view path);
// Whether a folder-relative path belongs to the server core's own files.
bool coreTurf(std::string_view path);
bool shortNameLike(std::string_view name);

struct Extracted {
  int64_t written = 0;               // bytes written
  std::vector<std::string> control;  // control files not taken ("/" separators)
  std::vector<std::string> core;     // core files not taken
};

// The free bytes at the destination, or an error (the space test is then skipped).
using FreeSpaceFn = std::function<Result<int64_t>()>;

// Checks and unpacks the payload of the pack at `pack` into `dest` (see the header
// comment). With `skip_core` the core's files and files that already exist are not
// written. `expected_bytes` and `expected_files` are the manifest's counts (0 turns the
// matching tamper test off). What was written stays on failure; the caller removes
// the folder.
Result<Extracted> extractPrefix(std::stop_token stop, const std::string& pack,
                                const std::string& dest, const ProgressFn& progress,
                                const CountFn& count, bool skip_core, int64_t expected_bytes,
                                int64_t expected_files, const FreeSpaceFn& free_space);

using zip::declaredEntries;
using zip::declaredEntriesIn;
using zip::ReadAtFn;

}  // namespace th::transfer
