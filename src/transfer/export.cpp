// The export task: checks, collection in fixed groups, packing and placing.
#include "transfer/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "inst/backup.h"
#include "inst/manager.h"
#include "inst/paths.h"
#include "inst/restore_staging.h"
#include "mcsrc/registry.h"
#include "platform/free_memory.h"
#include "platform/words.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "transfer/export_collect.h"
#include "transfer/leftovers.h"
#include "transfer/manifest.h"
#include "update/update.h"
#include "util/files.h"
#include "util/text.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

// Returned twice: by ExportAsync on the caller's thread to refuse at once, and by runExport, which
// reads the server's status again on the task's thread.
constexpr std::string_view kNotStopped = "交接前请先停止服务器（运行中打包会不完整）";

// Folders walked whole, in this order.
constexpr std::string_view kPackDirs[] = {"mods",           "plugins",       "config",
                                          "defaultconfigs", "kubejs",        "scripts",
                                          "local",          "mohist-config", "modules"};
// Single files at the top of the server folder, in this order.
constexpr std::string_view kRootFiles[] = {
    "server.properties",   "eula.txt",        "whitelist.json",    "ops.json",
    "banned-players.json", "banned-ips.json", "server-icon.png",   "bukkit.yml",
    "spigot.yml",          "commands.yml",    "permissions.yml",   "help.yml",
    "wepif.yml",           "paper.yml",       "purpur.yml",        "pufferfish.yml",
    "leaves.yml",          "velocity.toml",   "forwarding.secret", "forwarding.toml",
    "config.yml",          "waterfall.yml",   "modules.yml",       "locations.yml"};

// Whether `inner` is `outer` or lies inside it, compared the way Windows compares paths
// (without regard to case), on canonical paths.
bool Inside(const std::string& inner, const std::string& outer) {
  const std::string a = util::ToLowerASCII(inst::realPath(inner));
  const std::string b = util::ToLowerASCII(inst::realPath(outer));
  // The added "/" stops a sibling with a longer name from counting as inside: for outer "/srv/a",
  // inner "/srv/abc" does not start with "/srv/a/" and so is outside. The root is kept as "/"
  // rather than "//".
  return a == b || a.starts_with(b == "/" ? b : b + "/");
}

Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("写入 {} 失败: {}", path, util::ErrnoText(errno));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it, so a failed fsync reports its own error.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Errorf("写入 {} 失败: {}", path, util::ErrnoText(err));
  return Ok();
}

// The names of the left-out report as one text: past 30, the first 30 and a count.
std::string LeftOutText(const std::vector<std::string>& names) {
  // Example: 45 names give the first 30 followed by one item that counts all 45, not the 15 left
  // over.
  if (names.size() <= 30) return util::Join(names, "、");
  std::vector<std::string> head(names.begin(), names.begin() + 30);
  head.push_back(fmt::format("…等 {} 项", names.size()));
  return util::Join(head, "、");
}

// Groups 1 and 2: the worlds, and other top-level folders that hold a level.dat.
// World folders that are links are neither followed nor packed: their names go to
// `linked`, for the export to say so.
Status CollectWorlds(Collector& c, tasks::Task& task, const std::string& dir, int64_t* bytes,
                     std::vector<std::string>* linked) {
  std::vector<std::string> worlds = inst::WorldDirs(dir);
  std::error_code ec;
  for (const auto& w : worlds) {
    // symlink_status looks at the link itself, so a linked world's target is never entered; only
    // its name is kept.
    if (fs::symlink_status(fs::path(dir) / w, ec).type() == fs::file_type::symlink) {
      linked->push_back(w);
      continue;
    }
    if (Status s = c.walk(w, bytes); !s)
      return Errorf("清点世界文件夹失败: {}", s.error().message());
  }
  std::vector<std::string> tops;
  // A listing error ends the loop through `ec`. An entry whose own type cannot be read uses
  // `type_ec`, so it does not end the listing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link that leads nowhere is no folder, and no failure of the listing.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) tops.push_back(it->path().filename().string());
  }
  if (ec) return Ok();  // an unreadable top folder: no other worlds
  // Sorted so extra worlds are walked and logged in name order, whatever order the directory
  // gives.
  std::sort(tops.begin(), tops.end());
  for (const auto& name : tops) {
    const std::string lower = util::ToLowerASCII(name);
    // Folders already walked as worlds are skipped. The names are compared without case, so a
    // world listed as "World" is not walked again as "world".
    if (std::any_of(worlds.begin(), worlds.end(),
                    [&](const std::string& w) { return util::ToLowerASCII(w) == lower; })) {
      continue;
    }
    const fs::path top = fs::path(dir) / name;
    // A linked top folder is named only when a level.dat is reachable through it (fs::status
    // follows the link). An error leaves the type as none, so an unreadable entry counts as no
    // world.
    if (fs::symlink_status(top, ec).type() == fs::file_type::symlink) {
      if (fs::status(top / "level.dat", ec).type() == fs::file_type::regular) {
        linked->push_back(name);
      }
      continue;
    }
    // Only a regular level.dat that is not itself a link makes a plain top folder a world.
    if (fs::symlink_status(top / "level.dat", ec).type() != fs::file_type::regular) continue;
    task.Logf("另一个世界 {} 也一起带上", name);
    if (Status s = c.walk(name, bytes); !s)
      return Errorf("清点世界文件夹失败: {}", s.error().message());
  }
  return Ok();
}

