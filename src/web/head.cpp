#include "web/head.h"

namespace th::web {

HeadScanner::State HeadScanner::Feed(std::string_view buffered) {
  // Leading empty lines are bounded like a request line.
  auto line_limit = [&] { return lines_ == 0 ? limits_.request_line : limits_.header_line; };
  for (size_t i = pos_; i < buffered.size(); ++i) {
    if (buffered[i] != '\n') {
      if (lines_ == 0 && buffered[i] != '\r') started_ = true;
      continue;
    }
    size_t len = i - line_start_;
    if (len > 0 && buffered[i - 1] == '\r') --len;
    if (len > line_limit()) return State::kTooLarge;
    if (len == 0) {
      if (lines_ == 0) {
        // An empty line before the request line.
        if (i + 1 > limits_.request_line) return State::kTooLarge;
        line_start_ = begin_ = i + 1;
        continue;
      }
      if (line_start_ - headers_begin_ > limits_.header_bytes) return State::kTooLarge;
      end_ = i + 1;
      pos_ = i + 1;
      return State::kDone;
    }
    if (++lines_ > limits_.header_lines + 1) return State::kTooLarge;
    if (lines_ == 1) headers_begin_ = i + 1;
    line_start_ = i + 1;
  }
  pos_ = buffered.size();
  // The line still arriving, and all header bytes so far.
  if (pos_ - line_start_ > line_limit() + 1) return State::kTooLarge;
  // (The line still arriving is bounded above; counting only whole lines keeps the
  // verdict the same however the bytes were cut into reads.)
  if (lines_ > 0 && line_start_ - headers_begin_ > limits_.header_bytes) return State::kTooLarge;
  return State::kMore;
}

}  // namespace th::web
