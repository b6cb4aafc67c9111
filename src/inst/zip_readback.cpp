#include "inst/zip_readback.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "inst/zip_handle.h"
#include "inst/zip_records.h"
#include "platform/zip_lib.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;
using zip::CentralRecord;
using zip::kMax32;
using zip::Sizes;

namespace {

// Central records are read in pieces of this size; a record is at most 46 + 3 * 65535.
constexpr size_t kReadPiece = 256 << 10;
// Bytes moved at once when the central directory is rewritten.
constexpr size_t kMovePiece = 1 << 20;
// The flags the writer may set: Deflate's level (bits 1 and 2), a UTF-8 name (bit 11).
constexpr uint16_t kWrittenFlags = 0x0006 | 1 << 11;

Error Mismatch(std::string_view what) { return Errorf("备份写完后校验不一致：{}", what); }

std::string EntryText(size_t i, const WrittenEntry& w) {
  return fmt::format("第 {} 个条目（{}）", i + 1, w.name);
}

class ArchiveFile {
 public:
  explicit ArchiveFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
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

  Status Size() {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return IoError("读取", errno);
    size_ = static_cast<uint64_t>(end);
    return Ok();
  }

  // Exactly `n` bytes at `at`, or an error (also when they lie beyond the end).
  Result<std::string> Read(uint64_t at, size_t n) const {
    if (at > size_ || size_ - at < n) {
      return Mismatch(fmt::format("记录超出了文件末尾（位置 {}，文件 {} 字节）", at, size_));
    }
    std::string out(n, '\0');
    for (size_t done = 0; done < n;) {
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return IoError("读取", errno);
      if (got == 0) return Mismatch("文件在读取时变短了");
      done += static_cast<size_t>(got);
    }
    return out;
  }