// Group 5: the core's own files (full mode only).
Status CollectCore(Collector& c, const std::string& dir, std::string_view target) {
  // The launch jar only when its path stays inside the server folder.
  if (target.starts_with("jar:") && onlyBadNames(target.substr(4))) {
    if (Status s = c.coreFile(std::string(target.substr(4))); !s) return s;
  }
  // server.jar is tried as well. When it is the launch jar itself, collect sees the same device
  // and inode and keeps one entry with no clash.
  if (Status s = c.coreFile("server.jar"); !s) return s;
  std::error_code ec;
  std::vector<std::string> vanilla;
  // Vanilla server jars are gathered, then sorted so they are packed in name order. A listing
  // error just ends the search.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("minecraft_server") && name.ends_with(".jar")) vanilla.push_back(name);
  }
  std::sort(vanilla.begin(), vanilla.end());
  for (const auto& name : vanilla) {
    if (Status s = c.coreFile(name); !s) return s;
  }
  // libraries goes through coreWalk, which follows links, unlike the walks of the other groups.
  if (Status s = c.coreWalk("libraries"); !s) return s;
  return c.coreFile("fabric-server-launcher.properties");
}

}  // namespace

// Every refusal before BeginPacking leaves no flag taken and no task made. After it, each failure
// path either releases the flag or hands it to the task body.
Result<std::string> ExportAsync(inst::Manager& mgr, ExportReq req) {
  auto in = mgr.Get(req.Name);
  if (!in) return in.error();
  if ((*in)->Status() != "stopped") return Error(std::string(kNotStopped));
  // A world that a cut restore left aside would be missing from the pack.
  if (std::string why = inst::leftAsideRefusal((*in)->Dir, "导出交接包"); !why.empty()) {
    return Error(why);
  }
  // A given destination must already be a folder and must not lie inside the server folder,
  // compared on real paths without case.
  std::string dest(util::TrimSpace(req.Dest));
  if (!dest.empty()) {
    dest = util::CleanPath(dest);
    std::error_code ec;
    if (!fs::is_directory(dest, ec)) return Errorf("导出文件夹不可用: {}", dest);
    if (Inside(dest, (*in)->Dir)) {
      return Error("导出文件夹不能放在这台服务器的文件夹里面，请另选一个位置");
    }
  } else {
    // With no destination the default folder is created here. A failure to create it refuses the
    // export.
    dest = DefaultExportDir();
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec)
      return Error::Wrap(fmt::format("导出文件夹不可用: {}", ec.message()), Error(ec.message()));
  }
  // An empty mode means handover. The error quotes req.Mode as the caller sent it.
  std::string mode = req.Mode.empty() ? "handover" : req.Mode;
  if (mode != "handover" && mode != "distributable") {
    return Errorf("打包方式不认识：{}（可用 handover、distributable）", req.Mode);
  }
  std::function<void()> release = mgr.BeginPacking((*in)->Name);
  // An empty release function means another packing of this server holds the flag.
  if (!release) return Error("这台服务器正在打包中，请稍候");

  auto made =
      mgr.Tasks().New(fmt::format("导出交接包 {}（{} {}）", (*in)->Name, (*in)->Core, (*in)->MC),
                      {"收集清单", "打包交接包", "收尾"});
  std::shared_ptr<tasks::Task> task = made.task;
  task->SetKind("transfer-out");
  // Held as a pointer so the body, run by SpawnTask on its own thread, can still reach the
  // manager's clock.
  const util::Clock* clock = &mgr.clock();
  Status started = mgr.SpawnTask([task, ended = made.stop, in = *in, release, full = req.Full, mode,
                                  dest, clock](std::stop_token closing) {
    // The flag goes with the body, whichever way it ends.
    struct Release {
      std::function<void()> fn;
      // The destructor calls release on every way out of the body, including an exception from
      // runExport.
      ~Release() { fn(); }
    } guard{release};
    std::stop_source stop;
    // The task's end (its first Finish or Fail) and the spawner's closing token both request stop
    // on one local source, so runExport watches a single token.
    std::stop_callback on_end(ended, [&stop] { stop.request_stop(); });
    std::stop_callback on_close(closing, [&stop] { stop.request_stop(); });
    auto path = runExport(stop.get_token(), *task, *in, full, mode, dest, *clock);
    // Released right after packing, before Finish or Fail, so the server is free when the task
    // shows its outcome. The guard's destructor calls release once more at return.
    guard.fn();
    // The pack list of a large server is gone: its memory goes back, as after a backup.
    platform::ReturnFreeMemorySoon();
    if (!path) {
      task->Fail(path.error());
      return;
    }
    task->Logf("交接包已生成: {}", *path);
    task->Finish(*path);
  });
  // When spawning fails the body never runs. The flag is released here, and the task is failed so
  // its page shows the error.
  if (!started) {
    release();
    Error err = Error::Wrap("没能开始导出交接包：" + started.error().message(), started.error());
    task->Fail(err);
    return err;
  }
  return task->ID();
}

