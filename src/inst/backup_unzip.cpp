// The guarded extractor of restores. A backup zip comes from outside as often as not (a
// copy from another machine, a download): every entry is checked before the first byte
// is written (unzip_plan.h), the sizes the zip declares must fit the disk, and no entry
// writes more than it declares. How far the data expands is no test: a world's sparse
// or empty files expand a thousand times, and the program's own backups must restore.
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
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "inst/backup.h"
#include "inst/unzip_plan.h"
#include "inst/zip_handle.h"
#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "platform/zip_lib.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Threads that extract at once, and the buffer each copies through.
constexpr unsigned kMaxExtractors = 8;
constexpr size_t kCopyBytes = 256 << 10;

std::string SizeText(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < (1ull << 30)) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.1f} GB", b / 1073741824.0);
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

bool AllZero(const char* data, size_t n) {
  return n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
}

// Writes one entry through `buf`, never more than its declared size. Its folder exists.
// Runs of zeros as long as the buffer are left as holes: a sparse file restores sparse,
// so a world that holds one costs its real size on disk, not its length.
Status ExtractEntry(zip_t* z, const PlannedFile& e, const fs::path& target,
                    platform::SystemBuffer& buf) {
  ZipFilePtr in(platform::LoadedZip().fopen_index(z, e.idx, 0));
  if (!in) return Errorf("读取备份条目 {} 失败: {}", e.rel, ZipErrorText(z));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Errorf("创建 {} 失败: {}", target.string(), util::ErrnoText(errno));
  uint64_t written = 0;
  bool hole_at_end = false;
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
    const uint64_t at = written;
    written += static_cast<uint64_t>(n);
    hole_at_end = AllZero(buf.data(), static_cast<size_t>(n));
    if (hole_at_end) continue;
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::pwrite(fd, buf.data() + off, static_cast<size_t>(n - off),
                           static_cast<off_t>(at + static_cast<uint64_t>(off)));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
        break;
      }
      off += w;
    }
  }
  // A hole at the end gives the file its length.
  if (result && hole_at_end && ::ftruncate(fd, static_cast<off_t>(written)) != 0) {
    result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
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
Status ExtractAll(ZipPtr first, const fs::path& zip_path, const std::vector<PlannedFile>& files,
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
  std::error_code ec;
  const uint64_t archive = fs::file_size(zip_path, ec);
  if (ec) return Errorf("读取 {} 失败: {}", zip_path.string(), ec.message());

  // Every entry is checked before the first byte is written.
  auto plan = planUnzip(z.get(), archive, root, worlds);
  if (!plan) return plan.error();
  uint64_t free_bytes = 0;
  if (limits.free_bytes) {
    free_bytes = *limits.free_bytes;
  } else {
    auto got = FreeBytes(dest);
    if (!got) return got.error();
    free_bytes = *got;
  }
  if (plan->total > free_bytes) {
    return Errorf("磁盘空间不足：解压备份需要 {}，只剩 {}", SizeText(plan->total),
                  SizeText(free_bytes));
  }
  if (Status st = ExtractAll(std::move(z), zip_path, plan->files, root); !st) return st.error();
  return UnzipCount{.written = static_cast<int>(plan->files.size()), .skipped = plan->skipped};
}

}  // namespace th::inst
