// What the zip library does not say about an archive before it reads the whole
// directory: how many entries the end records declare (so that a directory claiming
// millions of entries is refused before it is loaded), what an entry is (file, folder,
// link or other special file) by its external attributes, and whether its name uses
// the separators of DOS and Windows. Shared by every
// reader of archives from outside (handover packs, modpacks, server archives).
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::zip {

// The number of entries the archive's end records declare (the larger of the classic
// and the Zip64 count), read from the last 64 KiB of the file. An error when no end
// record is found.
Result<uint64_t> declaredEntries(const std::string& path);
// The same over a file of `file_size` bytes that `read_at` (offset, length) reads.
using ReadAtFn = std::function<Result<std::string>(uint64_t offset, size_t n)>;
Result<uint64_t> declaredEntriesIn(uint64_t file_size, const ReadAtFn& read_at);
// Reads with pread from `fd`, which must stay open while it is used.
ReadAtFn readAtOf(int fd);

// What the end records say of the central directory: the entries they declare (the larger
// of the classic and the Zip64 count) and where the directory lies (Zip64's where there is
// a Zip64 end record).
struct EndRecords {
  uint64_t entries = 0;
  uint64_t directory_at = 0;
  uint64_t directory_size = 0;
  uint64_t end_at = 0;  // where the end records start
};
Result<EndRecords> readEndRecords(uint64_t file_size, const ReadAtFn& read_at);

// What an archive entry is, from its mode bits and name.
enum class EntryKind { kRegular, kFolder, kLink, kOther };
// What entry `idx` is (a name ending in "/" is a folder).
EntryKind entryKind(zip_t* z, zip_uint64_t idx, std::string_view name);
// The same from the host byte of its "version made by" and its external attributes.
EntryKind entryKindOf(uint8_t host, uint32_t attributes, std::string_view name);

// Whether entry `idx` was written on a DOS or Windows host (the host byte of its
// "version made by"), where "\" separates folders. Elsewhere "\" is part of a name.
bool madeOnDos(zip_t* z, zip_uint64_t idx);
bool dosHost(uint8_t host);

}  // namespace th::zip
