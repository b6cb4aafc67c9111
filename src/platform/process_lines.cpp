/*
 * Splits a descriptor's bytes into lines: Next scans the unread part of one buffer for LF and
 * calls Fill to compact and read more only when none is found, so each byte is scanned once.
 */
#include "platform/process_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace th::platform {
namespace {
constexpr size_t kInitialBuffer = 64 * 1024;
}

LineReader::LineReader(int fd, size_t max_line)
    : fd_(fd), max_line_(std::max<size_t>(max_line, 1)) {
  // A small max_line reserves only one line plus a byte; max_line 100 reserves 101.
  buf_.reserve(std::min(kInitialBuffer, max_line_ + 1));
}

bool LineReader::Fill() {
  if (ended_) return false;
  // Move unread bytes to the front before growing.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buf_.size();
  size_t room = std::max(buf_.capacity() - old, kInitialBuffer / 4);
  // Caps the buffer at max_line + 1 bytes; Next calls Fill only with fewer than max_line unread,
  // so room is at least 2.
  room = std::min(room, max_line_ + 1 - std::min(old, max_line_));
  buf_.resize(old + room);
  ssize_t n;
  do {
    n = read(fd_, buf_.data() + old, room);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  // End of output and read errors both stick, so later calls never read again.
  if (n <= 0) ended_ = true;
  return n > 0;
}

bool LineReader::Next(std::string* line) {
  for (;;) {
    size_t avail = buf_.size() - start_;
    const char* base = buf_.data() + start_;
    const void* lf = std::memchr(base + scanned_, '\n', avail - scanned_);
    if (lf != nullptr) {
      size_t len = static_cast<const char*>(lf) - base;
      size_t next = start_ + len + 1;
      if (len > 0 && base[len - 1] == '\r') --len;
      // An LF right after a max_line piece ends that piece's line, not an empty one.
      bool rest_of_cut = cut_ && len == 0;
      cut_ = false;
      if (!rest_of_cut) line->assign(base, len);
      start_ = next;
      scanned_ = 0;
      if (rest_of_cut) continue;  // the LF only ended a line already handed out in pieces
      return true;
    }
    scanned_ = avail;
    if (avail >= max_line_) {
      line->assign(base, max_line_);
      start_ += max_line_;
      scanned_ -= max_line_;
      cut_ = true;
      return true;
    }
    if (!Fill()) {
      avail = buf_.size() - start_;
      if (avail == 0) return false;
      line->assign(buf_.data() + start_, avail);
      start_ = buf_.size();
      scanned_ = 0;
      cut_ = false;
      return true;
    }
  }
}

}  // namespace th::platform
