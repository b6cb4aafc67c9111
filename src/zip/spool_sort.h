// SpoolSort: records put in order with the same memory whatever their number, for the
// lists a backup and a restore make of a world's files (a long-played world may hold
// millions). Records gather in memory up to a run's bytes; a full run is sorted and
// written to an unnamed file, and reading merges the runs. A list that fits one run never
// touches the disk. Records that compare equal come out in the order they were added.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/free_memory.h"
#include "util/result.h"

namespace th::zip {

class SpoolSort {
 public:
  // Whether record `a` goes before record `b`.
  using Less = std::function<bool(std::string_view a, std::string_view b)>;

  // The longest record.
  static constexpr size_t kMaxRecord = 64 << 10;
  // Default: the bytes of records held in memory at once.
  static constexpr size_t kRunBytes = 1 << 20;

  // Spools runs to an unnamed file in `dir` (in the system's temporary folder where that
  // folder cannot have one). `run_bytes` is raised to hold the longest record.
  SpoolSort(std::filesystem::path dir, Less less, size_t run_bytes = kRunBytes);
  ~SpoolSort();
  SpoolSort(const SpoolSort&) = delete;
  SpoolSort& operator=(const SpoolSort&) = delete;

  // REQUIRES: Sort() not yet called. An error when the record is longer than kMaxRecord
  // or writing a run failed.
  Status Add(std::string_view record);
  // Puts the records added in order; call once, after the last Add.
  Status Sort();
  // The next record in order into `out`; false after the last. REQUIRES: Sort() succeeded.
  Result<bool> Next(std::string* out);

  uint64_t count() const { return count_; }
  // Runs written to disk so far (for tests).
  size_t runs_written() const { return runs_written_; }

 private:
  struct Run {
    uint64_t at = 0;
    uint64_t bytes = 0;
  };
  class Reader;
  std::string_view InMemory(uint32_t offset) const;
  Status WriteRun();
  // Merges `runs` of the file `from` into one run appended to the file `to`.
  Result<Run> Merge(int from, const std::vector<Run>& runs, int to);
  Status OpenReaders(int fd, const std::vector<Run>& runs);
  // The reader whose record comes next; readers_.size() when all have ended.
  size_t SmallestReader() const;

  const std::filesystem::path dir_;
  const Less less_;
  const size_t run_bytes_;
  platform::SystemBuffer run_;     // the records of the run being gathered, each after its length
  std::vector<uint32_t> offsets_;  // where each record of the run starts in run_
  size_t next_in_memory_ = 0;
  int fd_ = -1;  // the runs written
  std::vector<Run> runs_;
  std::vector<std::unique_ptr<Reader>> readers_;
  uint64_t count_ = 0;
  size_t runs_written_ = 0;
  bool sorted_ = false;
};

}  // namespace th::zip
