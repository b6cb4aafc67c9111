// Naming and placing a finished pack, and the report of what a pack leaves out.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/paths.h"
#include "transfer/export.h"
#include "transfer/manifest.h"
#include "util/files.h"
#include "util/text.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

// After a link's name in the left-out report: it was neither followed nor packed.
constexpr std::string_view kLinkMark = "（链接）";

// Top-level names the left-out report never lists (compared in lower case).
const std::set<std::string, std::less<>>& NeverListed() {
  // Built once on the first call and shared by every call after it. Lookups use the
  // ASCII-lower-cased entry name, so an entry holding an ASCII capital would never match.
  // Non-ASCII bytes pass through ToLowerASCII unchanged, so the CJK entries match byte for byte.
  static const std::set<std::string, std::less<>> names = {"logs",
                                                           "crash-reports",
                                                           "debug",
                                                           ".mixin.out",
                                                           ".console_history",
                                                           "usercache.json",
                                                           "version_history.json",
                                                           "session.lock",
                                                           "cache",
                                                           "libraries",
                                                           "versions",
                                                           ".fabric",
                                                           "run.bat",
                                                           "run.sh",
                                                           "instance.json",
                                                           "instance.json.bak",
                                                           "instance.json.tmp",
                                                           "user_jvm_args.txt",
                                                           "run.before-tarnhold.bat",
                                                           "log4j2_112-116.xml",
                                                           "gameai.json",
                                                           "gameai-state.json",
                                                           ".tarnhold",
                                                           "未解析模组清单.txt",
                                                           "导入待决清单.txt"};
  return names;
}

// Copies `from` into `to`, which must not exist yet; nothing is left at `to` on failure.
Status CopyExclusive(const std::string& from, const std::string& to) {
  // O_CLOEXEC keeps both descriptors out of any process this program starts while the copy runs.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("读取 {} 失败: {}", from, util::ErrnoText(errno));
  // O_CREAT with O_EXCL checks and creates in one step, and fails with EEXIST even when `to` is a
  // dangling symlink. A name taken by another writer is therefore never written over. Mode 0644 is
  // further reduced by the umask.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(in);
    // A taken name gives the same ErrNameTaken as placeFile's rename and link paths. Nothing is
    // unlinked here, because the existing file is not ours.
    if (err == EEXIST) return ErrNameTaken();
    return Errorf("创建 {} 失败: {}", to, util::ErrnoText(err));
  }
  std::vector<char> buf(kCopyBuffer);
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // An interrupted read has consumed nothing, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Errorf("读取 {} 失败: {}", from, util::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    // Short writes are resumed from `off`. For example, n = 65536 with a first write of 40000
    // leaves a second write of the remaining 25536. `!failure` ends the loop after a write error.
    for (ssize_t off = 0; off < n && !failure;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        failure = Errorf("写入 {} 失败: {}", to, util::ErrnoText(errno));
      else
        off += w;
    }
    if (failure) break;
  }
  // fsync runs before Ok is returned, so a crash afterwards cannot leave a short file under the
  // final name.
  if (!failure && ::fsync(out) != 0)
    failure = Errorf("写入 {} 失败: {}", to, util::ErrnoText(errno));
  // Some file systems report write errors only at close. Only the first failure is kept.
  if (::close(out) != 0 && !failure)
    failure = Errorf("写入 {} 失败: {}", to, util::ErrnoText(errno));
  ::close(in);
  // The partial file is always one this call created itself (O_EXCL), so the unlink never removes
  // another file.
  if (failure) {
    ::unlink(to.c_str());
    return *failure;
  }
  return Ok();
}

}  // namespace

std::string DefaultExportDir() { return (fs::path(app::CacheDir()) / "transfer").string(); }
// The upload staging folder sits inside the export folder, as transfer/import.
std::string UploadDir() { return (fs::path(app::CacheDir()) / "transfer" / "import").string(); }

// A single function-local static, built once and returned by reference to every caller.
const Error& ErrNameTaken() {
  static const Error err = Error::Fixed("这个名字的文件已经有了");
  return err;
}

