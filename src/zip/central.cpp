#include "zip/central.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/free_memory.h"
#include "util/files.h"
#include "zip/entries.h"
#include "zip/local_name.h"
#include "zip/records.h"

namespace th::zip {

namespace {

// Records are read in windows of this many bytes; one record is at most 46 + 3 * 65535.
constexpr size_t kWindowBytes = 256 << 10;

uint64_t Le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Takes the Zip64 values of `e` from its extra fields: each field present in the order
// size, compressed size, offset, for the fields whose 32-bit value is full.
Status Zip64Values(std::string_view extra, CentralEntry& e) {
  while (extra.size() >= 4) {
    const uint16_t id = static_cast<uint16_t>(Le(extra.data(), 2));
    const size_t len = static_cast<size_t>(Le(extra.data() + 2, 2));
    if (len > extra.size() - 4) break;  // a cut field: as lenient readers, ignore the rest
    std::string_view field = extra.substr(4, len);
    if (id == kZip64Id) {
      for (uint64_t* v : {&e.size, &e.comp_size, &e.local_at}) {
        if (*v != kMax32) continue;
        if (field.size() < 8) return Errorf("备份条目 {} 的 Zip64 记录不完整", e.name);
        *v = Le(field.data(), 8);
        field.remove_prefix(8);
      }
      return Ok();
    }
    extra.remove_prefix(4 + len);
  }
  return Ok();
}

}  // namespace

Result<size_t> ReadAt(int fd, uint64_t at, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(util::ErrnoText(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<CentralDirectory> CentralDirectory::Open(const std::string& path) {
  CentralDirectory d;
  d.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d.fd_ < 0) return Error(util::ErrnoText(errno));
  struct stat st {};
  if (::fstat(d.fd_, &st) != 0) return Error(util::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("不是 zip 文件");
  d.file_size_ = static_cast<uint64_t>(st.st_size);
  auto end = readEndRecords(d.file_size_, readAtOf(d.fd_));
  if (!end) return end.error();
  if (end->directory_at > end->end_at || end->directory_size > end->end_at - end->directory_at) {
    return Error("zip 的目录位置不对，文件可能已损坏");
  }
  d.directory_at_ = end->directory_at;
  d.directory_size_ = end->directory_size;
  d.entries_ = end->entries;
  return d;
}

CentralDirectory::CentralDirectory(CentralDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      directory_at_(other.directory_at_),
      directory_size_(other.directory_size_),
      entries_(other.entries_) {}

uint64_t CentralDirectory::MostEntries() const {
  return std::min<uint64_t>(entries_, directory_size_ / kCentralFixed);
}

CentralDirectory::~CentralDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

Status CentralDirectory::ForEach(const std::function<Status(const CentralEntry&)>& each) const {
  // From the system: a window taken from a thread's arena would stay there.
  platform::SystemBuffer window(kWindowBytes);
  if (window.failed()) return Error("内存不足，无法读取备份目录");
  const uint64_t end = directory_at_ + directory_size_;
  uint64_t window_at = directory_at_;  // where window's bytes start in the file
  size_t pos = 0;                      // the next record in the window
  CentralEntry e;
  // Makes `n` bytes from pos available in the window; false when the directory ends first.
  const auto have = [&](size_t n) -> Result<bool> {
    if (pos + n <= window.size()) return true;
    if (window_at + pos + n > end) return false;
    const size_t keep = window.size() - pos;
    std::memmove(window.data(), window.data() + pos, keep);
    window_at += pos;
    pos = 0;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(window.capacity() - keep, end - window_at - keep));
    auto got = ReadAt(fd_, window_at + keep, window.data() + keep, want);
    if (!got) return got.error();
    window.resize(keep + *got);
    return pos + n <= window.size();
  };
  for (uint64_t count = 0; window_at + pos < end; ++count) {
    auto fixed = have(kCentralFixed);
    if (!fixed) return fixed.error();
    const char* r = window.data() + pos;
    if (!*fixed || Le(r, 4) != kCentralSig) {
      return Errorf("备份的第 {} 个条目记录已损坏", count + 1);
    }
    const size_t name_len = Le(r + 28, 2), extra_len = Le(r + 30, 2), comment_len = Le(r + 32, 2);
    const size_t total = kCentralFixed + name_len + extra_len + comment_len;
    auto whole = have(total);
    if (!whole) return whole.error();
    if (!*whole) return Errorf("备份的第 {} 个条目记录不完整", count + 1);
    r = window.data() + pos;
    CentralRecord record;
    if (!ParseCentral(std::string_view(r, total), &record)) {
      return Errorf("备份的第 {} 个条目记录已损坏", count + 1);
    }
    e.host = static_cast<uint8_t>(record.made_by >> 8);
    e.flags = record.flags;
    e.method = record.method;
    e.crc = record.crc;
    e.comp_size = record.comp32;
    e.size = record.size32;
    e.attributes = record.external;
    e.local_at = record.offset32;
    e.name.assign(record.name);
    e.record = &record;
    if (Status st = Zip64Values(record.extra, e); !st) return st;
    pos += total;
    if (Status st = each(e); !st) return st;
  }
  return Ok();
}

Result<uint64_t> CentralDirectory::DataAt(const CentralEntry& e) const {
  // The header and the name it should hold, in one read.
  std::string h(kLocalFixed + e.name.size(), '\0');
  auto got = ReadAt(fd_, e.local_at, h.data(), h.size());
  if (!got) return got.error();
  LocalHeader local;
  if (*got < kLocalFixed || !ParseLocalFixed(h, &local)) {
    return Errorf("备份条目 {} 的本地记录已损坏", e.name);
  }
  // Other tools extract by the local header's name: an entry whose two names differ
  // would land elsewhere for them than for us.
  if (!SameLocalName(local, std::string_view(h).substr(kLocalFixed, *got - kLocalFixed), e.name)) {
    return Errorf("备份条目 {} 的本地记录里写的是另一个名字，备份可能已损坏或被改动过", e.name);
  }
  const uint64_t at = e.local_at + kLocalFixed + local.name_length + local.extra_length;
  if (at > directory_at_ || e.comp_size > directory_at_ - at) {
    return Errorf("备份条目 {} 的数据超出了文件", e.name);
  }
  return at;
}

Result<std::string> CentralDirectory::LocalName(const CentralEntry& e) const {
  char h[kLocalFixed];
  auto got = ReadAt(fd_, e.local_at, h, sizeof h);
  if (!got) return got.error();
  if (*got != sizeof h || Le(h, 4) != kLocalSig) return Errorf("条目 {} 的本地记录已损坏", e.name);
  std::string name(static_cast<size_t>(Le(h + 26, 2)), '\0');
  got = ReadAt(fd_, e.local_at + kLocalFixed, name.data(), name.size());
  if (!got) return got.error();
  if (*got != name.size()) return Errorf("条目 {} 的本地记录已损坏", e.name);
  return name;
}

}  // namespace th::zip
