/*
 * Unpacks an archive in two passes: CommonTop reads every header to find a single top folder, then
 * a fresh handle feeds each entry to an Unpacker. The Unpacker maps the entry's name below the
 * target, rejects any path, hard-link source or link target that leaves the folder, and writes
 * directories, links and files. After the last entry, CheckLinks resolves every symbolic link on
 * disk, so chains of links are also held inside. Every libarchive call goes through the loaded
 * library table, and Open loads that table before its first use.
 */
#include "java/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/archive_lib.h"
#include "util/files.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;
using platform::LoadedArchive;

// Frees the reader when the pointer goes, so each early error return below also releases it.
struct ArchiveFree {
  void operator()(archive* a) const { LoadedArchive().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Loads the archive library before the first call into it. Every filter and format is enabled, so
// one function reads both zip and tar.gz, in 64 KiB blocks.
Result<ArchivePtr> Open(const std::string& path, const std::string& word) {
  if (auto lib = platform::LoadArchive(); !lib) return lib.error();
  ArchivePtr a(LoadedArchive().archive_read_new());
  LoadedArchive().archive_read_support_filter_all(a.get());
  LoadedArchive().archive_read_support_format_all(a.get());
  if (LoadedArchive().archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Errorf("打开 {} 失败: {}", word, LoadedArchive().archive_error_string(a.get()));
  }
  return a;
}

// Prefers the UTF-8 form of a name, falls back to the raw bytes, and gives empty when the entry
// has neither.
std::string Text(const char* utf8, const char* raw) {
  if (utf8 != nullptr) return utf8;
  return raw != nullptr ? raw : "";
}

std::string EntryName(archive_entry* e) {
  return Text(LoadedArchive().archive_entry_pathname_utf8(e),
              LoadedArchive().archive_entry_pathname(e));
}

// Example: "\jdk\bin\java" becomes "/jdk/bin/java" and then "jdk/bin/java"; only the first leading
// slash is removed.
std::string Normalise(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

// Uses lstat, so the link itself is examined, not what it points at.
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a folder between `root` and `path` (both cleaned, path inside root) is a
// symbolic link, so that writing `path` would go through it.
bool ThroughLink(const std::string& root, const std::string& path) {
  // Starts past root's own separator, so only folders strictly below root are tested and the final
  // component is not. Example: root "/r" and path "/r/a/b/c" test "/r/a" and "/r/a/b".
  for (size_t pos = path.find('/', root.size() + 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    if (IsLink(path.substr(0, pos))) return true;
  }
  return false;
}

class Unpacker {
 public:
  Unpacker(std::string root, const JavaPlatform& platform, std::string common)
      : root_(std::move(root)), platform_(platform), common_(std::move(common)) {}

  // The destination of a stored name: "" to skip the entry, nullopt when it would
  // lead outside the folder or through a link.
  std::optional<std::string> Destination(const std::string& stored) const {
    std::string name = Normalise(stored);
    // With common "jdk-17", the names "jdk-17" and "jdk-17/" are skipped and "jdk-17/bin/java"
    // becomes "bin/java". CommonTop makes every nonempty name start with that folder, so the erase
    // removes exactly the folder and its slash.
    if (!common_.empty()) {
      if (name == common_) return std::string();
      name.erase(0, common_.size() + 1);
    }
    if (name.empty()) return std::string();
    // The cleaned path is what IsBelow compares against the root, which extractArchive cleans the
    // same way.
    std::string dest = util::CleanPath(root_ + "/" + name);
    if (!IsBelow(root_, dest) || ThroughLink(root_, dest)) return std::nullopt;
    return dest;
  }

  Status Entry(archive* a, archive_entry* e) {
    const std::string stored = EntryName(e);
    auto dest = Destination(stored);
    if (!dest) return Illegal(stored);
    if (dest->empty()) return Ok();

    // A hard link may only point at a regular file already unpacked inside the folder, so its
    // source must come earlier in the archive. Prepare then clears any file already at the
    // destination.
    if (const char* link = LoadedArchive().archive_entry_hardlink(e); link != nullptr) {
      auto source = Destination(Text(LoadedArchive().archive_entry_hardlink_utf8(e), link));
      struct stat st;
      if (!source || source->empty() || ::lstat(source->c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        return Illegal(stored);
      }
      if (Status s = Prepare(*dest); !s) return s;
      std::error_code ec;
      fs::create_hard_link(*source, *dest, ec);
      return Check(ec, *dest);
    }

    switch (LoadedArchive().archive_entry_filetype(e)) {
      case AE_IFDIR: {
        // A directory entry may not reuse a name that the archive earlier made a link, or later
        // entries would be written through that link.
        if (IsLink(*dest)) return Illegal(stored);
        std::error_code ec;
        fs::create_directories(*dest, ec);
        return Check(ec, *dest);
      }
      case AE_IFLNK: {
        std::string target = Text(LoadedArchive().archive_entry_symlink_utf8(e),
                                  LoadedArchive().archive_entry_symlink(e));
        // Only relative targets without backslashes pass. The target is resolved lexically from
        // the link's folder and must be the root or below it; links chained through other links
        // are caught later by CheckLinks.
        if (target.empty() || target[0] == '/' || target.find('\\') != std::string::npos) {
          return Illegal(stored);
        }
        std::string parent = fs::path(*dest).parent_path().string();
        std::string resolved = util::CleanPath(parent + "/" + target);
        if (resolved != root_ && !IsBelow(root_, resolved)) return Illegal(stored);
        if (Status s = Prepare(*dest); !s) return s;
        std::error_code ec;
        fs::create_symlink(target, *dest, ec);
        return Check(ec, *dest);
      }
      case AE_IFREG:
        if (Status s = Prepare(*dest); !s) return s;
        return WriteFile(a, *dest, LoadedArchive().archive_entry_perm(e));
      default:
        return Ok();  // devices, pipes and sockets have no place in a runtime
    }
  }

  // Every symbolic link must resolve inside the folder, also through other links.
  Status CheckLinks() const {
    std::error_code ec;
    // weakly_canonical below resolves every link, including any above the root, so the root is
    // compared in the same fully resolved form.
    const std::string real_root = fs::canonical(root_, ec).string();
    if (ec) return Check(ec, root_);
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      std::error_code rc;
      std::string real = fs::weakly_canonical(it->path(), rc).string();
      if (rc || (real != real_root && !IsBelow(real_root, real))) {
        return Illegal(it->path().lexically_relative(root_).string());
      }
    }
    return Check(ec, root_);
  }

 private:
  Status Illegal(const std::string& stored) const {
    return Errorf("{} 内含非法路径: {}", platform_.archive_word, stored);
  }

  static Status Check(const std::error_code& ec, const std::string& path) {
    if (!ec) return Ok();
    return Errorf("解压到 {} 失败: {}", path, ec.message());
  }

  // Makes the parent folders and clears a file or link of the same name.
  static Status Prepare(const std::string& dest) {
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    if (ec) return Check(ec, dest);
    struct stat st;
    // A leftover file or link of the same name is unlinked so the entry can be created fresh; an
    // existing directory is kept.
    if (::lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(dest.c_str()) != 0) {
      return Errorf("解压到 {} 失败: {}", dest, util::ErrnoText(errno));
    }
    return Ok();
  }

  Status WriteFile(archive* a, const std::string& dest, mode_t perm) {
    // O_EXCL and O_NOFOLLOW refuse a name that reappeared, a link included, instead of writing
    // through it. The file stays owner-only (0600) until its final mode is set.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("解压到 {} 失败: {}", dest, util::ErrnoText(errno));
    Status status = Copy(a, fd, dest);
    // Example: perm 0750 on Linux gives 0755, while perm 0640 on Linux, or any perm on Windows,
    // gives 0644.
    mode_t mode = (platform_.exec_bits && (perm & 0111) != 0) ? 0755 : 0644;
    if (status && ::fchmod(fd, mode) != 0) {
      status = Errorf("解压到 {} 失败: {}", dest, util::ErrnoText(errno));
    }
    // The descriptor is always closed. A close failure is reported only when nothing failed before
    // it, which keeps the first error.
    if (::close(fd) != 0 && status) {
      status = Errorf("解压到 {} 失败: {}", dest, util::ErrnoText(errno));
    }
    return status;
  }

  static Status Copy(archive* a, int fd, const std::string& dest) {
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = LoadedArchive().archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return Ok();
      // Warnings are accepted; only results below ARCHIVE_WARN stop the copy.
      if (r < ARCHIVE_WARN) {
        return Errorf("解压到 {} 失败: {}", dest, LoadedArchive().archive_error_string(a));
      }
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        // Writing at the block's own offset keeps the holes of sparse entries in place. The inner
        // loop finishes partial writes and retries interrupted ones.
        ssize_t w = ::pwrite(fd, p, size, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Errorf("解压到 {} 失败: {}", dest, util::ErrnoText(errno));
        p += w;
        size -= size_t(w);
        offset += w;
      }
    }
  }

  const std::string root_;
  // Held by reference, so the JavaPlatform passed in must outlive the Unpacker, as it does inside
  // extractArchive.
  const JavaPlatform& platform_;
  const std::string common_;
};

// The one top folder every named entry lies under, or "" when there is none.
Result<std::string> CommonTop(const std::string& path, const std::string& word) {
  auto a = Open(path, word);
  if (!a) return a.error();
  std::optional<std::string> top;
  bool differs = false;
  archive_entry* e = nullptr;
  for (;;) {
    int r = LoadedArchive().archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Errorf("打开 {} 失败: {}", word, LoadedArchive().archive_error_string(a->get()));
    }
    std::string name = Normalise(EntryName(e));
    if (name.empty()) continue;
    // The top part of "jdk-21/bin/java" is "jdk-21"; a name without a slash is its own top part.
    std::string part = name.substr(0, name.find('/'));
    if (!top) {
      top = part;
    } else if (*top != part) {
      differs = true;
    }
  }
  // Example: "jdk-21/bin" and "jdk-21/lib" give "jdk-21"; adding "README" gives "", and so does an
  // archive with no named entries.
  return (top && !differs) ? *top : std::string();
}

}  // namespace

bool IsBelow(std::string_view root, std::string_view path) {
  // Example: root "/a/b" holds "/a/b/c" but not "/a/bc" or "/a/b" itself. A root that ends in a
  // slash, such as "/", needs no separator check.
  if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root) {
    return false;
  }
  return root.back() == '/' || path[root.size()] == '/';
}

Status extractArchive(const std::string& archive_path, const std::string& target,
                      const JavaPlatform& platform) {
  const std::string& word = platform.archive_word;
  // The first pass consumes its reader, so a second handle is opened for unpacking.
  auto common = CommonTop(archive_path, word);
  if (!common) return common.error();
  auto a = Open(archive_path, word);
  if (!a) return a.error();

  // The root is made absolute and cleaned, as Destination does for each entry, so IsBelow compares
  // like with like.
  const std::string root = util::CleanPath(fs::absolute(target).string());
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return Errorf("清空 {} 失败: {}", root, ec.message());
  fs::create_directories(root, ec);
  if (ec) return Errorf("创建 {} 失败: {}", root, ec.message());

  Unpacker unpacker(root, platform, *common);
  archive_entry* e = nullptr;
  for (;;) {
    int r = LoadedArchive().archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Errorf("打开 {} 失败: {}", word, LoadedArchive().archive_error_string(a->get()));
    }
    if (Status s = unpacker.Entry(a->get(), e); !s) return s;
  }
  // Runs only after every entry exists, because a link may point at files unpacked after it.
  return unpacker.CheckLinks();
}

}  // namespace th::java
