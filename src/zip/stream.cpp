#include "zip/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "util/files.h"
#include "util/text.h"
#include "zip/readback.h"
#include "zip/records.h"
#include "zip/sparse_write.h"
#include "zip/temp_beside.h"
#include "zip/unnamed_file.h"

namespace th::zip {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBufferBytes = 256 << 10;
constexpr size_t kRecordBufferBytes = 64 << 10;

constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersionDeflate = 20;  // Deflate
constexpr uint16_t kMadeOnUnix = 3 << 8;
// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr uint32_t kFileAttributes = 0100644u << 16;

// Little-endian fields, appended.
class Bytes {
 public:
  Bytes& U16(uint16_t v) { return Le(v, 2); }
  Bytes& U32(uint32_t v) { return Le(v, 4); }
  Bytes& U64(uint64_t v) { return Le(v, 8); }
  Bytes& Raw(std::string_view s) {
    b_.append(s);
    return *this;
  }
  const std::string& str() const { return b_; }

 private:
  Bytes& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string b_;
};

bool NeedsUtf8Flag(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && util::ValidUTF8(name);
}

}  // namespace

DosTime DosTimeOf(util::SysTime t) {
  if (t == util::SysTime{}) return {};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207) return {};
  return {
      .time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
      .date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

ZipStream::ZipStream(fs::path target, std::string subject)
    : target_(std::move(target)), subject_(std::move(subject)) {}

ZipStream::~ZipStream() { Discard(); }

Status ZipStream::Fail(std::string_view what, int err) {
  if (!failed_) failed_ = Errorf("{} {} 失败: {}", what, target_.string(), util::ErrnoText(err));
  return *failed_;
}

void ZipStream::Discard() {
  flusher_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (records_ >= 0) ::close(records_);
  records_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  pending_ = {};
  record_buf_ = {};
}

Status ZipStream::Open() {
  const int fd = CreateTempBeside(target_, &temp_);
  if (fd < 0) return Fail("创建", -fd);
  fd_ = fd;
  out_ = SparseWriter(fd_);
  records_ = UnnamedFile(target_.parent_path());
  if (records_ < 0) return Fail("创建", errno);
  if (Status st = written_.Open(target_.parent_path()); !st) {
    failed_ = st.error();
    return st;
  }
  pending_ = platform::SystemBuffer(kWriteBufferBytes);
  record_buf_ = platform::SystemBuffer(kRecordBufferBytes);
  if (pending_.failed() || record_buf_.failed()) return Fail("创建", ENOMEM);
  flusher_.emplace(fd_);
  return Ok();
}

// Long runs of zeros (stored zeros of a sparse file) stay holes.
Status ZipStream::Flush() {
  if (int err = out_.Write(pending_.data(), pending_.size()); err != 0) {
    return Fail("写入", err);
  }
  base_ += pending_.size();
  pending_.resize(0);
  flusher_->Wrote(static_cast<int64_t>(base_));
  return Ok();
}

Status ZipStream::Put(const void* data, size_t n) {
  if (failed_) return *failed_;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (pending_.size() == pending_.capacity()) {
      if (Status st = Flush(); !st) return st;
    }
    const size_t k = std::min(n, pending_.capacity() - pending_.size());
    std::memcpy(pending_.data() + pending_.size(), p, k);
    pending_.resize(pending_.size() + k);
    p += k;
    n -= k;
  }
  return Ok();
}

// Overwrites bytes written before: in memory while they are pending, else in the file.
Status ZipStream::PatchAt(uint64_t at, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t pos = at + i;
    if (pos >= base_) {
      pending_.data()[pos - base_] = data[i];
      continue;
    }
    // Before the pending bytes: the rest of the run up to them goes to the file at once,
    // after the zeros the writer holds back, which it would write over it.
    if (int err = out_.Settle(); err != 0) return Fail("写入", err);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - i, base_ - pos));
    for (size_t done = 0; done < k;) {
      ssize_t w = ::pwrite(fd_, data + i + done, k - done, static_cast<off_t>(pos + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail("写入", errno);
      done += static_cast<size_t>(w);
    }
    i += k - 1;
  }
  return Ok();
}

