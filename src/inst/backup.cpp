// World backups of the Manager: names, folders, making, listing, pruning and deleting.
#include "inst/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "inst/control_files.h"
#include "inst/manager.h"
#include "inst/runes.h"
#include "platform/free_memory.h"
#include "procutil/console.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Characters a label may not keep, space included; only ASCII runes are checked against this list.
constexpr std::string_view kLabelReplaced = "\\/:*?\"<>| ";
// Counted in characters (runes), not bytes.
constexpr size_t kLabelMax = 20;

// Converts the file clock to the system clock and that clock's duration so FormatLocal can print
// local time.
std::string LocalTime(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return util::FormatLocal(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys),
                           "%Y-%m-%d %H:%M:%S");
}

}  // namespace

// Returns true when the server runs (a hot backup), false when it is stopped, and an error
// otherwise. After true or false it holds a writing place that the caller gives back with
// leaveBackup. While waiting it keeps a ticket, so backups of one server go in the order they were
// asked.
Result<bool> Manager::enterBackup(Instance& in) {
  const std::string& name = in.Name;
  const auto deadline = std::chrono::steady_clock::now() + options_.backup_wait;
  bool told_state = false;
  bool told_backup = false;
  // The line of the server's backups: a ticket each, in the order they were asked, so
  // that the one asked first goes first (not whichever looks first).
  uint64_t ticket = 0;
  {
    std::lock_guard lock(gateMu_);
    // Tickets rise across all servers; each server's line keeps its own tickets in the order
    // asked.
    ticket = ++lastTicket_;
    backupLine_[name].push_back(ticket);
  }
  // Removes the ticket on every return, errors included, and wakes the waiters so the next ticket
  // can find itself at the front.
  struct LeaveLine {
    Manager* m;
    const std::string& name;
    uint64_t ticket;
    ~LeaveLine() {
      std::lock_guard lock(m->gateMu_);
      if (auto it = m->backupLine_.find(name); it != m->backupLine_.end()) {
        std::erase(it->second, ticket);
        if (it->second.empty()) m->backupLine_.erase(it);
      }
      m->wakeGateLocked();
    }
  } leave_line{this, name, ticket};
  for (;;) {
    bool entered = false;
    bool behind = false;  // another backup of the server is being written or asked first
    uint64_t turn = 0;
    {
      std::lock_guard lock(gateMu_);
      // The turn is read under the lock before anything is checked; the wait below compares
      // against it, so a wake that falls between the unlock and the wait is not lost.
      turn = gateTurn_;
      bool own_restore = false;  // the safety backup of a restore, on its thread
      // A restore by another thread refuses the backup. The restoring thread's own safety backup
      // passes and skips the line.
      if (auto it = restoringThreads_.find(name); it != restoringThreads_.end()) {
        if (it->second != std::this_thread::get_id()) {
          return Error("这台服务器正在还原备份，等还原完成后再备份");
        }
        own_restore = true;
      } else if (!busyRefusal(name).empty()) {
        return Error("这台服务器正忙，请稍后再备份");
      }
      // One backup of a server at a time: a second hot backup would force a save into
      // the world the first is reading, and the first to end would switch saving back
      // on while the other still reads. The second waits for the first to leave.
      if (backupsWriting_.contains(name) ||
          (!own_restore && backupLine_.at(name).front() != ticket)) {
        behind = true;
      } else if (!lifecycleHolds_.contains(name)) {
        ++backupsWriting_[name];
        entered = true;
      }
    }
    // The place is taken before the state is looked at: a start or stop that comes
    // after the look sees the backup and waits for it (lock order: procMu, gateMu_).
    if (entered) {
      // A state other than running or stopped, such as starting, gives the place back and waits
      // again.
      const std::string state = in.Status();
      if (state == "running") return true;
      if (state == "stopped") return false;
      leaveBackup(name);
    }
    // The error says whether the call waited on another backup or on the run state.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (behind) return Error("这台服务器的上一个备份一直没有完成，这次没有备份");
      return Error("服务器一直在启动、停止或重启，等不到它运行起来或停下，这次没有备份");
    }
    // Each console note is written at most once per call.
    if (behind && !told_backup) {
      in.Console->Append("[Tarnhold] 这台服务器正在备份，等这次备份完成再开始下一个...");
      told_backup = true;
    } else if (!behind && !told_state) {
      in.Console->Append("[Tarnhold] 服务器正在启动、停止或重启，等它运行起来（或停下）再备份...");
      told_state = true;
    }
    // A backup leaving wakes the line; a change of the run state is looked for.
    std::unique_lock lock(gateMu_);
    // Wakes on a change of turn (a backup leaving, a ticket leaving, a hold ending) or after
    // state_poll, since run-state changes do not wake the gate; it never waits past the deadline.
    gateCv_.wait_until(lock,
                       std::min(deadline, std::chrono::steady_clock::now() + options_.state_poll),
                       [&] { return gateTurn_ != turn; });
  }
}

