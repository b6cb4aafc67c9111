// An archive's central directory read record by record, the one reader of central records
// (restores, and the read-back of every archive written), whose memory stays
// the same whatever the number of entries: libzip's zip_open keeps about 320 bytes per
// entry (its record of the entry, the name, its name index) for as long as the archive is
// open, 19 MB for a world of 60,000 small files, and each thread extracting held its own.
//
// Entry data is found through the entry's local header and read with pread, so any
// number of threads read one open file at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"
#include "zip/records.h"

namespace th::zip {

// One record of the central directory, with the Zip64 values where the record has them.
struct CentralEntry {
  std::string name;  // its bytes
  uint8_t host = 0;  // the upper byte of "version made by"
  uint32_t attributes = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t comp_size = 0;
  uint64_t size = 0;
  uint64_t local_at = 0;  // where its local header starts
  // The record's fields as they stand; valid only while ForEach's callback runs.
  const CentralRecord* record = nullptr;
};

// An archive opened for reading: the file and where its central directory lies.
class CentralDirectory {
 public:
  // Opens `path`; an error when it is no zip (no end record, a directory outside the file).
  static Result<CentralDirectory> Open(const std::string& path);
  CentralDirectory(CentralDirectory&& other) noexcept;
  CentralDirectory& operator=(CentralDirectory&&) = delete;
  ~CentralDirectory();

  int fd() const { return fd_; }
  uint64_t file_size() const { return file_size_; }
  // Where entry data may end: the central directory's start.
  uint64_t data_end() const { return directory_at_; }
  // The most records the directory can hold: what the end records declare, if its bytes
  // can hold that many.
  uint64_t MostEntries() const;

  // Calls `each` for every record, in order; stops at the first error of `each` or of a
  // record that is cut short or not a record.
  Status ForEach(const std::function<Status(const CentralEntry&)>& each) const;

  // Where the data of `e` starts, from its local header; an error when the header is not
  // one or the data would run past data_end().
  Result<uint64_t> DataAt(const CentralEntry& e) const;
  // The name the local header of `e` gives the entry. A sound archive names each entry
  // the same in both places; readers refuse one that does not (another reader would
  // write the file under the other name). An error when the header is not one.
  Result<std::string> LocalName(const CentralEntry& e) const;

 private:
  CentralDirectory() = default;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  uint64_t directory_at_ = 0;
  uint64_t directory_size_ = 0;
  uint64_t entries_ = 0;
};

// Reads up to `n` bytes of `fd` at `at` into `buf`; the count read (less at the end of the
// file), or an error.
Result<size_t> ReadAt(int fd, uint64_t at, char* buf, size_t n);

}  // namespace th::zip
