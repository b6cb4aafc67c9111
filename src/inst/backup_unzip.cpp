// The guarded extractor of restores. A backup zip comes from outside as often as not (a
// copy from another machine, a download): every entry is checked before the first byte
// is written, and what is written is bounded by the sizes the zip declares.
//
// The entries are extracted by a few threads at once (inflating is the cost), each with
// its own handle on the archive, each file written whole by one of them.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "inst/backup.h"
#include "inst/zip_handle.h"
#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "platform/zip_lib.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// A whole backup that expands more than this, once past kRatioFloor, is refused: world
// files are mostly compressed already and expand a few times at most.
constexpr uint64_t kMaxRatio = 100;
constexpr uint64_t kRatioFloor = 64ull << 20;
// Threads that extract at once, and the buffer each copies through.
constexpr unsigned kMaxExtractors = 8;
constexpr size_t kCopyBytes = 256 << 10;

std::string SizeText(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < (1ull << 30)) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.1f} GB", b / 1073741824.0);
}

// An entry name that names a place of its own: "/x", "\x", "C:x".
bool Absolute(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

bool SymbolicLink(zip_t* z, zip_uint64_t idx) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (platform::LoadedZip().file_get_external_attributes(z, idx, 0, &opsys, &attributes) != 0)
    return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

// The entry name as a cleaned path relative to `dest`, or an error when it leaves it.
Result<std::string> EntryPath(const std::string& dest, const std::string& name) {
  std::string rel = name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string joined = util::CleanPath(dest + "/" + rel);
  if (!joined.starts_with(dest + "/")) return Errorf("备份内含非法路径: {}", name);
  return joined.substr(dest.size() + 1);
}

bool UnderWorld(const std::string& rel, const std::vector<std::string>& worlds) {
  for (std::string w : worlds) {
    std::replace(w.begin(), w.end(), '\\', '/');
    w = util::CleanPath(w);
    if (rel.size() > w.size() + 1 && rel.starts_with(w + "/")) return true;
  }
  return false;
}

// Free bytes for an unprivileged writer on the file system that holds `path` (or its
// nearest existing parent).
Result<uint64_t> FreeBytes(fs::path path) {
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0) {
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) {
      return Errorf("查询 {} 的剩余空间失败: {}", path.string(), util::ErrnoText(errno));
    }
    path = path.parent_path();
  }
}

struct Planned {
  zip_uint64_t idx = 0;
  std::string rel;
  uint64_t size = 0;  // declared; never more is written
};

// Writes one entry through `buf`, never more than its declared size. Its folder exists.
Status ExtractEntry(zip_t* z, const Planned& e, const fs::path& target,
                    platform::SystemBuffer& buf) {
  ZipFilePtr in(platform::LoadedZip().fopen_index(z, e.idx, 0));
  if (!in) return Errorf("读取备份条目 {} 失败: {}", e.rel, ZipErrorText(z));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Errorf("创建 {} 失败: {}", target.string(), util::ErrnoText(errno));
  uint64_t written = 0;
  Status result;
  while (result) {
    zip_int64_t n = platform::LoadedZip().fread(in.get(), buf.data(), buf.capacity());
    if (n < 0) {
      result = Errorf("读取备份条目 {} 失败: {}", e.rel, ZipErrorText(in.get()));
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > e.size - written) {
      result = Errorf("备份条目 {} 比它记录的大小更大，备份可能已损坏", e.rel);
      break;
    }
    written += static_cast<uint64_t>(n);
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
        break;
      }
      off += w;
    }
  }
  if (::close(fd) != 0 && result) {
    result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
  }
  return result;
}