Result<std::string> runExport(std::stop_token stop, tasks::Task& task, const inst::Instance& in,
                              bool full, const std::string& mode, const std::string& dest,
                              const util::Clock& clock) {
  if (in.Status() != "stopped") return Error(std::string(kNotStopped));
  Manifest m;
  m.FormatVersion = kFormatVersion;
  m.Mode = mode;
  m.TarnholdVersion = std::string(update::kVersion);
  m.ExportedAt = clock.Now();
  m.Instance = in.SettingsSnapshot();
  const inst::MemView mem = in.MemSnapshot();
  m.Instance.XmxMB = mem.XmxMB;
  m.Instance.XmsMB = mem.XmsMB;
  m.Instance.ConsoleEncoding = mem.ConsoleEncoding;
  m.Instance.ExtraJVM = in.ExtraJVMSnapshot();
  m.Instance.Policies = in.PoliciesSnapshot();
  m.Instance.JavaMajor = in.JavaSnapshot().JavaMajor;
  // Only the Java major version travels in the manifest, not this machine's Java path.
  m.Instance.JavaPath.clear();
  m.Core = CoreRef{.Core = m.Instance.Core,
                   .MC = m.Instance.MC,
                   .Build = m.Instance.Build,
                   .Kind = mcsrc::KindOf(m.Instance.Core)};
  m.Full = full;

  // The groups are collected in a fixed order, and that order matters. collect keeps the first
  // file of each folded path, so a later duplicate is reported as a clash instead.
  task.StartStep(0);
  task.Log("含世界、配置、模组与名单（logs、崩溃报告与锁定文件不进包）");
  if (full) task.Log("完整模式：核心启动文件一并带走");
  Collector c(in.Dir, &m);
  std::vector<std::string> linked_worlds;
  if (Status s = CollectWorlds(c, task, in.Dir, &m.WorldBytes, &linked_worlds); !s) {
    return s.error();
  }
  const std::string linked_text = util::Join(linked_worlds, "、");
  if (!linked_worlds.empty()) {
    task.Logf(
        "⚠ 这些世界文件夹是链接，链接指向的文件不会打进交接包，这些世界没有带上：{}。"
        "要交接它们，请把世界搬进服务器文件夹再导出",
        linked_text);
  }
  // Metadata is read before the folders are walked, so walkFolder can attach each jar's mod info
  // by file name.
  if (size_t n = c.readMeta("mods"); n > 0) task.Logf("模组 {} 个", n);
  if (size_t n = c.readMeta("plugins"); n > 0) task.Logf("插件 {} 个", n);
  for (std::string_view d : kPackDirs) {
    if (Status s = c.walk(std::string(d)); !s) return s.error();
  }
  // Missing or non-regular root files are skipped without a message.
  for (std::string_view f : kRootFiles) c.single(std::string(f));
  if (full) {
    if (Status s = CollectCore(c, in.Dir, m.Instance.LaunchTarget); !s) return s.error();
  }

  m.Excluded = {"logs（日志可能含玩家 IP，不进包）", "crash-reports（崩溃报告）",
                "session.lock（世界锁定文件）"};
  if (!c.badNames().empty()) {
    const std::string list = shortList(c.badNames(), 12);
    const std::string_view where = platform::SystemWords().bad_names_where;
    m.Excluded.push_back(
        fmt::format("名字{}不能用的文件（设备名这类），没有进包：{}", where, list));
    task.Logf("这些文件的名字{}不能用（设备名这类），没有打进包，要的话改个名字再导出：{}", where,
              list);
  }
  if (!c.clashes().empty()) {
    const std::string list = shortList(c.clashes(), 12);
    m.Excluded.push_back("和别的文件只差大小写的文件（Windows 上放不到一起），没有进包：" + list);
    task.Logf(
        "这些文件和包里别的文件只差大小写，在 Windows "
        "上放不到一起，没有打进包，要的话改个名字再导出：{}",
        list);
  }
  if (!linked_worlds.empty())
    m.Excluded.push_back("这些世界文件夹是链接，没有进包：" + linked_text);
  if (!full) m.Excluded.push_back("服务端核心（导入时自动重新下载）");
  // leftOut checks the top-level names against the pack list and then appends the links that
  // walkFolder met below the top.
  if (auto left = leftOut(in.Dir, c.files(), m.Instance.LaunchTarget, c.links()); !left.empty()) {
    const std::string text = LeftOutText(left);
    m.Excluded.push_back("服务器文件夹里的这些不在交接范围内，没有进包：" + text);
    task.Logf("⚠ 这些没有进包（交接包只带世界、配置、模组和名单），对方需要的话请另外拷给他：{}",
              text);
  }
  // The counts were raised by collect for each file that joined the pack list.
  task.Logf("待打包 {} 个文件、{}", m.Counts.Files, fmtBytes(m.Counts.Bytes));

  task.StartStep(1);
  const std::string name = ExportName(in.Name, clock.Now());
  // The temporary pack always lives in the default folder, even when another destination was
  // given, so that folder is created here too.
  const std::string tmp_dir = DefaultExportDir();
  std::error_code ec;
  fs::create_directories(tmp_dir, ec);
  if (ec) return Errorf("创建 {} 失败: {}", tmp_dir, ec.message());
  const std::string tmp = exportPartPath(name, task.ID());
  struct RemoveTmp {
    std::string path;
    ~RemoveTmp() { ::unlink(path.c_str()); }
  } remove_tmp{tmp};
  auto progress = task.ProgressFn("打包交接包");
  // Each call builds a fresh progress callback, so the label also shows how many files have been
  // written so far.
  CountFn count = [&task](int64_t files, int64_t done, int64_t total) {
    task.ProgressFn(fmt::format("打包交接包（已 {} 个文件）", files))(done, total);
  };
  if (Status s = writePack(stop, tmp, c.files(), m, progress, count); !s) return s.error();
  // Synced before placing, so the pack that is moved, linked or copied is complete on disk.
  if (Status s = SyncFile(tmp); !s) return s.error();

  task.StartStep(2);
  std::string final_path = (fs::path(dest) / name).string();
  Status placed = placeFile(tmp, final_path);
  // On a taken name there is one retry. The last 7 characters (".thpack") are cut off, and the
  // clock's nanoseconds since the epoch are appended: "X.thpack" becomes "X-<nanos>.thpack". A
  // second failure is returned as is.
  if (!placed && placed.error().Is(ErrNameTaken())) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count();
    final_path =
        (fs::path(dest) / fmt::format("{}-{}.thpack", name.substr(0, name.size() - 7), nanos))
            .string();
    placed = placeFile(tmp, final_path);
  }
  if (!placed) return placed.error();
  // The size is read from the placed file, not the temporary one, so the log reports what the
  // destination holds.
  const auto size = fs::file_size(final_path, ec);
  if (ec) return Errorf("读取 {} 失败: {}", final_path, ec.message());
  const std::string pack_size = fmtBytes(static_cast<int64_t>(size));
  // There are three log forms. No linked worlds gives the world size. Links with zero world bytes
  // means no world was packed. Otherwise both the size and the linked names are shown.
  if (linked_worlds.empty()) {
    task.Logf("交接包大小：{}（含世界 {}）", pack_size, fmtBytes(m.WorldBytes));
  } else if (m.WorldBytes == 0) {
    task.Logf("交接包大小：{}（没有世界：{} 是链接，没有进包）", pack_size, linked_text);
  } else {
    task.Logf("交接包大小：{}（含世界 {}；{} 是链接，没有进包）", pack_size, fmtBytes(m.WorldBytes),
              linked_text);
  }
  task.Log("把整个文件发给接手的人，对方在「新建服务器」页选「交接包」导入即可");
  return final_path;
}

}  // namespace th::transfer