  Status Write(uint64_t at, std::string_view b) {
    for (size_t done = 0; done < b.size();) {
      ssize_t n = ::pwrite(fd_, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoError("写入", errno);
      done += static_cast<size_t>(n);
    }
    size_ = std::max<uint64_t>(size_, at + b.size());
    return Ok();
  }

  Status Truncate(uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return IoError("写入", errno);
    if (::fsync(fd_) != 0) return IoError("写入", errno);
    size_ = size;
    return Ok();
  }

 private:
  Error IoError(std::string_view what, int err) const {
    return Errorf("{}备份文件 {} 失败: {}", what, path_.string(), util::ErrnoText(err));
  }

  fs::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Reads the central records one after another between `at` and `end`.
class CentralReader {
 public:
  CentralReader(const ArchiveFile& f, uint64_t at, uint64_t end) : f_(f), pos_(at), end_(end) {}

  Result<CentralRecord> Next() {
    if (Status st = Ensure(zip::kCentralFixed); !st) return st.error();
    CentralRecord r;
    std::string_view head = std::string_view(buf_).substr(at_);
    if (head.size() < zip::kCentralFixed) return Mismatch("中央目录比条目数短");
    // The lengths of name, extra field and comment, then the whole record.
    const size_t n = static_cast<uint8_t>(head[28]) | static_cast<uint8_t>(head[29]) << 8;
    const size_t e = static_cast<uint8_t>(head[30]) | static_cast<uint8_t>(head[31]) << 8;
    const size_t c = static_cast<uint8_t>(head[32]) | static_cast<uint8_t>(head[33]) << 8;
    if (Status st = Ensure(zip::kCentralFixed + n + e + c); !st) return st.error();
    if (!zip::ParseCentral(std::string_view(buf_).substr(at_), &r)) {
      return Mismatch(fmt::format("中央目录在位置 {} 处不是文件记录", pos_));
    }
    at_ += r.length;
    pos_ += r.length;
    return r;
  }
  uint64_t position() const { return pos_; }

 private:
  // Holds at least `n` bytes from pos_ in the buffer, or all there are up to the end.
  Status Ensure(size_t n) {
    if (buf_.size() - at_ >= n) return Ok();
    buf_.erase(0, at_);
    at_ = 0;
    const uint64_t loaded_to = pos_ + buf_.size();
    const uint64_t want = std::min<uint64_t>(std::max(n, kReadPiece) - buf_.size(),
                                             end_ > loaded_to ? end_ - loaded_to : 0);
    if (want == 0) return Ok();
    auto got = f_.Read(loaded_to, static_cast<size_t>(want));
    if (!got) return got.error();
    buf_ += *got;
    return Ok();
  }

  const ArchiveFile& f_;
  uint64_t pos_;
  const uint64_t end_;
  std::string buf_;
  size_t at_ = 0;
};

// Where the local headers say each entry starts, and where the central directory ends.
struct Layout {
  std::vector<uint64_t> offsets;  // one per entry, then the central directory's start
  std::vector<uint16_t> flags;    // of each local header
  uint64_t cd_end = 0;            // the first byte of the end records
  bool end_ok = false;            // the end records hold the central directory's place
  bool zip64 = false;             // some value needs Zip64
};

// Checks every local header against what was written; the entries follow one another
// from the start of the file.
Status CheckLocals(const ArchiveFile& f, const std::vector<WrittenEntry>& written, Layout* out) {
  uint64_t at = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    const WrittenEntry& w = written[i];
    const std::string entry = EntryText(i, w);
    out->offsets.push_back(at);
    auto fixed = f.Read(at, zip::kLocalFixed);
    if (!fixed) return fixed.error();
    zip::LocalHeader h;
    if (!zip::ParseLocalFixed(*fixed, &h)) {
      return Mismatch(fmt::format("{}应在位置 {}，那里不是本地文件头", entry, at));
    }
    auto rest = f.Read(at + zip::kLocalFixed, size_t{h.name_length} + h.extra_length);
    if (!rest) return rest.error();
    const std::string_view name = std::string_view(*rest).substr(0, h.name_length);
    Sizes sizes;
    if (name != w.name) return Mismatch(fmt::format("{}的本地文件头里名字不同", entry));
    if (h.method != w.method || h.crc != w.crc || (h.flags & ~kWrittenFlags) != 0) {
      return Mismatch(fmt::format("{}的本地文件头里压缩方式、标志或校验和不同", entry));
    }
    if (!zip::ResolveLocal(h, std::string_view(*rest).substr(h.name_length), &sizes) ||
        sizes.size != w.size || sizes.comp_size != w.comp_size) {
      return Mismatch(fmt::format("{}的本地文件头里大小是 {}/{} 字节，写入的是 {}/{} 字节", entry,
                                  sizes.size, sizes.comp_size, w.size, w.comp_size));
    }
    const uint64_t header = zip::kLocalFixed + rest->size();
    if (f.size() - at < header || f.size() - at - header < w.comp_size) {
      return Mismatch(fmt::format("{}的数据超出了文件末尾", entry));
    }
    out->flags.push_back(h.flags);
    out->zip64 = out->zip64 || w.size >= kMax32 || w.comp_size >= kMax32 || at >= kMax32;
    at += header + w.comp_size;
  }
  out->offsets.push_back(at);
  out->zip64 = out->zip64 || at >= kMax32 || written.size() >= zip::kMax16;
  return Ok();
}

// Reads the end records: where the central directory ends, and whether they state the
// place and count that the local headers give in a form readers take.
Status CheckEnd(const ArchiveFile& f, size_t entries, Layout* out) {
  if (f.size() < zip::kEndSize) return Mismatch("文件比结尾记录还短");
  auto tail = f.Read(f.size() - zip::kEndSize, zip::kEndSize);
  if (!tail) return tail.error();
  zip::EndRecord end;
  if (!zip::ParseEnd(*tail, &end) || end.comment != 0) return Mismatch("文件末尾不是结尾记录");
  const uint64_t cd_start = out->offsets.back();
  out->cd_end = f.size() - zip::kEndSize;
  std::optional<zip::End64Record> end64;
  if (f.size() >= zip::kEndSize + zip::kLocatorSize + zip::kEnd64Size) {
    auto loc = f.Read(out->cd_end - zip::kLocatorSize, zip::kLocatorSize);
    if (!loc) return loc.error();
    uint64_t at = 0;
    if (zip::ParseLocator(*loc, &at)) {
      if (at != out->cd_end - zip::kLocatorSize - zip::kEnd64Size) {
        return Mismatch("Zip64 结尾记录的位置不对");
      }
      auto rec = f.Read(at, zip::kEnd64Size);
      if (!rec) return rec.error();
      if (!zip::ParseEnd64(*rec, &end64.emplace()) || end64->record_size != zip::kEnd64Size - 12) {
        return Mismatch("Zip64 结尾记录读不懂");
      }
      out->cd_end = at;
    }
  }
  if (cd_start > out->cd_end) return Mismatch("中央目录和最后一个条目的数据重叠");
  const uint64_t cd_size = out->cd_end - cd_start;
  auto field = [](uint64_t v, uint64_t max) { return v >= max ? max : v; };
  // The fields as the end record must hold them; anything else is not ours to mend.
  if (end.disk != 0 || end.cd_disk != 0 || end.entries != end.entries_here ||
      end.entries != field(entries, zip::kMax16) || end.cd_size != field(cd_size, kMax32) ||
      end.cd_offset != field(cd_start, kMax32)) {
    return Mismatch(
        fmt::format("结尾记录写的是 {} 个条目、中央目录在位置 {}，写入的是 {} 个、位置 {}",
                    end.entries, end.cd_offset, entries, cd_start));
  }
  if (end64 && (end64->disk != 0 || end64->cd_disk != 0 || end64->entries != entries ||
                end64->entries_here != entries || end64->cd_size != cd_size ||
                end64->cd_offset != cd_start)) {
    return Mismatch(
        fmt::format("Zip64 结尾记录写的是 {} 个条目、中央目录在位置 {}，写入的是 {} 个、位置 {}",
                    end64->entries, end64->cd_offset, entries, cd_start));
  }
  const bool marked =
      end.entries == zip::kMax16 || end.cd_size == kMax32 || end.cd_offset == kMax32;
  out->end_ok = end64.has_value() || !marked;
  return Ok();
}

// Checks every central record; *mend tells whether one holds its sizes or offset in a
// form readers refuse (and nothing else is wrong with it).
Status CheckCentral(const ArchiveFile& f, const std::vector<WrittenEntry>& written,
                    const Layout& layout, bool* mend) {
  CentralReader reader(f, layout.offsets.back(), layout.cd_end);
  for (size_t i = 0; i < written.size(); ++i) {
    const WrittenEntry& w = written[i];
    auto r = reader.Next();
    if (!r) return r.error();
    const std::string entry = EntryText(i, w);
    if (r->name != w.name) return Mismatch(fmt::format("{}在中央目录里名字不同", entry));
    if (r->method != w.method || r->crc != w.crc || r->flags != layout.flags[i]) {
      return Mismatch(fmt::format("{}在中央目录里压缩方式、标志或校验和不同", entry));
    }
    const Sizes want{.size = w.size, .comp_size = w.comp_size, .offset = layout.offsets[i]};
    // The form EncodeCentral writes: all three marked, or none.
    const bool zip64 = zip::NeedsZip64(want);
    const auto form = [&](uint32_t field) { return zip64 ? field == kMax32 : field != kMax32; };
    Sizes got;
    if (zip::ResolveCentral(*r, &got) && got.size == want.size && got.comp_size == want.comp_size &&
        got.offset == want.offset && r->disk == 0 && form(r->size32) && form(r->comp32) &&
        form(r->offset32)) {
      continue;
    }
    // Each field holds its value or the mark; another value is no form to mend.
    const auto field = [](uint32_t f, uint64_t v) { return f == kMax32 || f == v; };
    std::string_view z64;
    bool found = false;
    if (!field(r->size32, want.size) || !field(r->comp32, want.comp_size) ||
        !field(r->offset32, want.offset) || r->disk != 0 ||
        !zip::FindExtra(r->extra, 0x0001, &z64, &found)) {
      return Mismatch(fmt::format(
          "{}在中央目录里的大小是 {}/{} 字节、位置 {}，写入的是 {}/{} 字节、位置 {}", entry,
          r->size32, r->comp32, r->offset32, want.size, want.comp_size, want.offset));
    }
    *mend = true;
  }
  if (reader.position() != layout.cd_end) return Mismatch("中央目录比写入的条目多");
  return Ok();
}

// Rewrites the central directory and the end records where they are, with every value
// in the form readers take: the new ones are first written after the end of the file,
// then moved down over the old ones.
Status Mend(ArchiveFile& f, const std::vector<WrittenEntry>& written, const Layout& layout) {
  const uint64_t cd_start = layout.offsets.back();
  const uint64_t scratch = f.size();
  uint64_t at = scratch;
  CentralReader reader(f, cd_start, layout.cd_end);
  std::string record;
  for (size_t i = 0; i < written.size(); ++i) {
    auto r = reader.Next();
    if (!r) return r.error();
    const Sizes sizes{
        .size = written[i].size, .comp_size = written[i].comp_size, .offset = layout.offsets[i]};
    if (!zip::EncodeCentral(*r, sizes, &record)) {
      return Mismatch(fmt::format("{}的附加字段太长", EntryText(i, written[i])));
    }
    if (Status st = f.Write(at, record); !st) return st;
    at += record.size();
  }
  const std::string end = zip::EncodeEnd(written.size(), at - scratch, cd_start, layout.zip64);
  if (Status st = f.Write(at, end); !st) return st;
  const uint64_t length = at + end.size() - scratch;
  for (uint64_t moved = 0; moved < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMovePiece, length - moved));
    auto piece = f.Read(scratch + moved, n);
    if (!piece) return piece.error();
    if (Status st = f.Write(cd_start + moved, *piece); !st) return st;
    moved += n;
  }
  return f.Truncate(cd_start + length);
}

