// The zip layer of the package: opening an archive with its entry list (bounded), the
// slash form of names, reading single entries within a limit, streaming an entry to a
// writer, and the path rules every name taken from an archive passes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modpack/pack.h"
#include "util/json.h"
#include "util/result.h"
#include "zip/handle.h"

namespace th::modpack {

// An archive whose directory declares more entries than this is not opened at all
// (the directory alone would take hundreds of megabytes).
inline constexpr uint64_t kMaxArchiveEntries = 400000;
// Every read of an index or manifest stops here.
inline constexpr int64_t kMaxIndexBytes = 64LL << 20;
// Names longer than this are refused as unsafe paths.
inline constexpr size_t kMaxNameBytes = 4096;
// Extraction limits of server archives and override folders.
inline constexpr int64_t kMaxExtractFiles = 200000;
inline constexpr int64_t kMaxExtractGiB = 8;

// One entry of the archive's directory.
struct ZipEntry {
  zip_uint64_t index = 0;
  std::string stored;    // the name as stored
  std::string name;      // zipNameOf: every "\" turned into "/"
  bool dir = false;      // isZipDir: name ends with "/" or the mode marks a directory
  bool regular = false;  // a regular file (not a directory, link, device, pipe or socket)
  // The declared uncompressed size; -1 when it is unusable (missing, past 2^63, or more
  // than the stored data can hold).
  int64_t size = -1;
};

// An open archive and its entries in directory order.
class Archive {
 public:
  // Opens the file read-only; refuses directories declaring over kMaxArchiveEntries.
  // The error carries the cause's text only (callers wrap it).
  static Result<Archive> Open(const std::string& path);
  // Opens an archive held in memory (a jar read from another archive).
  static Result<Archive> OpenBytes(std::shared_ptr<const std::string> bytes);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The whole content of `e`; "太大" when the declared size or what comes out exceeds
  // `limit`. Open and read errors pass through.
  Result<std::string> readZipEntry(const ZipEntry& e, int64_t limit) const;
  // At most kMaxIndexBytes of `e` decoded as one JSON document (a byte-order mark
  // skipped, invalid UTF-8 mended, nesting bounded).
  Result<OrderedJson> readZipFile(const ZipEntry& e) const;
  // Opens `e` and hands its content to `write` under `path` (see EntryReader).
  Status WriteEntry(const ZipEntry& e, const std::string& path, const WriteFn& write) const;

 private:
  zip::ZipPtr zip_;
  std::shared_ptr<const std::string> bytes_;  // keeps an in-memory archive alive
  std::vector<ZipEntry> entries_;
  uint64_t file_size_ = 0;

  Status List();
};

// `path` cleaned lexically with "/" as the separator: repeated slashes, "." parts and
// ".." after a name removed, a trailing slash dropped, "" → "."; a leading "/" stays and
// ".." directly below it goes; ".." at the start of a relative path stays.
std::string cleanSlashPath(std::string_view path);

// The cleaned relative form of `path` (backslashes to slashes, lexically cleaned), or
// "整合包内含非法路径: %s" when it is empty, ".", "..", climbs out, is absolute, holds
// ":" or a NUL, or is longer than kMaxNameBytes.
Result<std::string> safeRelPath(std::string_view path);

// `sub` (backslashes to slashes, outer slashes removed) below `root`.
std::string joinRoot(std::string_view root, std::string_view sub);

// The part of `name` below `root` and whether the name lies below it: never for an
// empty name or one ending in "/"; the whole name for an empty root.
bool relUnder(std::string_view name, std::string_view root, std::string* rel);

// Whether a folder name is one clean single name (passes safeRelPath unchanged).
bool cleanSingleName(std::string_view name);

// JSON read from archives and outside services matches keys without regard to ASCII
// case; when several members match, the last one counts. Nullptr when absent.
const OrderedJson* MemberFold(const OrderedJson& obj, std::string_view key);
// A member's text / integer / flag when it has that type; `fallback` otherwise.
std::string TextOf(const OrderedJson& obj, std::string_view key);
int64_t IntOf(const OrderedJson& obj, std::string_view key);
bool BoolOf(const OrderedJson& obj, std::string_view key);
// Parses archive JSON: invalid UTF-8 mended, nesting of at most 128 levels.
Result<OrderedJson> ParseLenient(std::string_view text);

// Walks `entries` with the extraction limits: a negative size or an overflowing total is
// "<size_error>: <stored name>", more than kMaxExtractFiles or kMaxExtractGiB the two
// messages given (formatted with the count and limit, or the GiB and the limit).
struct Queued {
  const ZipEntry* entry;
  std::string path;
};
Status CheckLimits(const std::vector<Queued>& queued, std::string_view size_error,
                   std::string_view count_error, std::string_view bytes_error);

}  // namespace th::modpack
