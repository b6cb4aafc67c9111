/*
 * Opens a modpack archive from a path or from bytes in memory. The entry count the archive itself
 * declares is checked before the library opens it. Every entry is then listed once into entries_
 * with a slash-normalized name, its kind, and a size kept only when plausible for the archive's
 * size. Entries are read in three ways: whole under a byte limit, as a JSON index capped at
 * kMaxIndexBytes and parsed leniently, or through a streaming reader handed to a caller's write
 * function that enforces the declared size exactly. The remaining helpers look up JSON members
 * case-insensitively, validate and join relative paths, and check extraction totals against the
 * package limits.
 */
#include "modpack/archive.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "platform/zip_lib.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/entries.h"

namespace th::modpack {

namespace {

// 64 KiB; used as the size of stack buffers below.
constexpr size_t kChunk = 64 << 10;
// Checked on the raw text before parsing.
constexpr int kMaxJSONDepth = 128;

// Streams one entry: never more than declared, and the end must come exactly there.
class ZipEntryReader : public EntryReader {
 public:
  // Keeps a reference to the entry and borrows the open file without closing it; both must outlive
  // the reader, which WriteEntry ensures by using it only during the write call.
  ZipEntryReader(zip_file_t* f, const ZipEntry& e) : f_(f), e_(e) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    const uint64_t declared = static_cast<uint64_t>(e_.size);
    // Once the declared bytes are consumed, a one-byte probe decides between a clean end and an
    // error.
    if (done_ >= declared) {
      // One byte past the declared size tells a longer entry from a finished one.
      char extra;
      zip_int64_t got = platform::LoadedZip().fread(f_, &extra, 1);
      if (got < 0) return Failed();
      if (got > 0) return Errorf("压缩包里的 {} 比登记的大小长，可能被改过或者坏了", e_.stored);
      return size_t{0};
    }
    // The read is clipped so it never passes the declared size. For example, declared 100, done 64
    // and n 65536 give want 36.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, declared - done_));
    zip_int64_t got = platform::LoadedZip().fread(f_, buf, want);
    if (got < 0) return Failed();
    // A stream that ends before the declared size is an error rather than a short file.
    if (got == 0) {
      return Errorf("压缩包里的 {} 不完整（读到 {} 字节，登记的是 {}）", e_.stored, done_, e_.size);
    }
    done_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  int64_t size() const override { return e_.size; }

 private:
  Error Failed() const {
    return Errorf("读取压缩包里的 {} 失败: {}", e_.stored, zip::ZipErrorText(f_));
  }
  zip_file_t* f_;
  const ZipEntry& e_;
  uint64_t done_ = 0;
};

}  // namespace

Result<Archive> Archive::Open(const std::string& path) {
  struct stat st {};
  // Only regular files are accepted; a failed stat gets the same message.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("不是普通文件");
  }
  // The entry count is read from the archive's own record, so an archive declaring more than
  // kMaxArchiveEntries is refused before the library opens it.
  auto declared = zip::declaredEntries(path);
  if (!declared) return declared.error();
  if (*declared > kMaxArchiveEntries) {
    return Errorf("压缩包里登记了 {} 个条目，超过了能读的上限（{} 个）", *declared,
                  kMaxArchiveEntries);
  }
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  int code = 0;
  Archive a;
  a.zip_.reset((*lib)->open(path.c_str(), ZIP_RDONLY, &code));
  if (!a.zip_) return Error(zip::ZipErrorText(code));
  // file_size_ must be set before List, because PlausibleSize compares each entry against it.
  a.file_size_ = static_cast<uint64_t>(st.st_size);
  if (Status s = a.List(); !s) return s.error();
  return a;
}