// Checks the archive; *mend tells whether its central or end records need rewriting.
Status Check(ArchiveFile& f, const std::vector<WrittenEntry>& written, Layout* layout, bool* mend) {
  *layout = {};
  *mend = false;
  if (Status st = CheckLocals(f, written, layout); !st) return st;
  if (Status st = CheckEnd(f, written.size(), layout); !st) return st;
  if (Status st = CheckCentral(f, written, *layout, mend); !st) return st;
  *mend = *mend || !layout->end_ok;
  return Ok();
}

// The restore's reader opens the archive too: it takes names and flags its own way.
Status OpensForRestore(const fs::path& path, size_t entries) {
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  int code = 0;
  ZipPtr z((*lib)->open(path.c_str(), ZIP_RDONLY, &code));
  if (!z) return Mismatch(fmt::format("还原时打不开它：{}", ZipErrorText(code)));
  const zip_int64_t n = (*lib)->get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<size_t>(n) != entries) {
    return Mismatch(fmt::format("还原时读到 {} 个条目，写入的是 {} 个", n, entries));
  }
  return Ok();
}

}  // namespace

Status checkWrittenZip(const fs::path& path, const std::vector<WrittenEntry>& written) {
  ArchiveFile f(path);
  if (Status st = f.Open(); !st) return st;
  Layout layout;
  bool mend = false;
  if (Status st = Check(f, written, &layout, &mend); !st) return st;
  if (!mend) return OpensForRestore(path, written.size());
  if (Status st = Mend(f, written, layout); !st) return st;
  if (Status st = Check(f, written, &layout, &mend); !st) return st;
  if (mend) return Mismatch("中央目录改写后仍然不对");
  return OpensForRestore(path, written.size());
}

}  // namespace th::inst
