/*
 * Fetches and lays out the frpc runtime folder. extractZipFlat unpacks each regular file of an
 * archive, read through the dynamically loaded archive library, into one flat folder under
 * per-entry and total size bounds, and reports the names it wrote. findExe then picks the program
 * from that folder, and frpcAfterExtract combines the two to tell a missing program apart from one
 * that vanished right after unpacking. The hint functions turn such failures into user messages
 * that use the system's own wording and name the folder.
 */
#include "tunnel/frpc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "dl/fetch.h"
#include "platform/archive_lib.h"
#include "platform/words.h"
#include "util/files.h"
#include "util/text.h"

namespace th::tunnel {

namespace fs = std::filesystem;
using platform::LoadedArchive;

namespace {

// An frp archive holds a few programs of some tens of MiB; these bounds only stop a
// damaged or hostile archive from filling the disk.
constexpr int64_t kMaxEntryBytes = int64_t{256} << 20;
constexpr int64_t kMaxTotalBytes = int64_t{512} << 20;

// Deleter for the archive reader, so every early return in extractZipFlat frees it through the
// loaded library.
struct ArchiveFree {
  void operator()(archive* a) const { LoadedArchive().archive_read_free(a); }
};

// fs::status follows links, so a link to a file counts; any stat error, a missing path or a
// directory gives false.
bool IsRegular(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Whether the file begins like a program here: an ELF header or a "#!" line.
bool LooksLikeProgram(const fs::path& p) {
  // Reads at most four bytes: an ELF header needs all four, a "#!" line only two; an unopenable or
  // shorter file gives false.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4] = {};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return (n >= 4 && std::string_view(head, 4) ==
                        "\x7f"
                        "ELF") ||
         (n >= 2 && head[0] == '#' && head[1] == '!');
}

bool Candidate(const fs::path& p, const FrpcPlatform& platform) {
  return IsRegular(p) && (!platform.check_magic || LooksLikeProgram(p));
}

// Prefers the UTF-8 name, then the raw one, else empty; only the last component is kept, so
// "frp_x\\frpc" becomes "frpc" and nothing lands outside the flat folder.
std::string EntryName(archive_entry* e) {
  const char* utf8 = LoadedArchive().archive_entry_pathname_utf8(e);
  const char* raw = LoadedArchive().archive_entry_pathname(e);
  std::string name = utf8 != nullptr ? utf8 : (raw != nullptr ? raw : "");
  std::replace(name.begin(), name.end(), '\\', '/');
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Copies the current entry's data into `fd`, counting against `total`.
th::Status CopyData(archive* a, int fd, int64_t* total) {
  // Bounds are counted before the chunk is written, so the chunk that crosses either bound is
  // never written; an entry of exactly 256 MiB passes, one more byte fails. The inner loop retries
  // EINTR and finishes short writes.
  char buf[64 * 1024];
  int64_t written = 0;
  for (;;) {
    la_ssize_t n = LoadedArchive().archive_read_data(a, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return Errorf("读取压缩包失败: {}", LoadedArchive().archive_error_string(a));
    written += n;
    *total += n;
    if (written > kMaxEntryBytes || *total > kMaxTotalBytes) return Error("压缩包内容超出大小上限");
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errorf("写入文件失败: {}", util::ErrnoText(errno));
      off += w;
    }
  }
}

}  // namespace

// Fixed names win in their listed order; otherwise the listing is sorted so the pick does not
// depend on directory order, and a listing error just ends the walk with the names read so far.
std::string findExe(const std::string& dir, const FrpcPlatform& p) {
  for (const std::string& name : p.fixed_names) {
    fs::path candidate = fs::path(dir) / name;
    if (Candidate(candidate, p)) return candidate.string();
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path candidate = fs::path(dir) / name;
    if (isFrpcExeName(name, p) && Candidate(candidate, p)) return candidate.string();
  }
  return "";
}

// Only acts when the owner lacks execute; it then adds execute for all while keeping the other
// mode bits, and ignores failures.
void makeExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) != 0) return;
  (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
}