Result<Archive> Archive::OpenBytes(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return Error("没有内容");
  auto declared =
      zip::declaredEntriesIn(bytes->size(), [&](uint64_t off, size_t n) -> Result<std::string> {
        if (off > bytes->size()) return Error("越界");
        return bytes->substr(static_cast<size_t>(off), n);
      });
  if (!declared) return declared.error();
  if (*declared > kMaxArchiveEntries) return Error("条目太多");
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  const platform::ZipLib& libzip = **lib;
  zip_error_t err;
  libzip.error_init(&err);
  // With a free flag of 0 the library does not take the buffer, so the bytes must outlive the
  // archive; bytes_ keeps them alive below.
  zip_source_t* src = libzip.source_buffer_create(bytes->data(), bytes->size(), 0, &err);
  if (src == nullptr) {
    std::string text = libzip.error_strerror(&err);
    libzip.error_fini(&err);
    return Error(text);
  }
  Archive a;
  a.zip_.reset(libzip.open_from_source(src, ZIP_RDONLY, &err));
  if (!a.zip_) {
    // When opening fails, the source still belongs to the caller and is freed here; on success the
    // archive owns it.
    libzip.source_free(src);
    std::string text = libzip.error_strerror(&err);
    libzip.error_fini(&err);
    return Error(text);
  }
  libzip.error_fini(&err);
  a.bytes_ = std::move(bytes);
  a.file_size_ = a.bytes_->size();
  if (Status s = a.List(); !s) return s.error();
  return a;
}

Status Archive::List() {
  const zip_int64_t n = platform::LoadedZip().get_num_entries(zip_.get(), 0);
  // A negative count is the library's failure signal.
  if (n < 0) return Error(zip::ZipErrorText(zip_.get()));
  entries_.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    ZipEntry e;
    e.index = static_cast<zip_uint64_t>(i);
    const char* raw = platform::LoadedZip().get_name(zip_.get(), e.index, ZIP_FL_ENC_RAW);
    // Skipped entries leave gaps, so e.index is the library's index, not a position in entries_.
    if (raw == nullptr) continue;  // a damaged record is no file
    e.stored = raw;
    // name uses forward slashes for matching, while stored keeps the raw name for messages.
    e.name = e.stored;
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    const zip::EntryKind kind = zip::entryKind(zip_.get(), e.index, e.name);
    e.dir = kind == zip::EntryKind::kFolder;
    e.regular = kind == zip::EntryKind::kRegular;
    zip_stat_t st;
    // The size is taken only when stat succeeds, the size is valid, fits in int64 and is
    // plausible; otherwise e.size keeps its default.
    if (platform::LoadedZip().stat_index(zip_.get(), e.index, 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) &&
        st.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
        zip::PlausibleSize(st, file_size_)) {
      e.size = static_cast<int64_t>(st.size);
    }
    entries_.push_back(std::move(e));
  }
  return Ok();
}

Result<std::string> Archive::readZipEntry(const ZipEntry& e, int64_t limit) const {
  // The declared size is checked first, and the bytes actually read are counted too, so an entry
  // that declares 10 bytes but yields 200 still fails once it passes a limit of 100.
  if (e.size > limit) return Error("太大");
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(zip_.get(), e.index, 0));
  if (!f) return Error(zip::ZipErrorText(zip_.get()));
  std::string out;
  char buf[kChunk];
  for (;;) {
    zip_int64_t n = platform::LoadedZip().fread(f.get(), buf, sizeof buf);
    if (n < 0) return Error(zip::ZipErrorText(f.get()));
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > limit) return Error("太大");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<OrderedJson> Archive::readZipFile(const ZipEntry& e) const {
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(zip_.get(), e.index, 0));
  if (!f) return Error(zip::ZipErrorText(zip_.get()));
  std::string text;
  char buf[kChunk];
  // Text past kMaxIndexBytes is never read; the parse sees only the capped prefix.
  while (static_cast<int64_t>(text.size()) < kMaxIndexBytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, kMaxIndexBytes - static_cast<int64_t>(text.size())));
    zip_int64_t n = platform::LoadedZip().fread(f.get(), buf, want);
    if (n < 0) return Error(zip::ZipErrorText(f.get()));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseLenient(text);
}

Status Archive::WriteEntry(const ZipEntry& e, const std::string& path, const WriteFn& write) const {
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(zip_.get(), e.index, 0));
  if (!f) return Errorf("打开压缩包里的 {} 失败: {}", e.stored, zip::ZipErrorText(zip_.get()));
  // The reader lives only for the write call; write must not keep it.
  ZipEntryReader reader(f.get(), e);
  return write(path, reader);
}

