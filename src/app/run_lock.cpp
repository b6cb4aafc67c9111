/*
 * Keeps one running program per folder and lets a second start find the first. HoldRunLock takes
 * an exclusive flock on data/running.lock and keeps the descriptor open for the life of the
 * process, while running.json records the pid, port and page flag. ReadRunRecord trusts a record
 * only when that pid still has the lock file open, found through /proc/<pid>/fd, so a record left
 * by a process that died is ignored.
 */
#include "app/run_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace th::app {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything bigger is not one.
constexpr size_t kMaxRecordBytes = 4096;
// The most descriptors looked at in a process that may hold the lock file.
constexpr int kMaxDescriptors = 1 << 16;

// Returns 0 for a missing, non-integer, non-positive or out-of-range value, and DecodeRunRecord
// treats 0 as absent.
int intField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<int64_t>();
  return v > 0 && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0;
}

// Whether process `pid` has the file with this device and inode open.
bool holdsOpen(int pid, dev_t dev, ino_t ino) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  int seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (++seen > kMaxDescriptors) break;
    struct stat st {};
    // fstatat follows each descriptor link to the open file. Matching device and inode, rather
    // than the path, means a lock file replaced at the same path does not count.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string RunLockPath(const std::string& root) {
  return (fs::path(root) / "data" / "running.lock").string();
}

std::string RunRecordPath(const std::string& root) {
  return (fs::path(root) / "data" / "running.json").string();
}

Result<bool> HoldRunLock(const std::string& root) {
  std::error_code ec;
  fs::create_directories(fs::path(root) / "data", ec);
  if (ec) return Errorf("mkdir {}: {}", (fs::path(root) / "data").string(), ec.message());
  const std::string path = RunLockPath(root);
  // Never closed: the lock lasts as long as the process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, util::ErrnoText(errno));
  for (;;) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    // Another process holds the lock: this gives false rather than an error, after the descriptor
    // has been closed.
    if (err == EWOULDBLOCK) return false;
    return Errorf("flock {}: {}", path, util::ErrnoText(err));
  }
}

std::string EncodeRunRecord(int pid, int port, bool opens_page) {
  OrderedJson j = OrderedJson::object();
  j["v"] = 1;
  j["pid"] = pid;
  j["port"] = port;
  j["opensPage"] = opens_page;
  return util::Dump(j, 2);
}

Result<RunningProgram> DecodeRunRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) return Error("记录太大");
  auto j = util::ParseJSON(text, 4);
  if (!j) return j.error();
  if (!j->is_object()) return Error("不是记录");
  RunningProgram p{.pid = intField(*j, "pid"), .port = intField(*j, "port")};
  // Ports above 65535 and zeros from intField both reject the record.
  if (p.pid == 0 || p.port == 0 || p.port > 65535) return Error("记录里没有进程号和端口");
  if (auto page = j->find("opensPage"); page != j->end()) {
    if (!page->is_boolean()) return Error("记录里的 opensPage 不是真假值");
    p.opens_page = page->get<bool>();
  }
  return p;
}

Status WriteRunRecord(const std::string& root, int port, bool opens_page) {
  return util::WriteFileAtomic(
      RunRecordPath(root), EncodeRunRecord(static_cast<int>(::getpid()), port, opens_page), 0600);
}

std::optional<RunningProgram> ReadRunRecord(const std::string& root) {
  auto text = util::ReadFile(RunRecordPath(root), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto p = DecodeRunRecord(*text);
  if (!p) return std::nullopt;
  struct stat lock {};
  if (::stat(RunLockPath(root).c_str(), &lock) != 0) return std::nullopt;
  // A live process that reused a dead program's pid fails here unless it really holds the lock
  // file open.
  if (!holdsOpen(p->pid, lock.st_dev, lock.st_ino)) return std::nullopt;
  return *p;
}

void RemoveRunRecord(const std::string& root) {
  const std::string path = RunRecordPath(root);
  auto text = util::ReadFile(path, kMaxRecordBytes);
  if (!text) return;
  // A record of another process belongs to a program started after this one.
  auto p = DecodeRunRecord(*text);
  // A record that does not decode is removed as well.
  if (p && p->pid != ::getpid()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace th::app
