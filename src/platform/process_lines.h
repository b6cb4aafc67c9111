// LineReader: splits what a child writes to its output pipe into lines.
//
// A line ends at LF; a CR right before the LF is dropped (CR LF output reads like LF
// output). The buffer starts at 64 KiB and grows to `max_line`; a line longer than that is
// handed out in pieces of `max_line` bytes, so one runaway line never stops the reading of
// the lines after it. A last line without LF is handed out when the output ends. Bytes are
// passed on as they are (no decoding).
//
// The reader does not own the descriptor. One thread at a time may call Next().
#pragma once

#include <cstddef>
#include <string>

namespace th::platform {

class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 1 << 20;  // 1 MiB

  explicit LineReader(int fd, size_t max_line = kDefaultMaxLine);

  // Stores the next line (without its line end) in `*line` and returns true; false when
  // the output has ended or reading failed, after every complete line was handed out.
  // Blocks until a line is complete.
  bool Next(std::string* line);

 private:
  // Reads more bytes into the buffer; false at end of output or on a read error.
  bool Fill();

  const int fd_;
  const size_t max_line_;
  std::string buf_;  // unread bytes are buf_[start_, end)
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  bool ended_ = false;
  bool cut_ = false;  // the last line handed out was a piece of a longer line
};

}  // namespace th::platform