Status ZipStream::Begin(std::string_view name, bool stored, uint64_t size, DosTime time) {
  if (failed_) return *failed_;
  if (name.size() > kMax16) return Errorf("文件名太长，无法写进{}: {}", subject_, name);
  name_.assign(name);
  stored_ = stored;
  time_ = time;
  utf8_ = NeedsUtf8Flag(name);
  // The Deflate form of a file may be a little larger than the file.
  zip64_local_ = size >= kMax32 - (kMax32 >> 6);
  header_at_ = base_ + pending_.size();
  // A local Zip64 field holds the header's own offset after the sizes: Info-ZIP's unzip
  // reads a local field for an offset too when the last central record it read (not
  // this entry's) has an offset of exactly 0xFFFFFFFF, and finds the field corrupt when
  // it holds only the sizes. Every other reader passes over the third value.
  const uint16_t local_extra = zip64_local_ ? 24 : 0;
  Bytes h;
  h.U32(kLocalSig)
      .U16(zip64_local_ ? kZip64Version : kVersionDeflate)
      .U16(utf8_ ? kFlagUtf8 : 0)
      .U16(stored ? 0 : kDeflate)
      .U16(time.time)
      .U16(time.date)
      .U32(0)  // CRC, sizes: set by End
      .U32(zip64_local_ ? kMax32 : 0)
      .U32(zip64_local_ ? kMax32 : 0)
      .U16(static_cast<uint16_t>(name.size()))
      .U16(zip64_local_ ? 4 + local_extra : 0)
      .Raw(name);
  if (zip64_local_) h.U16(kZip64Id).U16(local_extra).Raw(std::string(local_extra, '\0'));
  data_at_ = header_at_ + h.str().size();
  return Put(h.str().data(), h.str().size());
}

Status ZipStream::Write(const char* data, size_t n) { return Put(data, n); }

Status ZipStream::End(uint32_t crc, uint64_t size) {
  if (failed_) return *failed_;
  const uint64_t comp = base_ + pending_.size() - data_at_;
  if (!zip64_local_ && (comp >= kMax32 || size >= kMax32)) {
    // Only a file that grew past 4 GiB after it was listed gets here: its pieces are cut
    // to the listed size, so this is a broken promise of the pipe, not of the file.
    return Errorf("{}条目 {} 超出了记录的大小", subject_, name_);
  }
  {
    // A local header with a Zip64 field has both sizes marked and both in the field, as
    // the format asks: readers take the field's values in order for the marked sizes
    // only, so a compressed size marked beside an uncompressed size written in full
    // would be read as the uncompressed one.
    Bytes p;
    if (zip64_local_) {
      p.U32(crc).U32(kMax32).U32(kMax32);
    } else {
      p.U32(crc).U32(static_cast<uint32_t>(comp)).U32(static_cast<uint32_t>(size));
    }
    if (Status st = PatchAt(header_at_ + 14, p.str().data(), p.str().size()); !st) return st;
  }
  if (zip64_local_) {
    Bytes p;
    p.U64(size).U64(comp);
    p.U64(header_at_);
    const uint64_t extra_at = header_at_ + 30 + name_.size() + 4;
    if (Status st = PatchAt(extra_at, p.str().data(), p.str().size()); !st) return st;
  }
  // The central record. When a size or its offset does not fit in 32 bits, all three go
  // to its Zip64 extra, all three marked: Info-ZIP's unzip decides which values that
  // field holds partly by the local header it read last, and misreads a field that holds
  // fewer after an entry whose local sizes were marked.
  const bool zip64 = size >= kMax32 || comp >= kMax32 || header_at_ >= kMax32;
  Bytes extra;
  if (zip64) extra.U64(size).U64(comp).U64(header_at_);
  const auto field = [zip64](uint64_t v) { return zip64 ? kMax32 : static_cast<uint32_t>(v); };
  Bytes r;
  r.U32(kCentralSig)
      .U16(kMadeOnUnix | (zip64 || zip64_local_ ? kZip64Version : kVersionDeflate))
      .U16(zip64 || zip64_local_ ? kZip64Version : kVersionDeflate)
      .U16(utf8_ ? kFlagUtf8 : 0)
      .U16(stored_ ? 0 : kDeflate)
      .U16(time_.time)
      .U16(time_.date)
      .U32(crc)
      .U32(field(comp))
      .U32(field(size))
      .U16(static_cast<uint16_t>(name_.size()))
      .U16(zip64 ? static_cast<uint16_t>(4 + extra.str().size()) : 0)
      .U16(0)  // comment
      .U16(0)  // disk
      .U16(0)  // internal attributes
      .U32(kFileAttributes)
      .U32(field(header_at_))
      .Raw(name_);
  if (zip64) r.U16(kZip64Id).U16(static_cast<uint16_t>(extra.str().size())).Raw(extra.str());
  const std::string& rec = r.str();
  if (record_buf_.size() + rec.size() > record_buf_.capacity()) {
    if (int err = WriteFd(records_, record_buf_.data(), record_buf_.size()); err != 0) {
      return Fail("写入", err);
    }
    record_buf_.resize(0);
  }
  std::memcpy(record_buf_.data() + record_buf_.size(), rec.data(), rec.size());
  record_buf_.resize(record_buf_.size() + rec.size());
  record_bytes_ += rec.size();
  ++entries_;
  if (Status st = written_.Add({.name = name_,
                                .size = size,
                                .comp_size = comp,
                                .crc = crc,
                                .method = static_cast<uint16_t>(stored_ ? 0 : kDeflate)});
      !st) {
    failed_ = st.error();
    return st;
  }
  return Ok();
}

