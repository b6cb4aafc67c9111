// The guarded extractor of restores. A backup zip comes from outside as often as not (a
// copy from another machine, a download): every entry is checked before the first byte
// is written (unzip_plan.h), the sizes the zip declares must fit the disk, and no entry
// writes more than it declares. How far the data expands is no test: a world's sparse
// or empty files expand a thousand times, and the program's own backups must restore.
//
// The entries are extracted by a few threads at once (inflating is the cost), all reading
// the one open archive, each file written whole by one of them and checked against its
// length and CRC.
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "inst/backup.h"
#include "inst/unzip_plan.h"
#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "util/files.h"
#include "util/system_reason.h"
#include "util/thread_start.h"
#include "zip/central.h"
#include "zip/sparse_write.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Threads that extract at once, the buffer each reads and writes through, and the largest
// file each inflates in one call.
constexpr unsigned kMaxExtractors = 8;
constexpr size_t kCopyBytes = 256 << 10;
constexpr size_t kWholeBytes = 1 << 20;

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
      return Errorf("查询 {} 的剩余空间失败: {}", path.string(), util::SystemReason(errno));
    }
    path = path.parent_path();
  }
}

// A thread's buffers and inflater, used again for every file. From the system: from the
// C library they would stay in the thread's arena.
class Extractor {
 public:
  Extractor() : in_(kCopyBytes), out_(kWholeBytes) {
    zs_.zalloc = [](voidpf, uInt items, uInt size) {
      return platform::SystemAlloc(size_t{items} * size);
    };
    zs_.zfree = [](voidpf, voidpf p) { platform::SystemFree(p); };
    ready_ = !in_.failed() && !out_.failed() && inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
    whole_ = libdeflate_alloc_decompressor();
  }
  ~Extractor() {
    if (ready_) inflateEnd(&zs_);
    if (whole_) libdeflate_free_decompressor(whole_);
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;
  bool ready() const { return ready_ && whole_ != nullptr; }

  // Writes one file, never more than its declared size, and checks its length and CRC.
  // Its folder exists.
  Status Extract(const zip::CentralDirectory& zip, const PlannedFile& e, const fs::path& target);

 private:
  Status Inflate(int in_fd, uint64_t at, const PlannedFile& e);
  // Writes `n` bytes of the file at `written`; long runs of zeros are left as holes, so a sparse
  // file restores sparse, and a world that holds one costs its real size on disk, not its length.
  Status Out(const char* data, size_t n);

  platform::SystemBuffer in_, out_;
  z_stream zs_{};
  bool ready_ = false;
  libdeflate_decompressor* whole_ = nullptr;
  // The file being written.
  int fd_ = -1;
  const fs::path* target_ = nullptr;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
  zip::SparseWriter sparse_{-1};
};

Status Extractor::Out(const char* data, size_t n) {
  crc_ = libdeflate_crc32(crc_, data, n);
  if (n == 0) return Ok();
  if (int err = sparse_.Write(data, n); err != 0) {
    return Errorf("写入 {} 失败: {}", target_->string(), util::SystemReason(err));
  }
  written_ += n;
  return Ok();
}

Status Extractor::Inflate(int in_fd, uint64_t at, const PlannedFile& e) {
  const auto broken = [&e] { return Errorf("读取备份条目 {} 失败: 数据已损坏", e.rel); };
  const auto larger = [&e] {
    return Errorf("备份条目 {} 比它记录的大小更大，备份可能已损坏", e.rel);
  };
  // A small file in one call, into a buffer of its declared size.
  if (e.method == 8 && e.size <= out_.capacity() && e.comp_size <= in_.capacity()) {
    auto got = zip::ReadAt(in_fd, at, in_.data(), static_cast<size_t>(e.comp_size));
    if (!got) return Errorf("读取备份条目 {} 失败: {}", e.rel, got.error().message());
    if (*got != e.comp_size) return broken();
    size_t produced = 0;
    const auto rc = libdeflate_deflate_decompress(whole_, in_.data(), *got, out_.data(),
                                                  static_cast<size_t>(e.size), &produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return larger();
    if (rc != LIBDEFLATE_SUCCESS || produced != e.size) return broken();
    return Out(out_.data(), produced);
  }
  const auto read = [&](uint64_t done, size_t want) -> Status {
    auto got = zip::ReadAt(in_fd, at + done, in_.data(), want);
    if (!got) return Errorf("读取备份条目 {} 失败: {}", e.rel, got.error().message());
    if (*got != want) return broken();
    return Ok();
  };
  if (e.method == 0) {
    for (uint64_t done = 0; done < e.comp_size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(e.comp_size - done, kCopyBytes));
      if (Status st = read(done, want); !st) return st;
      if (Status st = Out(in_.data(), want); !st) return st;
      done += want;
    }
    return Ok();
  }
  inflateReset(&zs_);
  zs_.avail_in = 0;
  uint64_t fed = 0;  // compressed bytes handed to zlib
  for (;;) {
    if (zs_.avail_in == 0 && fed < e.comp_size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(e.comp_size - fed, kCopyBytes));
      if (Status st = read(fed, want); !st) return st;
      fed += want;
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(want);
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.capacity());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t n = out_.capacity() - zs_.avail_out;
    if (n > e.size - written_) return larger();
    if (Status st = Out(out_.data(), n); !st) return st;
    if (rc == Z_STREAM_END) {
      // Bytes after the end of the stream are no part of a sound entry.
      if (zs_.avail_in > 0 || fed < e.comp_size) return broken();
      return Ok();
    }
    // Without progress the input ended before the stream did.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && n == 0)) return broken();
  }
}

