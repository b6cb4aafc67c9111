// Small file helpers shared by every package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace th::util {

namespace fs = std::filesystem;

// The cause of a read error when the file does not exist (test with Error::Is).
extern const Error ErrNotExist;

// Reads a whole file. A failure reads "没能读取 <path>：<the system's reason>"; when the
// file is missing, its cause is ErrNotExist. A file longer than `max_bytes` is refused ("<path>
// 太大（超过 N 字节）") without reading it whole, so outside files cannot take all the memory.
Result<std::string> ReadFile(const fs::path& path, size_t max_bytes = SIZE_MAX);

// Replaces `path` with `data` safely: writes a temporary file of its own beside it
// ("<name>.tmp-" and 16 hex digits, created exclusively, so it never follows a link),
// flushes it to disk, then renames it over the target and flushes the folder, so a
// crash leaves either the old or the new content. The temporary file is deleted when
// anything fails. `mode` is applied to the new file. Every file the program edits is
// written through here, under a util::FileLock when it is read and changed. A failure
// reads "没能保存 <path>：<the system's reason>", naming the target, never the temporary.
Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// The steps of an atomic replacement, for writers that name their temporary files
// differently or retry the rename. WriteNewFile creates `path` exclusively (never
// following a link) with `mode`, writes `data`, flushes it to disk and closes it; on any
// failure the new file is deleted and the first failure (write, flush, close) returned,
// in WriteFileAtomic's words.
// SyncDir flushes a folder's entries (a rename reaches the disk with it); best effort.
Status WriteNewFile(const fs::path& path, std::string_view data, unsigned mode);
void SyncDir(const fs::path& dir);

// The mark between a target's name and the hex digits of WriteFileAtomic's temporaries.
inline constexpr std::string_view kAtomicTempMark = ".tmp-";
// A fresh name for a temporary beside `path`, as WriteFileAtomic names its own
// ("<name>.tmp-" and 16 hex digits), for writers that replace a file by other means.
// The caller still creates it exclusively.
fs::path AtomicTempPath(const fs::path& path);
// Whether `name` (a file name without folder) is one of WriteFileAtomic's temporaries.
bool IsAtomicTemp(std::string_view name);
// Deletes the temporaries that an interrupted WriteFileAtomic of one of `targets` (file
// names in `dir`) left there; other files are never touched. Returns how many went.
int SweepAtomicTemps(const fs::path& dir, std::initializer_list<std::string_view> targets);

// Copies the regular file `from` over `to` (created with `from`'s permissions when
// missing, truncated otherwise). Failures read as ReadFile's for `from` and as
// WriteFileAtomic's for `to`.
Status CopyFile(const fs::path& from, const fs::path& to);

// Truncates and rewrites `path` in place (created with `mode` when missing). Failures
// read as WriteFileAtomic's.
Status WriteFile(const fs::path& path, std::string_view data, unsigned mode = 0644);

// How many files this program has written through WriteFileAtomic and WriteFile. A
// cache of a file's content that looks at the disk only now and then compares it, so
// that what the program itself wrote shows at once.
uint64_t FilesWritten();

// Moves a damaged file aside as "<path>.bad-<local time as YYYYMMDD-HHMMSS>" ("-2",
// "-3", ... appended when that name is taken), so that no earlier copy is ever
// overwritten. Returns the new path.
Result<std::string> KeepBadFile(const fs::path& path, SysTime now);

// The lexically cleaned form of a path, like Go's filepath.Clean: no "." parts,
// ".." resolved lexically, no trailing separator (except the root), "" → ".".
std::string CleanPath(std::string_view path);

// A system error as text ("No such file or directory" style, from errno).
std::string ErrnoText(int err);

}  // namespace th::util
