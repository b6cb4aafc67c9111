// One in-process lock per file, held around every read-change-write of a file the
// program edits (server.properties, instance.json, player lists, config files), so
// that two edits of one file never interleave and neither loses the other's change.
//
// Paths are compared after resolving links and "." / ".." parts, so two spellings of
// one file share a lock. The lock is not recursive: a thread that holds it must not
// take it again for the same file.
#pragma once

#include <filesystem>
#include <string>

namespace th::util {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string key_;
  void* slot_;  // the lock's entry in the process-wide table
};

}  // namespace th::util
