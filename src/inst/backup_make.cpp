// Making a world backup: the hot backup's pause of the game's saving, the check of the
// level name, a name of its own in the backups folder, the zip and the pruning after.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>

#include "events/bus.h"
#include "events/event.h"
#include "inst/backup.h"
#include "inst/control_files.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/restore_staging.h"
#include "platform/free_memory.h"
#include "procutil/console.h"
#include "util/files.h"
#include "util/system_reason.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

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

// Makes `dir/name.part` exclusively: true when made, false when the name is taken (it
// exists). Any other failure (a folder that cannot be written, a name too long) is the
// error, with its cause: trying further names would not mend it.
Result<bool> ReservePart(const fs::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return false;
    return Errorf("没能创建备份文件 {}：{}", part.string(), util::SystemReason(err));
  }
  ::close(fd);
  return true;
}

// The game plays the world that the level name of "server.properties" names, as the
// game's reader reads it. The backup reads only a world inside the server folder: for
// any other, or when the file cannot be read, it would back up the default world (stale,
// or none) and call that done.
Status CheckBackedLevel(const fs::path& dir) {
  const fs::path file = dir / "server.properties";
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return Ok();
  auto props = javaPropsOf(file);
  if (!props) return Error("没有备份：读不了 server.properties，不知道服务器玩的是哪个世界");
  auto it = props->find("level-name");
  if (it == props->end()) return Ok();
  const std::string level(util::TrimSpace(it->second));
  if (level.empty() || SafeLevelName(level)) return Ok();
  return Errorf(
      "没有备份：server.properties 里的 level-name「{}」指到了服务器文件夹外面（或不是能用的"
      "文件夹名），备份只读服务器文件夹里的世界。请把世界放进服务器文件夹，再改好 level-name",
      level);
}

}  // namespace

namespace {

// The first few paths, and how many there are when there are more.
std::string Named(const std::vector<std::string>& paths) {
  constexpr size_t kNamed = 5;
  std::string named;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) named += "、";
    named += paths[i];
  }
  if (paths.size() > kNamed) named += fmt::format(" 等 {} 个", paths.size());
  return named;
}

}  // namespace

std::string linksNote(const std::vector<std::string>& links) {
  return "备份没有包含世界里的链接（链接和它指向的内容都不在备份里）：" + Named(links);
}

std::string leftOutNote(const MadeBackup& made) {
  std::string note;
  if (!made.links.empty()) note = linksNote(made.links);
  if (!made.specials.empty()) {
    if (!note.empty()) note += "；";
    note += "备份没有包含世界里的特殊文件（管道、套接字和设备文件都不在备份里）：" +
            Named(made.specials);
  }
  return note;
}

Result<std::string> Manager::createBackup(std::string_view name, std::string_view label,
                                          std::string_view spare) {
  auto made = makeBackup(name, label, spare);
  if (!made) return made.error();
  return std::move(made->file);
}

Result<MadeBackup> Manager::MakeBackup(std::string_view name, std::string_view label) {
  return makeBackup(name, label, {});
}

Result<MadeBackup> Manager::makeBackup(std::string_view name, std::string_view label,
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
  if (Status st = CheckBackedLevel(dir); !st) return st.error();
  if (std::string why = leftAsideRefusal(dir, "备份"); !why.empty()) return Error(why);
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
  if (ec) return Errorf("没能创建备份文件夹 {}：{}", folder.string(), util::SystemReason(ec));
  fs::permissions(folder, fs::perms(0755), ec);

  // A name of its own: a same-second backup gets a sequence number, and the ".part"
  // file made exclusively keeps a concurrent backup off the name.
  const std::string stamp = util::FormatLocal(options_.clock->Now(), "%Y%m%d-%H%M%S");
  MadeBackup made;
  fs::path part;
  for (int seq = 1; made.file.empty(); ++seq) {
    if (seq > 1000) return Errorf("压缩备份失败: 同一秒内的备份太多");
    std::string candidate = backupName(stamp, label, seq);
    auto taken = backupCopies(name, candidate);
    if (taken) continue;
    part = folder / (candidate + ".part");
    auto reserved = ReservePart(part);
    if (!reserved) return reserved.error();
    if (*reserved) made.file = candidate;
  }
  Status zipped = zipDirs(dir, worlds, part, &made.links, &made.specials);
  if (zipped) {
    fs::rename(part, folder / made.file, ec);
    if (ec) zipped = Errorf("{}", util::SystemReason(ec));
  }
  if (!zipped) {
    fs::remove(part, ec);
    return Error::Wrap("压缩备份失败: " + zipped.error().message(), zipped.error());
  }

  if (const std::string note = leftOutNote(made); !note.empty()) {
    in->Console->Append("[Tarnhold] " + note);
  }
  resume.done = true;
  pruneBackups(name, spare);
  bus().Publish(events::kBackupDone, Json{{"instance", in->Name}, {"file", made.file}});
  return made;
}

}  // namespace th::inst
