// The unit of work that goes through a DeflatePipe: a piece of one file, or a batch of
// whole small files. Shared by the pipe's reader (deflate_pipe_read.cpp), its workers and
// its consumer (deflate_pipe.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/free_memory.h"
#include "util/result.h"
#include "zip/deflate_pipe.h"

namespace th::zip {

// A piece's bytes are taken by one thread and freed by another, so they come from the
// system (platform::SystemBuffer) and go back to it with the pipe, not into the reader's
// or a worker's arena, which would keep them after the backup. While the pipe runs they
// are used again and again (Take, Give): a fresh mapping costs a page fault per page,
// and unmapping one interrupts every core the backup ran on, which together took more
// time than compressing.
struct DeflatePipe::Piece {
  size_t file = 0;              // the index of its (first) file
  std::vector<PipeFile> files;  // its file, or the files of its batch
  bool first = false;
  bool last = false;
  bool unread = false;          // a whole file, read by its worker
  platform::SystemBuffer in;    // the file's bytes; released once compressed
  platform::SystemBuffer dict;  // the previous piece's last window
  platform::SystemBuffer out;   // this piece's part of the stream
  uint64_t len = 0;             // bytes of the file in this piece
  uint32_t crc = 0;
  bool stored = false;
  bool done = false;
  std::optional<Error> error;
  size_t error_at = 0;  // the file the error belongs to
  // A batch of whole files (`file` and those after it): where each one's bytes and stream
  // lie in `in` and `out`. Empty for a piece of one file.
  struct Part {
    size_t at = 0;
    size_t out_at = 0;
    size_t room = 0;
    size_t out_len = 0;
    uint64_t len = 0;
    uint32_t crc = 0;
    bool stored = false;
  };
  std::vector<Part> parts;
};

}  // namespace th::zip
