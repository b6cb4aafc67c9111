// Writes a zip archive front to back into one file, for entries whose data the caller
// has already compressed (or stores as it is): a local header, the entry's data, and at
// the end the central directory. The CRC and sizes go into an entry's local header once
// its data is complete, so no data descriptors are written.
//
// Entries carry no time of their own (the format's first moment, 1980-01-01 00:00) and
// the attributes of a regular file, rw-r--r--. Sizes, offsets and counts beyond the
// classic format's fields take its 64-bit extension; an entry whose data may grow past
// 4 GiB reserves room for its 64-bit sizes in its local header.
//
// The backups write their zips with it rather than with libzip: libzip names its
// temporary file with OpenSSL's random generator, whose set-up alone leaves the idle
// program two megabytes larger after the first backup.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::inst {

struct ZipWriterLimits {
  // Values from this one on are kept in the 64-bit extension: sizes and offsets ...
  uint64_t classic_bytes = 0xFFFFFFFFu;
  // ... and the number of entries. Tests lower both to see the extension written.
  uint64_t classic_entries = 0xFFFFu;
};

class ZipWriter {
 public:
  // Creates `path`, or empties it when it exists. Fails with "创建 <path> 失败: <reason>".
  static Result<std::unique_ptr<ZipWriter>> Create(const std::filesystem::path& path,
                                                   ZipWriterLimits limits = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts the entry `name` (UTF-8), whose original bytes are expected to be about
  // `expected` long; `stored` when its data are those bytes unchanged, else Deflate.
  // REQUIRES: the entry before it, if any, was ended.
  Status Begin(std::string_view name, bool stored, uint64_t expected);
  // Appends the data of the entry begun last, which `fill(room, n)` writes straight into the
  // writer's buffer (at most `n` bytes at `room`), answering how many it wrote: a
  // Result<size_t>, 0 at the data's end. Its error is answered as it is.
  template <typename Fill>
  Status WriteFrom(Fill&& fill) {
    for (;;) {
      if (buffered_ == kBufferBytes) {
        if (Status st = Flush(); !st) return st;
      }
      auto n = fill(buffer_.get() + buffered_, kBufferBytes - buffered_);
      if (!n) return n.error();
      if (*n == 0) return Ok();
      buffered_ += *n;
      offset_ += *n;
      entries_.back().packed += *n;
    }
  }
  // Ends the entry begun last, whose original bytes had the CRC-32 `crc` and length `size`.
  // Fails when they need the 64-bit extension and Begin was told too small a size.
  Status End(uint32_t crc, uint64_t size);
  // Writes the central directory and makes the file durable. Nothing may follow.
  Status Finish();

 private:
  struct Entry {
    std::string name;
    bool stored = false;
    bool wide = false;  // the local header holds the 64-bit sizes
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t packed = 0;  // bytes of data in the archive
    uint64_t offset = 0;  // of the local header
  };

  // Large enough that writing costs few system calls; allocated on its own, it goes back
  // to the system with the writer.
  static constexpr size_t kBufferBytes = size_t{1} << 20;

  ZipWriter(int fd, std::string path, ZipWriterLimits limits);
  Status Put(std::string_view bytes);
  Status Flush();
  Status WriteAt(uint64_t offset, std::string_view bytes);
  Status Failed(int err) const;
  std::string CentralRecord(const Entry& e) const;

  const int fd_;
  const std::string path_;
  const ZipWriterLimits limits_;
  struct BufferDeleter {
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], BufferDeleter> buffer_;
  size_t buffered_ = 0;
  uint64_t offset_ = 0;  // of the next byte, buffered ones included
  std::vector<Entry> entries_;
};

}  // namespace th::inst
