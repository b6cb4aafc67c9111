// The guarded unpacker of packs: every entry is checked before the first byte is
// written, and no entry writes more than it declares.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include "inst/control_files.h"
#include "platform/zip_lib.h"
#include "transfer/manifest.h"
#include "transfer/pack_open.h"
#include "util/files.h"
#include "util/text.h"
#include "winname/winname.h"
#include "zip/central.h"
#include "zip/sparse_write.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTamperBytesSlack = 64ll << 20;
constexpr int64_t kTamperFilesSlack = 1024;
constexpr int64_t kSpaceMargin = 256ll << 20;
constexpr int64_t kSpacePerFile = 4096;

struct Listed {
  zip_uint64_t idx = 0;
  std::string stored;  // the entry's name as stored
  std::string rel;     // "/" separators
  int64_t size = 0;
  uint32_t crc = 0;
};

// Every entry's local header must name it as its central record does: the zip library
// lists the central names and reads the data behind whatever local header a record
// points to, so a pack could carry one file under two names.
Status SameNamesInBothRecords(const std::string& pack) {
  auto central = zip::CentralDirectory::Open(pack);
  if (!central) return Errorf("打不开交接包（{}）", central.error().message());
  std::optional<Error> differs;
  Status s = central->ForEach([&](const zip::CentralEntry& e) -> Status {
    auto local = central->LocalName(e);
    if (!local) return local.error();
    if (*local == e.name) return Ok();
    differs =
        Errorf("交接包里的 {} 在文件数据前的记录里却叫 {}，两处名字不一样，这个包被改过或者坏了",
               util::ToValidUTF8(e.name), util::ToValidUTF8(*local));
    return *differs;
  });
  if (differs) return *differs;
  if (!s) return Errorf("打不开交接包（{}）", s.error().message());
  return Ok();
}

// Checks every entry and lists the ones to unpack.
Status Scan(zip_t* z, uint64_t archive, bool skip_core, std::vector<Listed>* out, Extracted* result,
            int64_t* total) {
  std::unordered_map<std::string, size_t> folded;  // folded path → position in *out
  const zip_int64_t n = platform::LoadedZip().get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = platform::LoadedZip().get_name(z, idx, 0);
    if (raw == nullptr) return Error(zip::ZipErrorText(z));
    const std::string stored = raw;
    if (stored == "manifest.json") continue;
    auto p = payloadPath(stored, entryKind(z, idx, stored));
    if (!p) return p.error();
    if (!p->payload) continue;
    if (inst::IsControlFile(p->rel)) {
      result->control.push_back(p->rel);
      continue;
    }
    if (skip_core && coreTurf(p->rel)) {
      result->core.push_back(p->rel);
      continue;
    }
    zip_stat_t st;
    if (platform::LoadedZip().stat_index(z, idx, 0, &st) != 0) return Error(zip::ZipErrorText(z));
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > static_cast<uint64_t>(INT64_MAX) ||
        static_cast<uint64_t>(*total) > static_cast<uint64_t>(INT64_MAX) - st.size) {
      return Errorf("交接包里的文件大小不对: {}", stored);
    }
    // A size the stored data cannot hold is as much a lie as one past 2^63: named, so
    // that the user sees what the pack claims.
    if (!zip::PlausibleSize(st, archive)) {
      return Errorf(
          "交接包里的文件大小不对: {} 登记解开后有 {}（{} 字节），可它在包里的数据只有 {} "
          "字节，整个交接包也只有 {}，不可能解出这么多",
          stored, fmtBytes(static_cast<int64_t>(st.size)), st.size,
          (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0,
          fmtBytes(static_cast<int64_t>(archive)));
    }
    const std::string key = winname::Fold(p->rel);
    if (auto it = folded.find(key); it != folded.end()) {
      const Listed& earlier = (*out)[it->second];
      if (earlier.crc != st.crc || static_cast<uint64_t>(earlier.size) != st.size) {
        return Errorf(
            "交接包里的 {} 和 {} 在 Windows 上是同一个文件，内容却不一样，这个包被改过或者坏了",
            earlier.rel, p->rel);
      }
      continue;
    }
    folded.emplace(key, out->size());
    out->push_back({.idx = idx,
                    .stored = stored,
                    .rel = p->rel,
                    .size = static_cast<int64_t>(st.size),
                    .crc = st.crc});
    *total += static_cast<int64_t>(st.size);
  }
  return Ok();
}

