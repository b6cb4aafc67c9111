// Anonymous temporary files: a file without a name in a folder, which the system removes
// when its last descriptor closes, also when the program ends abruptly, so that nothing
// is ever left behind. Used to hold large received data (uploads) off the memory.
//
// One object belongs to one thread at a time; distinct objects are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

class AnonFile {
 public:
  // A new empty anonymous file on the file system of folder `dir` (which must exist).
  // Fails with the system's reason.
  static Result<std::unique_ptr<AnonFile>> Create(const std::string& dir);
  ~AnonFile();
  AnonFile(const AnonFile&) = delete;
  AnonFile& operator=(const AnonFile&) = delete;

  // Appends `data`; fails with the system's reason (a full disk, for example).
  Status Write(std::string_view data);
  // The bytes written so far.
  uint64_t size() const { return size_; }
  // The descriptor, for reading the content back (pread from offset 0).
  int fd() const { return fd_; }

  // Gives the content the name `path` without copying (mode 0600). An existing entry
  // is never replaced: that fails with the system's reason. False when the system
  // cannot name this file there (another file system, no support): the caller copies.
  Result<bool> LinkAs(const std::string& path) const;

 private:
  AnonFile(int fd, bool linkable) : fd_(fd), linkable_(linkable) {}
  int fd_;
  bool linkable_;
  uint64_t size_ = 0;
};

}  // namespace th::platform