// Extracts `files` below `root` with up to kMaxExtractors threads, the first on `first`
// (the archive the plan was made with). The first failure stops the others after the file
// each is writing and is returned; what was written stays (the caller extracts into a
// folder of its own and removes it).
Status ExtractAll(ZipPtr first, const fs::path& zip_path, const std::vector<Planned>& files,
                  const std::string& root) {
  // The folders first, once each, so that the threads only create files.
  std::set<fs::path> folders;
  for (const auto& f : files) folders.insert((fs::path(root) / f.rel).parent_path());
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Errorf("创建文件夹 {} 失败: {}", folder.string(), ec.message());
  }
  const platform::ZipLib& libzip = platform::LoadedZip();
  const size_t threads =
      std::min<size_t>({files.size(), kMaxExtractors, static_cast<size_t>(platform::UsableCpus())});
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;  // under mu
  std::atomic<bool> failed{false};
  const auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    failed = true;
  };
  // A libzip archive is not shared between threads: each opens its own, at once with the
  // others (opening reads every entry's record).
  const auto extract = [&](ZipPtr z) {
    if (!z) {
      int code = 0;
      z.reset(libzip.open(zip_path.c_str(), ZIP_RDONLY, &code));
      if (!z) return fail(Errorf("打开 {} 失败: {}", zip_path.string(), ZipErrorText(code)));
    }
    // From the system: from the C library it would stay in this thread's arena.
    platform::SystemBuffer buf(kCopyBytes);
    if (buf.failed()) return fail(Error("内存不足，无法解压"));
    while (!failed) {
      const size_t i = next++;
      if (i >= files.size()) return;
      Status st = ExtractEntry(z.get(), files[i], fs::path(root) / files[i].rel, buf);
      if (!st) return fail(st.error());
    }
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(extract, nullptr);
  if (threads > 0) extract(std::move(first));
  for (auto& t : pool) t.join();
  // The inflaters' state leaves free memory in the arenas of the threads.
  platform::ReturnFreeMemorySoon();
  if (failure) return *failure;
  return Ok();
}

}  // namespace

Result<UnzipCount> unzipTo(const fs::path& zip_path, const fs::path& dest,
                           const std::vector<std::string>& worlds, const UnzipLimits& limits) {
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  const platform::ZipLib& libzip = **lib;
  int code = 0;
  ZipPtr z(libzip.open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (!z) return Errorf("打开 {} 失败: {}", zip_path.string(), ZipErrorText(code));
  const std::string root = util::CleanPath(dest.string());
  const zip_int64_t n = libzip.get_num_entries(z.get(), 0);
  std::error_code ec;
  const uint64_t archive = fs::file_size(zip_path, ec);
  if (ec) return Errorf("读取 {} 失败: {}", zip_path.string(), ec.message());

  // Every entry is checked before the first byte is written.
  UnzipCount count;
  std::vector<Planned> files;
  uint64_t total = 0, packed = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* name = libzip.get_name(z.get(), idx, ZIP_FL_ENC_RAW);
    if (!name) return Errorf("读取 {} 失败: {}", zip_path.string(), ZipErrorText(z.get()));
    std::string_view raw(name);
    if (Absolute(raw)) return Errorf("备份内含绝对路径: {}", raw);
    if (SymbolicLink(z.get(), idx)) return Errorf("备份内含符号链接: {}", raw);
    auto rel = EntryPath(root, name);
    if (!rel) return rel.error();
    if (raw.ends_with('/') || raw.ends_with('\\')) continue;  // folders come with files
    if (!UnderWorld(*rel, worlds)) {
      ++count.skipped;
      continue;
    }
    zip_stat_t st;
    if (libzip.stat_index(z.get(), idx, 0, &st) != 0) {
      return Errorf("读取备份条目 {} 失败: {}", raw, ZipErrorText(z.get()));
    }
    if (!PlausibleSize(st, archive))
      return Errorf("备份条目 {} 的大小记录不可信，备份可能已损坏", raw);
    total += st.size;  // no overflow: each size is bounded by the archive's
    packed += st.comp_size;
    files.push_back({.idx = idx, .rel = *rel, .size = st.size});
  }
  if (total > kRatioFloor && total / std::max<uint64_t>(packed, 1) > kMaxRatio) {
    return Errorf("备份解压后有 {}，是压缩数据的 {} 倍，像是恶意构造的压缩包，已拒绝还原",
                  SizeText(total), total / std::max<uint64_t>(packed, 1));
  }
  uint64_t free_bytes = 0;
  if (limits.free_bytes) {
    free_bytes = *limits.free_bytes;
  } else {
    auto got = FreeBytes(dest);
    if (!got) return got.error();
    free_bytes = *got;
  }
  if (total > free_bytes) {
    return Errorf("磁盘空间不足：解压备份需要 {}，只剩 {}", SizeText(total), SizeText(free_bytes));
  }
  if (Status st = ExtractAll(std::move(z), zip_path, files, root); !st) return st.error();
  count.written = static_cast<int>(files.size());
  return count;
}

}  // namespace th::inst
