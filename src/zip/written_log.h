// WrittenLog: the entries a zip writer wrote, kept in an unnamed file instead of memory,
// so that the archive can be checked against them whatever their number.
//
// Threads: one thread calls everything.
#pragma once

#include <filesystem>
#include <string>

#include "zip/readback.h"

namespace th::zip {

class WrittenLog : public WrittenEntries {
 public:
  WrittenLog() = default;
  ~WrittenLog() override;
  WrittenLog(const WrittenLog&) = delete;
  WrittenLog& operator=(const WrittenLog&) = delete;

  // Makes the unnamed file in `dir` (or in the system's temporary folder).
  Status Open(const std::filesystem::path& dir);
  Status Add(const WrittenEntry& e);
  // Starts handing out the entries from the first.
  Status Rewind();

  uint64_t count() const override { return count_; }
  Result<bool> Next(WrittenEntry* out) override;

 private:
  Status Fill(size_t n);

  int fd_ = -1;
  uint64_t count_ = 0;
  std::string buf_;  // bytes to write, or read and not yet handed out
  size_t at_ = 0;    // the first byte of buf_ not yet handed out
};

}  // namespace th::zip
