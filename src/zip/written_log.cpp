/*
 * Keeps written entries as packed little-endian records in an unnamed file. Add appends each
 * record to buf_ and writes buf_ out once it reaches kPiece. Rewind writes the remainder and seeks
 * to the start, and Next then decodes one record per call. Before Rewind, buf_ holds bytes not yet
 * written; after it, buf_ holds bytes read but not yet handed out, from at_ on.
 */
#include "zip/written_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.h"
#include "zip/unnamed_file.h"

namespace th::zip {

namespace {

// Bytes buffered before they go to the file, and read at once.
constexpr size_t kPiece = 64 << 10;
// An entry's fixed part: size, compressed size, CRC, method, name length.
constexpr size_t kFixed = 8 + 8 + 4 + 2 + 2;

// Appends the low `bytes` bytes of v, lowest first: v = 0x0102 with 2 bytes adds 0x02, then 0x01.
void Put(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the last byte down, so the bytes 0x02 0x01 come back as 0x0102.
uint64_t Get(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

Error IoError(int err) { return Errorf("记下写入的备份条目失败: {}", util::ErrnoText(err)); }

}  // namespace

WrittenLog::~WrittenLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status WrittenLog::Open(const std::filesystem::path& dir) {
  fd_ = UnnamedFile(dir);
  if (fd_ < 0) return IoError(errno);
  return Ok();
}

Status WrittenLog::Add(const WrittenEntry& e) {
  Put(&buf_, e.size, 8);
  Put(&buf_, e.comp_size, 8);
  Put(&buf_, e.crc, 4);
  Put(&buf_, e.method, 2);
  Put(&buf_, e.name.size(), 2);
  buf_ += e.name;
  ++count_;
  // Records gather until 64 KiB before a write, so most Adds make no system call.
  if (buf_.size() < kPiece) return Ok();
  if (int err = WriteFd(fd_, buf_.data(), buf_.size()); err != 0) return IoError(err);
  buf_.clear();
  return Ok();
}

Status WrittenLog::Rewind() {
  if (int err = WriteFd(fd_, buf_.data(), buf_.size()); err != 0) return IoError(err);
  buf_.clear();
  at_ = 0;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return IoError(errno);
  return Ok();
}

// Holds at least `n` bytes from at_ in buf_; an error when the file has fewer.
Status WrittenLog::Fill(size_t n) {
  if (buf_.size() - at_ >= n) return Ok();
  // Too few bytes are left, so the handed-out prefix is dropped and a read of at least kPiece is
  // asked for; small records still bring large reads.
  buf_.erase(0, at_);
  at_ = 0;
  const size_t old = buf_.size();
  buf_.resize(old + std::max(n, kPiece));
  size_t got = old;
  while (got < old + n) {
    ssize_t r = ::read(fd_, buf_.data() + got, buf_.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      buf_.resize(got);
      return IoError(r < 0 ? errno : EIO);
    }
    got += static_cast<size_t>(r);
  }
  buf_.resize(got);
  return Ok();
}

Result<bool> WrittenLog::Next(WrittenEntry* out) {
  // A drained buffer may mean the end, so a one-byte read tells end of file (false) from another
  // record, whose first byte starts the new buffer.
  if (buf_.size() == at_) {
    // Past the last entry the file holds nothing more.
    char probe;
    ssize_t r;
    do r = ::read(fd_, &probe, 1);
    while (r < 0 && errno == EINTR);
    if (r < 0) return IoError(errno);
    if (r == 0) return false;
    buf_.assign(1, probe);
    at_ = 0;
  }
  if (Status st = Fill(kFixed); !st) return st.error();
  out->size = Get(buf_, at_, 8);
  out->comp_size = Get(buf_, at_ + 8, 8);
  out->crc = static_cast<uint32_t>(Get(buf_, at_ + 16, 4));
  out->method = static_cast<uint16_t>(Get(buf_, at_ + 20, 2));
  const size_t name_length = static_cast<size_t>(Get(buf_, at_ + 22, 2));
  // The name's length is known only from the fixed part, hence a second Fill; a file that ends
  // inside a record fails with EIO.
  if (Status st = Fill(kFixed + name_length); !st) return st.error();
  out->name.assign(buf_, at_ + kFixed, name_length);
  at_ += kFixed + name_length;
  return true;
}

}  // namespace th::zip
