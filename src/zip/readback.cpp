/*
 * Reads an archive back from disk and checks each record against the entries the writer reports.
 * ArchiveFile opens the file read-only and refuses a symbolic link as the last path component.
 * Open must succeed before any Read, because it takes the size that bounds every read. CheckEnd
 * reads the end record from the last 22 bytes, and a Zip64 end record through its locator when one
 * is there. It fills a Layout with where the central directory starts and ends. CheckEntries then
 * walks the local headers from offset 0 while the central directory reader hands over one record
 * at a time, taking one written entry for each.
 */
#include "zip/readback.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "util/files.h"
#include "zip/central.h"
#include "zip/local_name.h"
#include "zip/records.h"

namespace th::zip {

namespace fs = std::filesystem;

namespace {

// The flags the writer may set: Deflate's level (bits 1 and 2), a UTF-8 name (bit 11).
constexpr uint16_t kWrittenFlags = 0x0006 | 1 << 11;

// The subject ("备份", "交接包") is the writer's to put in front.
Error Mismatch(std::string_view what) { return Errorf("写完后校验不一致：{}", what); }

// Numbers entries from 1 in messages: index 0 of an entry named a.txt gives 第 1 个条目（a.txt）.
std::string EntryText(size_t i, const WrittenEntry& w) {
  return fmt::format("第 {} 个条目（{}）", i + 1, w.name);
}

class ArchiveFile {
 public:
  // A failed open only leaves fd_ at -1; the failure surfaces when Open is called, so callers must
  // stop on its error.
  explicit ArchiveFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Status Open() {
    if (fd_ < 0) return IoError("打开", errno);
    return Size();
  }
  uint64_t size() const { return size_; }

  // The size is taken once; every later Read is bounded by it, so bytes added to the file
  // afterwards are never checked.
  Status Size() {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return IoError("读取", errno);
    size_ = static_cast<uint64_t>(end);
    return Ok();
  }

  // Exactly `n` bytes at `at`, or an error (also when they lie beyond the end).
  Result<std::string> Read(uint64_t at, size_t n) const {
    // Written as subtractions so that at + n cannot overflow: with size_ 100, at 90 and n 20, 100
    // - 90 = 10 < 20 rejects the read.
    if (at > size_ || size_ - at < n) {
      return Mismatch(fmt::format("记录超出了文件末尾（位置 {}，文件 {} 字节）", at, size_));
    }
    std::string out(n, '\0');
    for (size_t done = 0; done < n;) {
      // pread may return fewer bytes than asked, so the loop resumes at at + done; a zero return
      // means the file ended before the size taken earlier.
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return IoError("读取", errno);
      if (got == 0) return Mismatch("文件在读取时变短了");
      done += static_cast<size_t>(got);
    }
    return out;
  }

 private:
  Error IoError(std::string_view what, int err) const {
    return Errorf("写完后校验不一致：{}文件 {} 失败: {}", what, path_.string(),
                  util::ErrnoText(err));
  }