Status Limits(int64_t total, int64_t files, int64_t expected_bytes, int64_t expected_files,
              const FreeSpaceFn& free_space) {
  if (expected_bytes > 0 && total > expected_bytes &&
      total - expected_bytes > expected_bytes / 8 + kTamperBytesSlack) {
    return Errorf("交接包解开后有 {}，清单里写的只有 {}，这个包被改过或者坏了", fmtBytes(total),
                  fmtBytes(expected_bytes));
  }
  if (expected_files > 0 && files > expected_files &&
      files - expected_files > expected_files / 8 + kTamperFilesSlack) {
    return Errorf("交接包里有 {} 个文件，清单里写的只有 {} 个，这个包被改过或者坏了", files,
                  expected_files);
  }
  if (files > kMaxPackFiles) {
    return Errorf("交接包里有 {} 个文件，超过了一次能导入的上限（{} 个）", files, kMaxPackFiles);
  }
  if (free_space) {
    auto free = free_space();
    // total < 2^63 and files ≤ kMaxPackFiles: the sum cannot overflow when computed in
    // unsigned arithmetic.
    const uint64_t need =
        static_cast<uint64_t>(total) + static_cast<uint64_t>(files) * kSpacePerFile + kSpaceMargin;
    if (free && (*free < 0 || static_cast<uint64_t>(*free) < need)) {
      return Errorf("磁盘空间不够：交接包解开要 {}，存放位置所在的盘只剩 {}", fmtBytes(total),
                    fmtBytes(*free));
    }
  }
  return Ok();
}

// Writes one entry; the bytes written.
Result<int64_t> Unpack(zip_t* z, const Listed& e, const fs::path& target, std::vector<char>& buf) {
  zip::ZipFilePtr in(platform::LoadedZip().fopen_index(z, e.idx, 0));
  if (!in) return Errorf("打开 {} 失败: {}", e.stored, zip::ZipErrorText(z));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errorf("创建文件夹 {} 失败: {}", target.parent_path().string(), ec.message());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Errorf("创建 {} 失败: {}", target.string(), util::ErrnoText(errno));
  // At most the declared size plus one byte: one more is enough to know it lied.
  const uint64_t limit = static_cast<uint64_t>(e.size) + 1;
  uint64_t written = 0;
  zip::SparseWriter sparse(fd);
  std::optional<Error> failure;
  while (!failure && written < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - written));
    zip_int64_t n = platform::LoadedZip().fread(in.get(), buf.data(), want);
    if (n < 0) {
      failure = Errorf("解包 {} 失败: {}", e.rel, zip::ZipErrorText(in.get()));
      break;
    }
    if (n == 0) break;
    // Long runs of zeros stay holes, as a restored world's do.
    if (int err = sparse.Write(buf.data(), static_cast<size_t>(n)); err != 0) {
      failure = Errorf("解包 {} 失败: {}", e.rel, util::ErrnoText(err));
      break;
    }
    written += static_cast<uint64_t>(n);
  }
  // The zeros held back are written, or a hole at the end gives the file its length.
  if (!failure) {
    if (int err = sparse.Finish(); err != 0) {
      failure = Errorf("解包 {} 失败: {}", e.rel, util::ErrnoText(err));
    }
  }
  if (::close(fd) != 0 && !failure)
    failure = Errorf("解包 {} 失败: {}", e.rel, util::ErrnoText(errno));
  if (failure) return *failure;
  if (written != static_cast<uint64_t>(e.size)) {
    return Errorf("解包 {} 后不完整（写到 {} 字节，包里记的是 {}）", e.rel, written, e.size);
  }
  return static_cast<int64_t>(written);
}

}  // namespace

Result<Extracted> extractPrefix(std::stop_token stop, const std::string& pack,
                                const std::string& dest, const ProgressFn& progress,
                                const CountFn& count, bool skip_core, int64_t expected_bytes,
                                int64_t expected_files, const FreeSpaceFn& free_space) {
  auto z = openPack(pack);
  if (!z) return Error::Wrap(fmt::format("打不开交接包（{}）", z.error().message()), z.error());
  std::error_code ec;
  const uint64_t archive = fs::file_size(pack, ec);
  if (ec) return Errorf("打不开交接包（{}）", ec.message());

  Extracted result;
  std::vector<Listed> listed;
  int64_t total = 0;
  if (Status s = Scan(z->get(), archive, skip_core, &listed, &result, &total); !s) return s.error();
  if (Status s = Limits(total, static_cast<int64_t>(listed.size()), expected_bytes, expected_files,
                        free_space);
      !s) {
    return s.error();
  }
  if (Status s = SameNamesInBothRecords(pack); !s) return s.error();

  const std::string root = util::CleanPath(dest);
  std::vector<char> buf(kCopyBuffer);
  int64_t done = 0, files = 0;
  for (const Listed& e : listed) {
    if (stop.stop_requested()) return ErrCanceled;
    const std::string target = util::CleanPath(root + "/" + e.rel);
    if (target == root || !target.starts_with(root + "/")) {
      return Errorf("交接包里有越界路径: {}", e.stored);
    }
    done += e.size;
    if (skip_core) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) {
        // The core just installed wins over the pack's copy.
        result.core.push_back(e.rel);
        if (progress) progress(done, total);
        continue;
      }
    }
    auto n = Unpack(z->get(), e, target, buf);
    if (!n) return n.error();
    result.written += *n;
    if (progress) progress(done, total);
    if (++files % 2048 == 0 && count) count(files, done, total);
  }
  if (count) count(files, done, total);
  return result;
}

}  // namespace th::transfer