Status Extractor::Extract(const zip::CentralDirectory& zip, const PlannedFile& e,
                          const fs::path& target) {
  zip::CentralEntry where;
  where.name = e.name;  // checked against its local header
  where.local_at = e.local_at;
  where.comp_size = e.comp_size;
  auto at = zip.DataAt(where);
  if (!at) return at.error();
  const auto open = [&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  };
  fd_ = open();
  if (fd_ < 0 && errno == ENOENT) {
    // Its folder comes with its first file. Another thread may be making it at once,
    // which create_directories takes as made.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return Errorf("创建文件夹 {} 失败: {}", target.parent_path().string(),
                    util::SystemReason(ec));
    fd_ = open();
  }
  if (fd_ < 0) return Errorf("创建 {} 失败: {}", target.string(), util::SystemReason(errno));
  target_ = &target;
  written_ = 0;
  crc_ = 0;
  sparse_ = zip::SparseWriter(fd_);
  Status result = Inflate(zip.fd(), *at, e);
  if (result && (written_ != e.size || crc_ != e.crc)) {
    result = Errorf("读取备份条目 {} 失败: 数据已损坏（长度或校验和不符）", e.rel);
  }
  // The zeros held back are written, or a hole at the end gives the file its length.
  if (result) {
    if (int err = sparse_.Finish(); err != 0) {
      result = Errorf("写入 {} 失败: {}", target.string(), util::SystemReason(err));
    }
  }
  if (::close(fd_) != 0 && result) {
    result = Errorf("写入 {} 失败: {}", target.string(), util::SystemReason(errno));
  }
  fd_ = -1;
  return result;
}

// Extracts `files` below `root` with up to kMaxExtractors threads (this one among them), all
// reading the one open archive, each taking the next file of the list as it is free. The first
// failure stops the others after the file each is writing and is returned; what was written stays
// (the caller extracts into a folder of its own and removes it).
Status ExtractAll(const zip::CentralDirectory& zip, PlannedFiles& files, const std::string& root) {
  const size_t threads = static_cast<size_t>(std::min<uint64_t>(
      {files.count(), kMaxExtractors, static_cast<uint64_t>(platform::UsableCpus())}));
  std::mutex mu;                 // the list, and the failure
  std::optional<Error> failure;  // under mu
  std::atomic<bool> failed{false};
  const auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    failed = true;
  };
  const auto extract = [&] {
    Extractor x;
    if (!x.ready()) return fail(Error("内存不足，无法解压"));
    PlannedFile f;
    while (!failed) {
      Result<bool> got = [&] {
        std::lock_guard lock(mu);
        return files.Next(&f);
      }();
      if (!got) return fail(got.error());
      if (!*got) return;
      Status st = x.Extract(zip, f, fs::path(root) / f.rel);
      if (!st) return fail(st.error());
    }
  };
  // When the system gives fewer threads, the restore goes on with those it got.
  util::RunOnThreads(threads, extract);
  if (failure) return *failure;
  return Ok();
}

}  // namespace

Result<UnzipCount> unzipTo(const fs::path& zip_path, const fs::path& dest,
                           const std::vector<std::string>& worlds, const UnzipLimits& limits) {
  auto zip = zip::CentralDirectory::Open(zip_path.string());
  if (!zip) return Errorf("打开 {} 失败: {}", zip_path.string(), zip.error().message());
  const std::string root = util::CleanPath(dest.string());
  Result<UnzipCount> result = [&]() -> Result<UnzipCount> {
    // Every entry is checked before the first byte is written.
    auto plan = planUnzip(*zip, root, worlds, fs::path(root).parent_path());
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
    if (Status st = ExtractAll(*zip, *plan->files, root); !st) return st.error();
    return UnzipCount{.written = static_cast<int>(plan->files->count()), .skipped = plan->skipped};
  }();
  // The plan's names leave free memory behind them.
  platform::ReturnFreeMemorySoon();
  return result;
}

}  // namespace th::inst
