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

constexpr std::string_view kLabelReplaced = "\\/:*?\"<>| ";
constexpr size_t kLabelMax = 20;

// Sends a console command of the hot backup; whether the server answers does not
// matter, so failures are dropped.
void SendQuietly(Manager& m, std::string_view name, std::string_view command) {
  (void)m.CommandEcho(name, command, {});
}

// Waits on a subscription taken earlier for a line that contains `text`.
bool WaitLine(const procutil::Console::Subscription& sub, std::string_view text,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = sub.queue->PopFor(left);
    if (line && line->find(text) != std::string::npos) return true;
  }
}

// Makes `dir/name.part` exclusively; false when it (or the name) is taken.
bool ReservePart(const fs::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string LocalTime(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return util::FormatLocal(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys),
                           "%Y-%m-%d %H:%M:%S");
}

}  // namespace

Result<bool> Manager::enterBackup(Instance& in) {
  const std::string& name = in.Name;
  const auto deadline = std::chrono::steady_clock::now() + options_.backup_wait;
  bool told = false;
  for (;;) {
    bool entered = false;
    {
      std::lock_guard lock(gateMu_);
      if (auto it = restoringThreads_.find(name); it != restoringThreads_.end()) {
        if (it->second != std::this_thread::get_id()) {
          return Error("这台服务器正在还原备份，等还原完成后再备份");
        }
      } else if (!busyRefusal(name).empty()) {
        return Error("这台服务器正忙，请稍后再备份");
      }
      if (!lifecycleHolds_.contains(name)) {
        ++backupsWriting_[name];
        entered = true;
      }
    }
    // The place is taken before the state is looked at: a start or stop that comes
    // after the look sees the backup and waits for it (lock order: procMu, gateMu_).
    if (entered) {
      const std::string state = in.Status();
      if (state == "running") return true;
      if (state == "stopped") return false;
      leaveBackup(name);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("服务器一直在启动、停止或重启，等不到它运行起来或停下，这次没有备份");
    }
    if (!told) {
      in.Console->Append("[Tarnhold] 服务器正在启动、停止或重启，等它运行起来（或停下）再备份...");
      told = true;
    }
    std::this_thread::sleep_for(options_.state_poll);
  }
}

void Manager::leaveBackup(std::string_view name) {
  std::lock_guard lock(gateMu_);
  if (auto it = backupsWriting_.find(name); it != backupsWriting_.end() && --it->second <= 0) {
    backupsWriting_.erase(it);
  }
}

bool Manager::backupWriting(std::string_view name) {
  std::lock_guard lock(gateMu_);
  return backupsWriting_.contains(name);
}

bool Manager::waitBackups(std::string_view name, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + options_.backup_wait;
  while (backupWriting(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pause(options_.state_poll, stop)) return false;
  }
  return true;
}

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
}

bool Manager::beginRestore(std::string_view name) {
  std::lock_guard lock(gateMu_);
  if (backupsWriting_.contains(name)) return false;
  return restoringThreads_.emplace(std::string(name), std::this_thread::get_id()).second;
}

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

std::string backupName(std::string_view stamp, std::string_view label, int seq) {
  std::string name(stamp);
  if (!label.empty()) name += "-" + sanitizeLabel(label);
  if (seq > 1) name += fmt::format("_{}", seq);
  return name + ".zip";
}

bool isSystemBackupName(std::string_view file) {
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
    for (fs::directory_iterator it(out.roots[i], ec), end; !ec && it != end; it.increment(ec)) {
      out.names[i].insert(it->path().filename().string());
    }
  }
  return out;
}

Result<std::vector<std::string>> backupCopies(std::string_view name, std::string_view file) {
  std::string_view base = file;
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
    if (!ec && fs::exists(st) && !fs::is_directory(st)) out.push_back(p.string());
  }
  if (out.empty()) return Errorf("备份文件不存在: {}", file);
  return out;
}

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
  std::sort(out.begin(), out.end(),
            [](const BackupInfo& a, const BackupInfo& b) { return a.file > b.file; });
  return out;
}

Result<std::string> Manager::createBackup(std::string_view name, std::string_view label,
                                          std::string_view spare) {
  auto got = Get(name);
  if (!got) return got.error();
  const std::shared_ptr<Instance> in = *got;
  auto entered = enterBackup(*in);
  if (!entered) return entered.error();
  struct Leave {
    Manager* m;
    std::string name;
    ~Leave() {
      m->leaveBackup(name);
      // The compression's buffers leave megabytes free in the arenas of its threads.
      platform::ReturnFreeMemorySoon();
    }
  } leave{this, std::string(name)};
  const fs::path dir = in->Dir;
  const auto worlds = WorldDirs(dir);
  if (worlds.empty()) return Error("还没有世界存档。服务器可能还没启动过。");

  // A hot backup pauses the game's saving and forces a save first; every way out from
  // here resumes saving, and the console says how the backup ended.
  const bool hot = *entered;
  struct Resume {
    Manager* m;
    Instance* in;
    bool done = false;
    ~Resume() {
      if (!in) return;
      SendQuietly(*m, in->Name, "save-on");
      in->Console->Append(done ? "[Tarnhold] 热备份完成，已恢复自动保存"
                               : "[Tarnhold] 热备份失败，已恢复自动保存");
    }
  } resume{this, hot ? in.get() : nullptr};
  if (hot) {
    in->Console->Append("[Tarnhold] 开始热备份：暂停自动保存...");
    SendQuietly(*this, name, "save-off");
    // Subscribed before the save is asked for, so the answer cannot be missed.
    auto sub = in->Console->Subscribe();
    SendQuietly(*this, name, "save-all flush");
    WaitLine(sub, "Saved the game", options_.save_wait);  // running out of time is fine
    sub.cancel();
  }

  const fs::path folder = backupDirOf(name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Errorf("创建备份文件夹 {} 失败: {}", folder.string(), ec.message());
  fs::permissions(folder, fs::perms(0755), ec);

  // A name of its own: a same-second backup gets a sequence number, and the ".part"
  // file made exclusively keeps a concurrent backup off the name.
  const std::string stamp = util::FormatLocal(options_.clock->Now(), "%Y%m%d-%H%M%S");
  std::string file;
  fs::path part;
  for (int seq = 1; file.empty(); ++seq) {
    if (seq > 1000) return Errorf("压缩备份失败: 同一秒内的备份太多");
    std::string candidate = backupName(stamp, label, seq);
    auto taken = backupCopies(name, candidate);
    if (taken) continue;
    part = folder / (candidate + ".part");
    if (ReservePart(part)) file = candidate;
  }
  Status zipped = zipDirs(dir, worlds, part);
  if (zipped) {
    fs::rename(part, folder / file, ec);
    if (ec) zipped = Errorf("{}", ec.message());
  }
  if (!zipped) {
    fs::remove(part, ec);
    return Error::Wrap("压缩备份失败: " + zipped.error().message(), zipped.error());
  }

  resume.done = true;
  pruneBackups(name, spare);
  bus().Publish(events::kBackupDone, Json{{"instance", in->Name}, {"file", file}});
  return file;
}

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