// The caller holds gateMu_. Bumping the turn is what lets the waiters' predicate see a change.
void Manager::wakeGateLocked() {
  ++gateTurn_;
  gateCv_.notify_all();
}

// The writing count is kept per server and erased at zero. The gate is woken even when the name
// was absent.
void Manager::leaveBackup(std::string_view name) {
  std::lock_guard lock(gateMu_);
  if (auto it = backupsWriting_.find(name); it != backupsWriting_.end() && --it->second <= 0) {
    backupsWriting_.erase(it);
  }
  wakeGateLocked();
}

bool Manager::backupWriting(std::string_view name) {
  std::lock_guard lock(gateMu_);
  return backupsWriting_.contains(name);
}

// Polls until no backup of the server is writing: true then, false at the deadline or when `stop`
// cuts the pause short.
bool Manager::waitBackups(std::string_view name, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + options_.backup_wait;
  while (backupWriting(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pause(options_.state_poll, stop)) return false;
  }
  return true;
}

// Counts holds per server; while any is held, enterBackup does not enter. Releasing wakes the gate
// so waiting backups look again.
Manager::LifecycleHold::LifecycleHold(Manager* m, std::string_view name) : m_(m), name_(name) {
  std::lock_guard lock(m_->gateMu_);
  ++m_->lifecycleHolds_[name_];
}

Manager::LifecycleHold::~LifecycleHold() {
  std::lock_guard lock(m_->gateMu_);
  if (auto it = m_->lifecycleHolds_.find(name_);
      it != m_->lifecycleHolds_.end() && --it->second <= 0) {
    m_->lifecycleHolds_.erase(it);
  }
  m_->wakeGateLocked();
}

// Refused while a backup is writing or another restore of the name is registered, since emplace
// fails on a duplicate. The thread is recorded so that its safety backup may pass enterBackup.
bool Manager::beginRestore(std::string_view name) {
  std::lock_guard lock(gateMu_);
  if (backupsWriting_.contains(name)) return false;
  return restoringThreads_.emplace(std::string(name), std::this_thread::get_id()).second;
}

// Erases the record whichever thread ends it.
void Manager::endRestore(std::string_view name) {
  std::lock_guard lock(gateMu_);
  if (auto it = restoringThreads_.find(name); it != restoringThreads_.end()) {
    restoringThreads_.erase(it);
  }
}

OrderedJson ToJson(const BackupInfo& info) {
  OrderedJson o = OrderedJson::object();
  o["file"] = info.file;
  o["sizeMb"] = info.sizeMb;
  o["time"] = info.time;
  return o;
}

std::string sanitizeLabel(std::string_view label) {
  // Control characters (a NUL above all, which would cut the file name short) are
  // replaced like the characters that file names cannot hold.
  std::string out;
  for (size_t i = 0; i < label.size();) {
    size_t len;
    // Each rune is copied with its original bytes or replaced by one "_"; e.g. "my world/1"
    // becomes "my_world_1". The cut to 20 characters comes after replacement.
    char32_t r = runes::Decode(label, i, &len);
    bool reserved = r < 0x80 && kLabelReplaced.find(static_cast<char>(r)) != std::string_view::npos;
    if (reserved || runes::IsControl(r)) {
      out.push_back('_');
    } else {
      out.append(label.substr(i, len));
    }
    i += len;
  }
  return std::string(util::TruncateRunes(out, kLabelMax));
}

// E.g. stamp "S", label "my world" and seq 2 give "S-my_world_2.zip"; seq 1 adds nothing.
std::string backupName(std::string_view stamp, std::string_view label, int seq) {
  std::string name(stamp);
  if (!label.empty()) name += "-" + sanitizeLabel(label);
  if (seq > 1) name += fmt::format("_{}", seq);
  return name + ".zip";
}

bool isSystemBackupName(std::string_view file) {
  // Eight digits, a dash, six digits, then an optional "-" or "_" with anything, and ".zip". The
  // never-freed static is built once and on first use.
  static const RE2* pattern = new RE2(R"(^[0-9]{8}-[0-9]{6}(?:[-_].*)?\.zip$)");
  return RE2::FullMatch(file, *pattern);
}

std::vector<std::string> worldNames(const fs::path& dir) {
  const std::string level = LevelName(dir);
  return {level, level + "_nether", level + "_the_end"};
}

std::vector<std::string> WorldDirs(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& w : worldNames(dir)) {
    std::error_code ec;
    if (fs::is_directory(dir / w, ec)) out.push_back(w);
  }
  return out;
}

