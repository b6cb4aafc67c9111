#include "ops/catalog/log_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "ops/catalog/server_files.h"
#include "util/error.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

constexpr int64_t kTailPiece = 65536;
constexpr int64_t kTailMax = 8 * 1024 * 1024;
constexpr int64_t kScanMax = 64 * 1024 * 1024;
constexpr size_t kLineMax = 1024 * 1024;
constexpr size_t kReadBlock = 1024 * 1024;

Error sysError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}：{}", what, path, std::strerror(errno)));
}

// A regular file open for reading, closed at the end of its scope. Opening never waits
// (a FIFO or device under a log's name would block a read for ever) and anything but a
// regular file is refused.
class file {
 public:
  explicit file(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}
  ~file() {
    if (fd_ >= 0) ::close(fd_);
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // The descriptor and the file's information, or why the file cannot be read.
  Result<struct stat> check(const std::string& path) const {
    if (fd_ < 0) return sysError("打不开", path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return sysError("读不到文件信息", path);
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} 不是普通文件", path));
    return st;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `len` bytes at `offset`, fewer only at the end of the file.
Result<std::string> readAt(int fd, int64_t offset, int64_t len, const std::string& path) {
  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("读取失败", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::string replaceCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The search's walk over decoded lines: context before, context after, the hit limit.
class searcher {
 public:
  searcher(std::string_view q, int limit, int context)
      : q_(util::ToLowerASCII(q)), limit_(limit), context_(std::max(context, 0)) {}

  // Takes the next line's bytes; false when the hit limit stopped the search.
  bool line(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    std::string text = decodeText(bytes);
    ++number_;
    for (size_t k = 0; k < collecting_.size();) {
      auto& after = out.matches[collecting_[k]].after;
      after.push_back(text);
      if (after.size() >= static_cast<size_t>(context_)) {
        collecting_.erase(collecting_.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    if (util::ToLowerASCII(text).find(q_) != std::string::npos) {
      if (out.matches.size() >= static_cast<size_t>(limit_)) return false;
      out.matches.push_back(
          logMatch{.line = number_, .text = text, .before = {ring_.begin(), ring_.end()}});
      if (context_ > 0) collecting_.push_back(out.matches.size() - 1);
    }
    if (context_ > 0) {
      ring_.push_back(std::move(text));
      if (ring_.size() > static_cast<size_t>(context_)) ring_.pop_front();
    }
    return true;
  }

  searchResult out;

 private:
  std::string q_;
  int limit_, context_;
  int64_t number_ = 0;
  std::deque<std::string> ring_;
  std::vector<size_t> collecting_;
};

}  // namespace

size_t utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t i = max;
  for (int back = 0; back < 4 && i > 0 && continuation(i); ++back) --i;
  return continuation(i) ? max : i;
}

Result<std::string> readLimited(const std::string& path, int64_t limit) {
  file f(path);
  if (auto st = f.check(path); !st) return st.error();
  return readAt(f.fd(), 0, std::max<int64_t>(limit, 0), path);
}

Result<std::vector<std::string>> tailFile(const std::string& path, int n) {
  file f(path);
  auto st = f.check(path);
  if (!st) return st.error();

  std::vector<std::string> pieces;  // newest first
  int64_t pos = st->st_size, read = 0, feeds = 0;
  while (pos > 0 && feeds <= n && read < kTailMax) {
    const int64_t len = std::min(kTailPiece, pos);
    pos -= len;
    auto piece = readAt(f.fd(), pos, len, path);
    if (!piece) return piece.error();
    read += len;
    feeds += std::count(piece->begin(), piece->end(), '\n');
    pieces.push_back(std::move(*piece));
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(read));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) bytes += *it;
  if (pos > 0) {
    // The first line began before what was read.
    size_t lf = bytes.find('\n');
    bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
  }

  std::vector<std::string> lines = util::Split(replaceCRLF(decodeText(bytes)), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (n <= 0) return std::vector<std::string>{};
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

Result<searchResult> searchFile(const std::string& path, std::string_view q, int limit,
                                int context) {
  file f(path);
  auto st = f.check(path);
  if (!st) return st.error();

  searcher s(q, limit, context);
  std::string buf(kReadBlock, '\0');
  std::string cur;        // the bytes of the line being read, at most kLineMax + 3
  bool overlong = false;  // cur was cut; the rest of the line is passed over
  int64_t scanned = 0;
  while (scanned < kScanMax) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kReadBlock, kScanMax - scanned));
    ssize_t n = ::read(f.fd(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("读取失败", path);
    if (n == 0) break;
    scanned += n;
    std::string_view block(buf.data(), static_cast<size_t>(n));
    while (!block.empty()) {
      const size_t lf = block.find('\n');
      std::string_view part = block.substr(0, lf);
      if (!overlong) {
        // Keep a few bytes past the limit so the cut can see where a character ends.
        cur.append(part.substr(0, kLineMax + 3 - std::min(cur.size(), kLineMax + 3)));
        if (cur.size() > kLineMax) {
          cur.resize(utf8Cut(cur, kLineMax));
          overlong = true;
        }
      }
      if (lf == std::string_view::npos) break;
      if (!s.line(cur)) return std::move(s.out);
      cur.clear();
      overlong = false;
      block.remove_prefix(lf + 1);
    }
  }
  if ((!cur.empty() || overlong) && !s.line(cur)) return std::move(s.out);
  s.out.scannedAll = st->st_size <= kScanMax;
  return std::move(s.out);
}

OrderedJson logMatchJSON(const logMatch& m) {
  OrderedJson j = OrderedJson::object();
  j["line"] = m.line;
  j["text"] = m.text;
  if (!m.before.empty()) j["before"] = m.before;
  if (!m.after.empty()) j["after"] = m.after;
  return j;
}

}  // namespace th::ops::catalog
