// HeadScanner: bounds a request's head (request line and header lines) while it arrives.
//
// The Front keeps the bytes of a connection in one buffer and feeds the scanner the whole
// buffer after every read; the scanner looks only at the bytes it has not seen. It finds
// the blank line that ends the head and refuses, before the head is parsed, a request
// line or header line over its limit, too many header lines, or too many header bytes in
// all. Empty lines before the request line are skipped (some clients send a line break
// after a body). One scanner per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace th::web {

struct HeadLimits {
  size_t request_line = 8 * 1024;  // bytes, without the line break
  size_t header_line = 8 * 1024;   // bytes of one header line, without the line break
  size_t header_bytes = 64 * 1024;  // all header lines after the request line
  int header_lines = 100;
};

class HeadScanner {
 public:
  enum class State { kMore, kDone, kTooLarge };

  explicit HeadScanner(HeadLimits limits) : limits_(limits) {}

  // Scans `buffered` (the bytes received since the last Reset, always the same prefix
  // plus new bytes). kDone: the head is buffered[begin(), end()).
  State Feed(std::string_view buffered);
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  // Whether any byte of a request arrived (leading empty lines do not count).
  bool Started() const { return started_; }
  // Forgets everything: the next Feed starts a new head at offset 0.
  void Reset() { *this = HeadScanner(limits_); }

 private:
  HeadLimits limits_;
  size_t pos_ = 0;         // first byte not yet scanned
  size_t line_start_ = 0;  // first byte of the current line
  size_t begin_ = 0;       // first byte of the request line
  size_t headers_begin_ = 0;  // first byte after the request line
  size_t end_ = 0;
  int lines_ = 0;  // complete lines of the head so far, request line included
  bool started_ = false;
};

}  // namespace th::web