// New backups go under the current root only; backupDirsOf covers every root, for listing and
// deleting.
std::string backupDirOf(std::string_view name) {
  return (fs::path(app::BackupsRoot()) / std::string(name)).string();
}

std::vector<std::string> backupDirsOf(std::string_view name) {
  std::vector<std::string> out;
  for (const auto& root : app::AllBackupRoots()) {
    out.push_back((fs::path(root) / std::string(name)).string());
  }
  return out;
}

std::vector<std::string> BackupFolders::Of(std::string_view name) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < roots.size(); ++i) {
    // Looks a name up in sets filled once by listBackupFolders instead of checking the disk for
    // each server.
    if (names[i].contains(std::string(name))) {
      out.push_back((fs::path(roots[i]) / std::string(name)).string());
    }
  }
  return out;
}

BackupFolders listBackupFolders() {
  BackupFolders out;
  out.roots = app::AllBackupRoots();
  out.names.resize(out.roots.size());
  for (size_t i = 0; i < out.roots.size(); ++i) {
    std::error_code ec;
    // An unreadable root, or an error during its listing, leaves its set empty or partial.
    for (fs::directory_iterator it(out.roots[i], ec), end; !ec && it != end; it.increment(ec)) {
      out.names[i].insert(it->path().filename().string());
    }
  }
  return out;
}

Result<std::vector<std::string>> backupCopies(std::string_view name, std::string_view file) {
  std::string_view base = file;
  // Only the last path element is joined to each backup folder; a NUL or a missing ".zip" is
  // rejected first.
  if (auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) {
    base = base.substr(cut + 1);
  }
  if (!base.ends_with(".zip") || base.find('\0') != std::string_view::npos) {
    return Error("非法备份文件名");
  }
  std::vector<std::string> out;
  for (const auto& dir : backupDirsOf(name)) {
    fs::path p = fs::path(dir) / std::string(base);
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A path that cannot be checked, or is a folder, is not counted as a copy.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) out.push_back(p.string());
  }
  if (out.empty()) return Errorf("备份文件不存在: {}", file);
  return out;
}

// Only the first root, where new backups go, fails the listing, and only for an error other than a
// missing folder; later roots that cannot be read are skipped. A name seen in an earlier root
// hides its copies in later ones.
Result<std::vector<BackupInfo>> Manager::ListBackups(std::string_view name) const {
  if (auto in = Get(name); !in) return in.error();
  std::vector<BackupInfo> out;
  std::set<std::string> seen;
  bool first = true;
  for (const auto& dir : backupDirsOf(name)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (first && ec != std::errc::no_such_file_or_directory) {
        return Errorf("读取备份文件夹 {} 失败: {}", dir, ec.message());
      }
      first = false;
      continue;
    }
    first = false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      std::error_code fec;
      // Entries whose size or time cannot be read are left out.
      if (it->is_directory(fec) || !file.ends_with(".zip") || seen.count(file)) continue;
      auto size = it->file_size(fec);
      if (fec) continue;
      auto mtime = it->last_write_time(fec);
      if (fec) continue;
      seen.insert(file);
      out.push_back({.file = file,
                     .sizeMb = static_cast<double>(size) / 1048576.0,
                     .time = LocalTime(mtime)});
    }
  }
  // Sorted by name in descending order, which for the system's stamped names is newest first.
  std::sort(out.begin(), out.end(),
            [](const BackupInfo& a, const BackupInfo& b) { return a.file > b.file; });
  return out;
}

// Keeps the newest `keep` system-named backups and the `spare` one, and removes every copy of the
// rest; removal errors are ignored. For example, with keep 3 and spare fifth: the first three
// stay, the fourth goes, the fifth stays, and the sixth and later go. When the listing fails
// nothing is pruned.
void Manager::pruneBackups(std::string_view name, std::string_view spare) {
  auto list = ListBackups(name);
  if (!list) return;
  const size_t keep = static_cast<size_t>(app::BackupKeep());
  size_t kept = 0;
  for (const auto& b : *list) {
    // A user's own zip in the folder is never counted or touched.
    if (!isSystemBackupName(b.file)) continue;
    if (kept++ < keep || b.file == spare) continue;
    auto copies = backupCopies(name, b.file);
    if (!copies) continue;
    for (const auto& p : *copies) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
}

// Removes the file from every root. A copy that has vanished meanwhile is no error; the first
// other error stops the deletion, with earlier copies already removed.
Status Manager::DeleteBackup(std::string_view name, std::string_view file) {
  if (auto in = Get(name); !in) return in.error();
  auto copies = backupCopies(name, file);
  if (!copies) return copies.error();
  for (const auto& p : *copies) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("删除备份 {} 失败: {}", p, ec.message());
    }
  }
  return Ok();
}

}  // namespace th::inst