Result<OrderedJson> ParseLenient(std::string_view text) {
  // The order matters: strip the BOM, check nesting depth, then replace invalid UTF-8 into
  // `valid`, which must stay alive while text views it.
  text = util::StripBOM(text);
  if (!util::JSONDepthWithin(text, kMaxJSONDepth)) return Error("JSON 嵌套太深");
  std::string valid;
  if (!util::ValidUTF8(text)) {
    valid = util::ToValidUTF8(text);
    text = valid;
  }
  try {
    // Parse exceptions are turned into an Error carrying their message.
    return OrderedJson::parse(text);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
}

const OrderedJson* MemberFold(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Every member is checked, so the last case-insensitive match wins; for example,
    // {"Name":1,"name":2} gives 2.
    if (util::EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string TextOf(const OrderedJson& obj, std::string_view key) {
  const OrderedJson* v = MemberFold(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntOf(const OrderedJson& obj, std::string_view key) {
  const OrderedJson* v = MemberFold(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // An unsigned value too large for int64 reads as 0, the same as a missing one.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  return 0;
}

bool BoolOf(const OrderedJson& obj, std::string_view key) {
  const OrderedJson* v = MemberFold(obj, key);
  // Only a real JSON true counts; the string "true" gives false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string cleanSlashPath(std::string_view path) { return util::CleanPath(path); }

Result<std::string> safeRelPath(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  auto refuse = [&] { return Errorf("整合包内含非法路径: {}", slashed); };
  // Names that are too long or contain a NUL byte are refused before cleaning.
  if (slashed.size() > kMaxNameBytes || slashed.find('\0') != std::string::npos) return refuse();
  const std::string clean = cleanSlashPath(slashed);
  // After cleaning, names that leave the root or start with a slash are refused, as is any colon,
  // such as in C:.
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with('/') ||
      clean.find(':') != std::string::npos) {
    return refuse();
  }
  return clean;
}

bool cleanSingleName(std::string_view name) {
  auto clean = safeRelPath(name);
  // True only when the name already equals its cleaned form; for example, a\b cleans to a/b and so
  // fails.
  return clean && *clean == name;
}

std::string joinRoot(std::string_view root, std::string_view sub) {
  std::string s(sub);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Leading and trailing slashes are trimmed. For example, root "mods" with sub "\x\y/" gives
  // "mods/x/y", and a sub made only of slashes gives the root itself.
  const size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) {
    s.clear();
  } else {
    s = s.substr(first, s.find_last_not_of('/') - first + 1);
  }
  if (root.empty()) return s;
  if (s.empty()) return std::string(root);
  return std::string(root) + "/" + s;
}

bool relUnder(std::string_view name, std::string_view root, std::string* rel) {
  // Empty names and folder names ending in '/' never match. The root must be followed by '/' and
  // at least one more character: with root "mods", "modsx/a" fails and "mods/a" gives "a".
  if (name.empty() || name.ends_with('/')) return false;
  if (root.empty()) {
    *rel = std::string(name);
    return true;
  }
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '/') {
    return false;
  }
  *rel = std::string(name.substr(root.size() + 1));
  return true;
}

Status CheckLimits(const std::vector<Queued>& queued, std::string_view size_error,
                   std::string_view count_error, std::string_view bytes_error) {
  uint64_t total = 0;
  for (const Queued& q : queued) {
    // A negative (unknown) size is refused with size_error, and the sum is checked against the
    // int64 maximum before each addition so it cannot overflow.
    if (q.entry->size < 0 || total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) -
                                         static_cast<uint64_t>(q.entry->size)) {
      // size_error is a runtime format string with one placeholder, the entry's stored name.
      return Error(fmt::format(fmt::runtime(size_error), q.entry->stored));
    }
    total += static_cast<uint64_t>(q.entry->size);
  }
  const int64_t count = static_cast<int64_t>(queued.size());
  if (count > kMaxExtractFiles) {
    return Error(fmt::format(fmt::runtime(count_error), count, kMaxExtractFiles));
  }
  // kMaxExtractGiB << 30 turns GiB into bytes, and the message reports the total back in GiB.
  if (total > static_cast<uint64_t>(kMaxExtractGiB) << 30) {
    return Error(fmt::format(fmt::runtime(bytes_error),
                             static_cast<double>(total) / static_cast<double>(1ULL << 30),
                             kMaxExtractGiB));
  }
  return Ok();
}

}  // namespace th::modpack