Status ZipStream::Finish() {
  if (failed_) return *failed_;
  // The records: those written out first, then those still in memory.
  const uint64_t cd_at = base_ + pending_.size();
  if (::lseek(records_, 0, SEEK_SET) != 0) return Fail("写入", errno);
  const uint64_t on_disk = record_bytes_ - record_buf_.size();
  platform::SystemBuffer chunk(kRecordBufferBytes);
  if (chunk.failed()) return Fail("写入", ENOMEM);
  for (uint64_t done = 0; done < on_disk;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.capacity(), on_disk - done));
    ssize_t n = ::read(records_, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("写入", n < 0 ? errno : EIO);
    if (Status st = Put(chunk.data(), static_cast<size_t>(n)); !st) return st;
    done += static_cast<uint64_t>(n);
  }
  if (Status st = Put(record_buf_.data(), record_buf_.size()); !st) return st;
  const uint64_t end64_at = base_ + pending_.size();
  const bool zip64 = entries_ >= kMax16 || record_bytes_ >= kMax32 || cd_at >= kMax32;
  Bytes e;
  if (zip64) {
    e.U32(kEnd64Sig)
        .U64(44)
        .U16(kMadeOnUnix | kZip64Version)
        .U16(kZip64Version)
        .U32(0)
        .U32(0)
        .U64(entries_)
        .U64(entries_)
        .U64(record_bytes_)
        .U64(cd_at);
    e.U32(kLocatorSig).U32(0).U64(end64_at).U32(1);
  }
  const auto count = static_cast<uint16_t>(std::min<uint64_t>(entries_, kMax16));
  e.U32(kEndSig)
      .U16(0)
      .U16(0)
      .U16(count)
      .U16(count)
      .U32(static_cast<uint32_t>(std::min<uint64_t>(record_bytes_, kMax32)))
      .U32(static_cast<uint32_t>(std::min<uint64_t>(cd_at, kMax32)))
      .U16(0);
  if (Status st = Put(e.str().data(), e.str().size()); !st) return st;
  if (Status st = Flush(); !st) return st;
  if (int err = out_.Finish(); err != 0) return Fail("写入", err);
  if (int err = flusher_->Finish(); err != 0) return Fail("写入", err);
  flusher_.reset();
  if (::fsync(fd_) != 0) return Fail("写入", errno);
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail("写入", errno);
  // What is answered as a backup must restore: its records are read back from the disk
  // first, and on a mismatch the target stays as it was.
  Status checked = written_.Rewind();
  if (checked) checked = checkWrittenZip(temp_, written_);
  if (!checked) {
    failed_ = Errorf("{}{}", subject_, checked.error().message());
    return *failed_;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return Fail("写入", errno);
  temp_.clear();
  util::SyncDir(target_.parent_path());
  Discard();
  return Ok();
}

}  // namespace th::zip