// The names written so far are returned even with an error, so the caller sees a partial unpack.
std::pair<std::vector<std::string>, th::Status> extractZipFlat(const std::string& path,
                                                               const std::string& dir) {
  std::vector<std::string> names;
  if (auto lib = platform::LoadArchive(); !lib) return {names, lib.error()};
  std::unique_ptr<archive, ArchiveFree> a(LoadedArchive().archive_read_new());
  LoadedArchive().archive_read_support_filter_all(a.get());
  LoadedArchive().archive_read_support_format_all(a.get());
  if (LoadedArchive().archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return {names, Errorf("打开压缩包失败: {}", LoadedArchive().archive_error_string(a.get()))};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {names, Errorf("创建文件夹 {} 失败: {}", dir, ec.message())};
  (void)::chmod(dir.c_str(), 0755);
  int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = LoadedArchive().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return {names, Errorf("读取压缩包失败: {}", LoadedArchive().archive_error_string(a.get()))};
    }
    // Folders, links and devices have no place in a flat runtime folder.
    if (LoadedArchive().archive_entry_filetype(entry) != AE_IFREG ||
        LoadedArchive().archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    std::string name = EntryName(entry);
    // Any ".." in the name, even inside "a..b", skips the entry.
    if (name.empty() || name.find("..") != std::string::npos) continue;
    std::string dest = (fs::path(dir) / name).string();
    // A link left in the folder must not lead the write elsewhere.
    struct stat st;
    // A link left at the destination is removed, and O_NOFOLLOW refuses one that reappears before
    // the open.
    if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(dest.c_str());
    mode_t mode = isFrpcExeName(name) ? 0755 : 0644;
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return {names, Errorf("写入 {} 失败: {}", dest, util::ErrnoText(errno))};
    th::Status copied = CopyData(a.get(), fd, &total);
    (void)::fchmod(fd, mode);
    bool closed = ::close(fd) == 0;
    // A copy error is reported before a close error.
    if (!copied) return {names, copied};
    if (!closed) return {names, Errorf("写入 {} 失败: {}", dest, util::ErrnoText(errno))};
    names.push_back(name);
  }
  return {names, {}};
}

// One shared error that frpcAfterExtract wraps and frpcBlockedHint recognises with Is.
const Error& ErrFrpcMissing() {
  static const Error e = Error::Fixed("frpc 不见了");
  return e;
}

Result<std::string> frpcAfterExtract(const std::string& dir, const std::vector<std::string>& names,
                                     const Error& otherwise) {
  // A name that was extracted and looks like frpc but is no longer found is reported as missing;
  // otherwise the caller's error is returned.
  if (std::string exe = findExe(dir); !exe.empty()) return exe;
  for (const std::string& name : names) {
    if (isFrpcExeName(name)) {
      return Error::Wrap(fmt::format("解压出来的 {}：{}", name, ErrFrpcMissing().message()),
                         ErrFrpcMissing());
    }
  }
  return otherwise;
}

bool isVirusErr(const Error& /*err*/) { return false; }

std::string frpcBlockedHint(const Error& err, const std::string& folder) {
  const platform::Words& words = platform::SystemWords();
  if (dl::AnyFailure(err, isVirusErr)) {
    return fmt::format(
        "frpc 被杀毒软件拦下了（frp 这类内网穿透程序常被当成风险软件）。要继续用：{}，"
        "然后再启动隧道。frpc 在这个文件夹：{}",
        words.restore_quarantined, folder);
  }
  // Any error that is neither of these gets an empty hint.
  if (err.Is(ErrFrpcMissing())) {
    return fmt::format(
        "frpc 不见了：{}。要继续用：{}；被杀毒软件隔离的，{}，然后再启动隧道。frpc "
        "在这个文件夹：{}",
        words.program_gone, words.restore_program, words.restore_quarantined, folder);
  }
  return "";
}

// True for a path that is confirmed absent, or that exists but is denied execution with EACCES; a
// failed existence check or any other access error gives false.
bool frpcUnusable(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return !ec;
  return ::access(path.c_str(), X_OK) != 0 && errno == EACCES;
}

std::string frpcGoneHint(const std::string& path) {
  if (!frpcUnusable(path)) return "";
  return frpcBlockedHint(ErrFrpcMissing(), fs::path(path).parent_path().string());
}

}  // namespace th::tunnel