  fs::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Where the end records say the central directory lies.
struct Layout {
  uint64_t cd_start = 0;  // its first byte
  uint64_t cd_end = 0;    // the first byte of the end records
};

// Reads the end records and checks that they state `entries` in the form readers take.
Status CheckEnd(const ArchiveFile& f, uint64_t entries, Layout* out) {
  if (f.size() < kEndSize) return Mismatch("文件比结尾记录还短");
  auto tail = f.Read(f.size() - kEndSize, kEndSize);
  if (!tail) return tail.error();
  EndRecord end;
  // A nonzero comment length is refused, because the end record is looked for only in the file's
  // last 22 bytes.
  if (!ParseEnd(*tail, &end) || end.comment != 0) return Mismatch("文件末尾不是结尾记录");
  out->cd_end = f.size() - kEndSize;
  std::optional<End64Record> end64;
  if (f.size() >= kEndSize + kLocatorSize + kEnd64Size) {
    auto loc = f.Read(out->cd_end - kLocatorSize, kLocatorSize);
    if (!loc) return loc.error();
    uint64_t at = 0;
    if (ParseLocator(*loc, &at)) {
      if (at != out->cd_end - kLocatorSize - kEnd64Size) {
        return Mismatch("Zip64 结尾记录的位置不对");
      }
      auto rec = f.Read(at, kEnd64Size);
      if (!rec) return rec.error();
      // record_size counts the bytes after its 4-byte signature and 8-byte size field, 56 - 12 =
      // 44; any other value means extensible data.
      if (!ParseEnd64(*rec, &end64.emplace()) || end64->record_size != kEnd64Size - 12) {
        return Mismatch("Zip64 结尾记录读不懂");
      }
      // With a Zip64 end record, the central directory must end where that record begins.
      out->cd_end = at;
    }
  }
  // Any field at its marker sends readers to the Zip64 end record, so that record must have been
  // found.
  const bool marked = end.entries == kMax16 || end.cd_size == kMax32 || end.cd_offset == kMax32;
  if (marked && !end64) return Mismatch("结尾记录标明要看 Zip64 结尾记录，却没有写它");
  out->cd_start = end64 ? end64->cd_offset : end.cd_offset;
  if (out->cd_start > out->cd_end) return Mismatch("中央目录的位置超出了文件");
  const uint64_t cd_size = out->cd_end - out->cd_start;
  // Caps a value at its marker: 70000 entries stand as 0xFFFF in the 16-bit count, 12 entries as
  // 12, and a value exactly at the marker becomes the marker.
  auto field = [](uint64_t v, uint64_t max) { return v >= max ? max : v; };
  // One disk, equal counts, and the written count, directory size and start each in its capped
  // form.
  if (end.disk != 0 || end.cd_disk != 0 || end.entries != end.entries_here ||
      end.entries != field(entries, kMax16) || end.cd_size != field(cd_size, kMax32) ||
      end.cd_offset != field(out->cd_start, kMax32)) {
    return Mismatch(fmt::format("结尾记录写的是 {} 个条目，写入的是 {} 个", end.entries, entries));
  }
  if (end64 && (end64->disk != 0 || end64->cd_disk != 0 || end64->entries != entries ||
                end64->entries_here != entries || end64->cd_size != cd_size)) {
    return Mismatch(
        fmt::format("Zip64 结尾记录写的是 {} 个条目，写入的是 {} 个", end64->entries, entries));
  }
  return Ok();
}

// Checks the local header at `at` against `w`; its length (header, name and extra field)
// and flags go to *length and *flags.
Status CheckLocal(const ArchiveFile& f, uint64_t at, const std::string& entry,
                  const WrittenEntry& w, uint64_t* length, uint16_t* flags) {
  auto fixed = f.Read(at, kLocalFixed);
  if (!fixed) return fixed.error();
  LocalHeader h;
  if (!ParseLocalFixed(*fixed, &h)) {
    return Mismatch(fmt::format("{}应在位置 {}，那里不是本地文件头", entry, at));
  }
  auto rest = f.Read(at + kLocalFixed, size_t{h.name_length} + h.extra_length);
  if (!rest) return rest.error();
  if (!SameLocalName(h, *rest, w.name)) {
    return Mismatch(fmt::format("{}的本地文件头里名字不同", entry));
  }
  // Any flag bit outside the writer's set, such as the data descriptor bit, makes the header
  // differ.
  if (h.method != w.method || h.crc != w.crc || (h.flags & ~kWrittenFlags) != 0) {
    return Mismatch(fmt::format("{}的本地文件头里压缩方式、标志或校验和不同", entry));
  }
  Sizes sizes;
  if (!ResolveLocal(h, std::string_view(*rest).substr(h.name_length), at, &sizes)) {
    return Mismatch(
        fmt::format("{}的本地文件头里 Zip64 记录的写法不是每个解压工具都认得的", entry));
  }
  if (sizes.size != w.size || sizes.comp_size != w.comp_size) {
    return Mismatch(fmt::format("{}的本地文件头里大小是 {}/{} 字节，写入的是 {}/{} 字节", entry,
                                sizes.size, sizes.comp_size, w.size, w.comp_size));
  }
  *length = kLocalFixed + rest->size();
  // The entry's comp_size data bytes must lie after the header inside the file; each subtraction
  // is reached only once the one before is known not to wrap.
  if (f.size() - at < *length || f.size() - at - *length < w.comp_size) {
    return Mismatch(fmt::format("{}的数据超出了文件末尾", entry));
  }
  *flags = h.flags;
  return Ok();
}

// Checks the central record `r` against `w`, whose local header at `at` has `flags`.
Status CheckCentral(const CentralRecord& r, const std::string& entry, const WrittenEntry& w,
                    uint64_t at, uint16_t flags) {
  if (r.name != w.name) return Mismatch(fmt::format("{}在中央目录里名字不同", entry));
  if (r.method != w.method || r.crc != w.crc || r.flags != flags) {
    return Mismatch(fmt::format("{}在中央目录里压缩方式、标志或校验和不同", entry));
  }
  const Sizes want{.size = w.size, .comp_size = w.comp_size, .offset = at};
  // All three marked, or none (see the header).
  const bool zip64 = NeedsZip64(want);
  // With a Zip64 field every 32-bit field must be the marker, and without one none may be. An
  // entry of 5 GiB, compressed to 1 GiB, at offset 100 needs all three fields at 0xFFFFFFFF.
  const auto form = [&](uint32_t field) { return zip64 ? field == kMax32 : field != kMax32; };
  Sizes got;
  if (!ResolveCentral(r, &got) || got.size != want.size || got.comp_size != want.comp_size ||
      got.offset != want.offset || r.disk != 0 || !form(r.size32) || !form(r.comp32) ||
      !form(r.offset32)) {
    return Mismatch(
        fmt::format("{}在中央目录里的大小是 {}/{} 字节、位置 {}，写入的是 {}/{} 字节、位置 {}",
                    entry, r.size32, r.comp32, r.offset32, want.size, want.comp_size, want.offset));
  }
  return Ok();
}

// Walks the local headers from the start of the file and, with the one reader of central
// records, the central records beside them, one written entry at a time.
Status CheckEntries(const fs::path& path, const ArchiveFile& f, WrittenEntries& written,
                    const Layout& layout) {
  auto dir = CentralDirectory::Open(path.string());
  if (!dir) return Mismatch(fmt::format("按目录读取时打不开它：{}", dir.error().message()));
  if (dir->data_end() != layout.cd_start) return Mismatch("中央目录的位置读出来不一致");
  // The next local header's expected offset; entries follow one another from the file's first
  // byte.
  uint64_t at = 0;
  size_t i = 0;
  WrittenEntry w;
  std::optional<Error> differs;  // what the check found, as against what the reader found
  // Runs once per central record in directory order, taking the next written entry, so surplus
  // records fail here.
  const auto check = [&](const CentralEntry& e) -> Status {
    auto more = written.Next(&w);
    if (!more) return more.error();
    if (!*more) return Mismatch("中央目录比写入的条目多");
    const std::string entry = EntryText(i++, w);
    uint64_t length = 0;
    uint16_t flags = 0;
    if (Status st = CheckLocal(f, at, entry, w, &length, &flags); !st) return st;
    if (Status st = CheckCentral(*e.record, entry, w, at, flags); !st) return st;
    // The next header starts right after this header and its data.
    at += length + w.comp_size;
    return Ok();
  };
  // An error from check is kept and returned as it stands; any other ForEach failure comes from
  // the directory reader and is wrapped below.
  Status each = dir->ForEach([&](const CentralEntry& e) -> Status {
    Status st = check(e);
    if (!st) differs = st.error();
    return st;
  });
  if (differs) return *differs;
  if (!each) return Mismatch(fmt::format("读不了它的目录：{}", each.error().message()));
  // Fewer records than written entries end ForEach without error and are caught here.
  if (i != written.count()) {
    return Mismatch(fmt::format("按目录读到 {} 个条目，写入的是 {} 个", i, written.count()));
  }
  if (at != layout.cd_start) return Mismatch("中央目录没有紧接在最后一个条目的数据后面");
  return Ok();
}

// The entries of a list.
class ListedEntries : public WrittenEntries {
 public:
  // Holds a reference to the list, which must outlive this object.
  explicit ListedEntries(const std::vector<WrittenEntry>& list) : list_(list) {}
  uint64_t count() const override { return list_.size(); }
  Result<bool> Next(WrittenEntry* out) override {
    if (next_ == list_.size()) return false;
    *out = list_[next_++];
    return true;
  }

 private:
  const std::vector<WrittenEntry>& list_;
  size_t next_ = 0;
};

}  // namespace

Status checkWrittenZip(const fs::path& path, WrittenEntries& written) {
  ArchiveFile f(path);
  if (Status st = f.Open(); !st) return st;
  Layout layout;
  if (Status st = CheckEnd(f, written.count(), &layout); !st) return st;
  return CheckEntries(path, f, written, layout);
}

Status checkWrittenZip(const fs::path& path, const std::vector<WrittenEntry>& written) {
  ListedEntries entries(written);
  return checkWrittenZip(path, entries);
}

}  // namespace th::zip
