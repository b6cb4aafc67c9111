// The zip writer of world backups and the guarded extractor of restores (libzip).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "inst/backup.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::string ZipErrorText(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// Entries carry no time of their own: every entry gets the first moment the format can
// hold, 1980-01-01 00:00:00 (a date of 0 is not a valid date, and libzip normalises it).
constexpr zip_uint16_t kDosEpochDate = (0 << 9) | (1 << 5) | 1;

// Adds every regular file below `rel` (a folder relative to `dir`) in lexical order.
Status AddFolder(zip_t* z, const fs::path& dir, const std::string& rel, int* count) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Errorf("读取文件夹 {} 失败: {}", rel, ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string child = rel + "/" + name;
    auto type = entry.symlink_status(ec).type();
    if (ec) return Errorf("读取 {} 失败: {}", child, ec.message());
    if (type == fs::file_type::directory) {
      if (Status st = AddFolder(z, dir, child, count); !st) return st;
      continue;
    }
    // Only regular files: links and devices are not part of a world.
    if (type != fs::file_type::regular || name == "session.lock") continue;
    zip_source_t* src = zip_source_file_create(entry.path().c_str(), 0, -1, nullptr);
    if (!src) return Errorf("打开 {} 失败: {}", child, ZipErrorText(z));
    zip_int64_t idx = zip_file_add(z, child.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return Errorf("添加 {} 失败: {}", child, ZipErrorText(z));
    }
    if (zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(z, idx, 0, kDosEpochDate, 0) != 0) {
      return Errorf("添加 {} 失败: {}", child, ZipErrorText(z));
    }
    ++*count;
  }
  return Ok();
}

// The end record of a zip without entries (libzip removes an empty archive instead of
// writing it).
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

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

Status ExtractEntry(zip_t* z, zip_uint64_t idx, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errorf("创建文件夹 {} 失败: {}", target.parent_path().string(), ec.message());
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, idx, 0));
  if (!in) return Errorf("读取备份条目 {} 失败: {}", target.filename().string(), ZipErrorText(z));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("创建 {} 失败: {}", target.string(), util::ErrnoText(errno));
  std::vector<char> buf(1 << 16);
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) {
      result = Errorf("读取备份条目 {} 失败: {}", target.filename().string(),
                      zip_error_strerror(zip_file_get_error(in.get())));
      break;
    }
    if (n == 0) break;
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  if (::close(fd) != 0 && result) {
    result = Errorf("写入 {} 失败: {}", target.string(), util::ErrnoText(errno));
  }
  return result;
}

}  // namespace

Status zipDirs(const fs::path& dir, const std::vector<std::string>& worlds,
               const fs::path& zip_path) {
  int code = 0;
  ZipPtr z(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) return Errorf("创建 {} 失败: {}", zip_path.string(), ZipErrorText(code));
  int count = 0;
  for (const auto& w : worlds) {
    if (Status st = AddFolder(z.get(), dir, w, &count); !st) return st;
  }
  if (count == 0) return util::WriteFile(zip_path, std::string_view(kEmptyZip, sizeof kEmptyZip));
  // zip_close writes the archive (reading every source) and frees it, also on failure
  // when the archive is discarded afterwards.
  zip_t* raw = z.release();
  if (zip_close(raw) != 0) {
    Error err = Errorf("写入 {} 失败: {}", zip_path.string(), ZipErrorText(raw));
    zip_discard(raw);
    return err;
  }
  return Ok();
}

Result<int> unzipTo(const fs::path& zip_path, const fs::path& dest,
                    const std::vector<std::string>& worlds) {
  int code = 0;
  ZipPtr z(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (!z) return Errorf("打开 {} 失败: {}", zip_path.string(), ZipErrorText(code));
  const std::string root = util::CleanPath(dest.string());
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);

  // Every entry is checked before the first byte is written.
  std::vector<std::pair<zip_uint64_t, std::string>> files;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), i, ZIP_FL_ENC_RAW);
    if (!name) return Errorf("读取 {} 失败: {}", zip_path.string(), ZipErrorText(z.get()));
    auto rel = EntryPath(root, name);
    if (!rel) return rel.error();
    std::string_view raw(name);
    if (raw.ends_with('/') || raw.ends_with('\\')) continue;  // folders come with files
    if (UnderWorld(*rel, worlds)) files.emplace_back(i, *rel);
  }
  for (const auto& [idx, rel] : files) {
    if (Status st = ExtractEntry(z.get(), idx, fs::path(root) / rel); !st) return st.error();
  }
  return static_cast<int>(files.size());
}

}  // namespace th::inst
