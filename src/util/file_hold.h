// Files that a running task still reads, so that a sweep of old uploads leaves them alone
// (an import may wait for the user for longer than an upload's day of grace).
#pragma once

#include <string>

namespace th::util {

// Marks `path` as read by its owner for as long as the hold lives. Holds of the same file
// may overlap; the file counts as held until the last one ends.
class FileHold {
 public:
  explicit FileHold(std::string path);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  std::string path_;  // cleaned
};

// Whether some hold names `path` (compared after cleaning both).
bool FileHeld(const std::string& path);

}  // namespace th::util