// Three ways are tried in order: an atomic no-replace rename, a hard link, then an exclusive copy.
// Each one refuses a name that already exists.
Status placeFile(const std::string& tmp, const std::string& final_path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int err = errno;
  if (err == EEXIST) return ErrNameTaken();
  // EXDEV means the two names are on different file systems, where a link fails too, so the code
  // goes straight to the copy. Other errors, such as a file system that rejects the flag, try the
  // link.
  if (err != EXDEV) {
    // The file system may not know the no-replace rename: a hard link refuses an
    // existing name just the same.
    if (::link(tmp.c_str(), final_path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return Ok();
    }
    err = errno;
    // Any other link error falls through to the copy, which leaves `tmp` where it is.
    if (err == EEXIST) return ErrNameTaken();
  }
  // Another volume (or no links there): a copy into a new file.
  return CopyExclusive(tmp, final_path);
}

// Characters Windows forbids in file names become '_'. Then leading and trailing spaces and dots
// are cut. For example, " ..My:Server?. " becomes "My_Server_", and "..." becomes "".
std::string fileSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  const size_t b = out.find_first_not_of(" .");
  if (b == std::string::npos) return "";
  // find_last_not_of cannot return npos here, since `b` already found such a character. The length
  // is last − b + 1.
  out = out.substr(b, out.find_last_not_of(" .") - b + 1);
  return std::string(util::TrimSpace(out));
}

// The result is the safe name (or "server" when it is empty), a fixed label and the local time to
// the second. Two exports of one name in the same second get the same name, which placeFile then
// refuses.
std::string ExportName(std::string_view name, util::SysTime t) {
  std::string safe = fileSafeName(name);
  if (safe.empty()) safe = "server";
  return fmt::format("{}-交接包-{}.thpack", safe, util::FormatLocal(t, "%Y%m%d-%H%M%S"));
}

// Any iteration error counts as true, so a folder that cannot be read is still reported rather
// than hidden. symlink_status keeps links to files from counting. With no options, links to
// folders are not descended into.
bool hasRegularFile(const std::string& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    if (it->symlink_status(ec).type() == fs::file_type::regular) return true;
  }
  return ec ? true : false;
}

// `lower` is the lower-cased top-level file name. A "jar:" launch target matches it
// case-insensitively, but only when the target has no folder part. For example, "jar:Paper-1.jar"
// matches "paper-1.jar". After that come the known core file name patterns.
bool coreJar(std::string_view lower, std::string_view launch_target) {
  if (launch_target.starts_with("jar:") && util::EqualFoldASCII(launch_target.substr(4), lower)) {
    return true;
  }
  return lower == "server.jar" || lower.starts_with("minecraft_server") ||
         lower.starts_with("fabric-server-launch") || lower.ends_with("-installer.jar") ||
         lower.starts_with("forge-") || lower.starts_with("neoforge-");
}

std::vector<std::string> leftOut(const std::string& dir, const std::vector<packFile>& files,
                                 std::string_view launch_target,
                                 const std::vector<std::string>& links) {
  std::set<std::string, std::less<>> packed;
  // Only the first path segment is kept, so a top-level entry counts as packed as soon as any file
  // under it is. The comparison is ASCII case-insensitive.
  for (const auto& f : files) packed.insert(util::ToLowerASCII(firstSeg(f.rel)));
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A listing error gives an empty report, not a partial one, and the extra `links` are dropped as
  // well.
  if (ec) return {};
  // Names are sorted by their bytes.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string lower = util::ToLowerASCII(name);
    if (packed.contains(lower) || NeverListed().contains(lower)) continue;
    // is_symlink looks at the entry itself, while is_directory follows it. A link to a folder
    // therefore skips the folder branch and the file filters, and is listed with the link mark.
    // Errors read as false.
    const bool link = e.is_symlink(ec);
    const bool folder = e.is_directory(ec);
    if (folder && !link) {
      if (!hasRegularFile(e.path().string())) continue;
      out.push_back(name + "/");
      continue;
    }
    // Only non-folders are filtered: logs, lock files and the core's jars.
    if (!folder) {
      const std::string ext = fs::path(lower).extension().string();
      if (ext == ".log" || ext == ".lck") continue;
      if (ext == ".jar" && coreJar(lower, launch_target)) continue;
    }
    out.push_back(link ? name + std::string(kLinkMark) : name);
  }
  // Links found deeper in the tree come after all top-level entries, sorted among themselves. They
  // are not deduplicated against the top-level entries.
  std::vector<std::string> below = links;
  std::sort(below.begin(), below.end());
  for (const auto& link : below) out.push_back(link + std::string(kLinkMark));
  return out;
}

}  // namespace th::transfer
