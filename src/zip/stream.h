// A zip archive written entry by entry, for world backups and handover packs, whose
// memory stays the same whatever the number of entries.
//
// libzip keeps about 420 bytes per entry from zip_file_add to zip_close (its record of
// the entry, the name twice, the entry's source, its name index), so a world of 60,000
// small files cost 25 MB before the first byte was written, beyond the backup's bound.
// Here each entry's central directory record goes to an unnamed file beside the archive
// as soon as the entry is written, and is copied behind the entries at the end.
//
// Each entry's local header is written with its sizes and CRC once its data is written
// (patched in place), so that readers that walk the local headers need no data
// descriptor. Zip64 records are written where a size, an offset or the number of
// entries needs them. An entry carries the time it is given (backups give none). Names are
// stored as given, marked UTF-8 where they are. Long runs of zeros in the data are left
// as holes in the file (sparse_write.h).
//
// The archive is written to a temporary beside the target (util::AtomicTempPath), flushed
// to disk, read back and checked against what was written (readback.h) and renamed
// over it by Finish; until then, and when anything fails, the target
// is left as it was, and the destructor removes the temporary.
//
// Threads: one thread calls everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/free_memory.h"
#include "util/clock.h"
#include "util/flush_behind.h"
#include "util/result.h"
#include "zip/sparse_write.h"
#include "zip/written_log.h"

namespace th::zip {

// An entry's modification time in the format's own local-time form. The default is
// 1980-01-01 00:00:00, the first moment the format can hold, for an entry without a time.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (0 << 9) | (1 << 5) | 1;
};
// The local time of `t`; the default for the zero time or one the format cannot hold.
DosTime DosTimeOf(util::SysTime t);

class ZipStream {
 public:
  // `subject` names what the archive is in messages ("备份", "交接包").
  explicit ZipStream(std::filesystem::path target, std::string subject = "备份");
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Creates the temporary and the unnamed file of records.
  Status Open();
  // Starts an entry of the file `name` ("world/level.dat"), its data Deflate or `stored`,
  // of about `size` bytes (a size near 4 GiB or more gets Zip64 sizes in its local
  // header), modified at `time`.
  Status Begin(std::string_view name, bool stored, uint64_t size, DosTime time = {});
  // Appends to the entry's data.
  Status Write(const char* data, size_t n);
  // Ends the entry: the CRC-32 and the length of the file's bytes.
  Status End(uint32_t crc, uint64_t size);
  // Writes the central directory and the end records, flushes the file to disk, checks
  // its records against what was written and renames it over the target.
  Status Finish();

 private:
  Status Put(const void* data, size_t n);
  Status Flush();
  Status PatchAt(uint64_t at, const char* data, size_t n);
  Status Fail(std::string_view what, int err);
  void Discard();

  const std::filesystem::path target_;
  const std::string subject_;
  std::filesystem::path temp_;
  int fd_ = -1;
  int records_ = -1;  // the unnamed file of central directory records
  std::optional<util::FlushBehind> flusher_;
  platform::SystemBuffer pending_;  // bytes that belong at base_
  uint64_t base_ = 0;
  SparseWriter out_{-1};               // what was pending before base_ goes through it
  platform::SystemBuffer record_buf_;  // records not yet written to records_
  uint64_t record_bytes_ = 0;          // the central directory's size so far
  uint64_t entries_ = 0;

  // The entry being written.
  std::string name_;
  bool stored_ = false;
  DosTime time_;
  bool zip64_local_ = false;
  bool utf8_ = false;
  uint64_t header_at_ = 0;
  uint64_t data_at_ = 0;
  WrittenLog written_;  // what each entry is, for the read-back before the rename
  std::optional<Error> failed_;
};

}  // namespace th::zip
