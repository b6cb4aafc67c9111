// The import of a handover pack: the checks and reservation before the task, the task's
// frame (cleanup, pack removal, release) and its first five steps. The last step, the
// fitting to this computer, is in import_fit.cpp.
#include "transfer/import.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "app/system.h"
#include "inst/control_files.h"
#include "inst/create_install.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "platform/free_memory.h"
#include "platform/zip_lib.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "transfer/import_steps.h"
#include "transfer/leftovers.h"
#include "transfer/manifest.h"
#include "transfer/pack_open.h"
#include "util/deadline.h"
#include "util/file_hold.h"
#include "util/files.h"
#include "util/text.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

// 64 << 10 = 65536 bytes. A larger eula.txt counts as not accepting.
constexpr uint64_t kMaxEULABytes = 64u << 10;

// The six labels match the StartStep indexes 0–5. check uses 0, java uses 1, core uses 2 and 3,
// unpack uses 4 and fit uses 5.
const std::vector<std::string>& ImportSteps() {
  static const std::vector<std::string> steps = {"校验交接包", "准备 Java 运行时", "下载服务端核心",
                                                 "安装服务端", "解包服务器文件",   "生成启动脚本"};
  return steps;
}

}  // namespace

// This is true while the FileHold made in ImportAsync is alive.
bool PackInUse(const std::string& path) { return util::FileHeld(path); }

bool packEULAAccepted(const std::string& pack) {
  auto z = openPack(pack);
  if (!z) return false;
  zip_int64_t idx =
      platform::LoadedZip().name_locate(z->get(), "instance/eula.txt", ZIP_FL_ENC_GUESS);
  // The first entry of that name: zip_name_locate gives the first one the archive lists.
  if (idx < 0) return false;
  zip_stat_t st;
  // The uncompressed size must be known and within the cap before anything is read. Any failure
  // counts as not accepted.
  if (platform::LoadedZip().stat_index(z->get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxEULABytes) {
    return false;
  }
  zip::ZipFilePtr f(platform::LoadedZip().fopen_index(z->get(), static_cast<zip_uint64_t>(idx), 0));
  if (!f) return false;
  // The buffer is sized to the cap and filled in a loop, because fread may return fewer bytes.
  // Reading stops at the end of the entry (0) or when the buffer is full, so at most 64 KiB is
  // ever read.
  std::string text(kMaxEULABytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    zip_int64_t n = platform::LoadedZip().fread(f.get(), text.data() + got, text.size() - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return eulaAccepted(text);
}

Result<std::string> ImportAsync(inst::Manager& mgr, const std::string& pack, ImportReq req) {
  auto m = ReadManifest(pack);
  if (!m) return m.error();
  if (Status s = m->check(); !s) return s.error();
  // 0 leaves the choice to the import. Any other value must be in 8–40, the same range java()
  // accepts from the manifest.
  if (req.JavaMajor != 0 && (req.JavaMajor < 8 || req.JavaMajor > 40)) {
    return Error("Java 版本应在 8 到 40 之间");
  }
  // Proxies need no EULA. `||` opens the pack only when the request did not already agree.
  const bool proxy = mcsrc::KindOf(m->Core.Core) == "proxy";
  const bool eula = req.EULA || packEULAAccepted(pack);
  if (!eula && !proxy) return Error("需要同意 Minecraft EULA 才能开服");

  inst::CreateReq create{.Name = req.Name,
                         .Core = m->Core.Core,
                         .MC = m->Core.MC,
                         .Build = m->Core.Build,
                         .XmxMB = req.XmxMB,
                         .EULA = eula,
                         .Root = req.Root};
  // Every failure above this line returns before anything is reserved.
  auto dir = mgr.ReserveCreate(create);
  if (!dir) return dir.error();
  // ReserveCreate may trim the name, so the trimmed one is used from here on.
  req.Name = create.Name;  // trimmed

  // A blank server name in the manifest falls back to the requested name.
  const std::string shown = util::TrimSpace(m->Instance.Name).empty() ? req.Name : m->Instance.Name;
  auto made = mgr.Tasks().New(
      fmt::format("导入交接包 {}（{} {}）", shown, m->Core.Core, m->Core.MC), ImportSteps());
  std::shared_ptr<tasks::Task> task = made.task;
  task->SetKind("transfer-in");
  // The pack stays out of the upload sweep until the task has ended.
  auto hold = std::make_shared<util::FileHold>(pack);
  return mgr.RunImportTask(
      task, made.stop, req.Name, *dir,
      [&mgr, task, manifest = *m, pack, folder = *dir, req](std::stop_token stop) {
        return runImport(stop, *task, mgr, manifest, pack, folder, req);
      },
      [pack, hold, folder = *dir]() mutable {
        importFolderEnded(folder);
        // The unpacker's list of a large pack is gone: its memory goes back.
        platform::ReturnFreeMemorySoon();
        std::error_code ec;
        // The error is ignored, since a pack that is already gone needs nothing.
        fs::remove(pack, ec);
        hold.reset();
      },
      "导入交接包");
}

Status runImport(std::stop_token outer, tasks::Task& task, inst::Manager& mgr, const Manifest& m,
                 const std::string& pack, const std::string& dir, const ImportReq& req) {
  // run.stop fires on the task's own stop or when create_limit runs out.
  util::Deadline limit(outer, mgr.createOptions().create_limit);
  importRun run{.stop = limit.token(),
                .task = task,
                .mgr = mgr,
                .m = m,
                .pack = pack,
                .dir = dir,
                .req = req};
  run.proxy = mcsrc::KindOf(m.Core.Core) == "proxy";

  // The five step bodies run in order through member function pointers, and the first failure ends
  // the run.
  for (auto body : {&importRun::check, &importRun::java, &importRun::core, &importRun::unpack,
                    &importRun::fit}) {
    Status st = (run.*body)();
    // A failure counts as a timeout only when the limited token stopped and the task's own did
    // not. In that case the error is wrapped with the limit in whole minutes (a 30-minute limit
    // gives "30"). A user cancel returns the step's own error.
    if (!st && !outer.stop_requested() && run.stop.stop_requested()) {
      auto minutes =
          std::chrono::duration_cast<std::chrono::minutes>(mgr.createOptions().create_limit);
      return Error::Wrap(fmt::format("导入超过了 {} 分钟的时限，已停止", minutes.count()),
                         st.error());
    }
    if (!st) return st;
  }
  return Ok();
}

Status importRun::check() {
  task.StartStep(0);
  const std::string when = util::FormatLocal(m.ExportedAt, "%Y-%m-%d %H:%M");
  task.Logf("交接包：{}（{} {}，{} 导出，{}）", m.Instance.Name, m.Core.Core, m.Core.MC, when,
            m.Mode == "distributable" ? "发给朋友的一份" : "服主交接");
  task.Logf("包内清单：世界 {}、模组 {} 个、插件 {} 个", fmtBytes(m.WorldBytes), m.Mods.size(),
            m.Plugins.size());
  if (!m.Excluded.empty()) task.Logf("包里没有：{}", util::Join(m.Excluded, "、"));
  listed = true;
  // Proxies skip the lookup and keep `listed` true. A failed lookup sets it to false, so later
  // steps skip the version metadata and the log4j step.
  if (!proxy) {
    auto known = mgr.sources().KnownVersion(stop, m.Core.MC);
    if (!known) {
      task.Logf("没拿到 Minecraft 版本清单（{}），版本相关的事先跳过", known.error().message());
      listed = false;
    } else {
      listed = *known;
    }
    if (!listed) task.Logf("官方清单里没有版本 {}，核心下载可能失败", m.Core.MC);
  }
  if (m.Full) task.Log("完整模式：核心启动文件随包带来，不再联网下载");
  return Ok();
}

Status importRun::java() {
  task.StartStep(1);
  // Java is chosen in this order: the request, the manifest's value if it is in 8–40, the official
  // metadata (game cores, listed versions only), then the proxy core's fixed version.
  if (req.JavaMajor != 0) {
    major = static_cast<int>(req.JavaMajor);
    task.Logf("按你选的用 Java {}", major);
  } else if (m.Instance.JavaMajor >= 8 && m.Instance.JavaMajor <= 40) {
    major = static_cast<int>(m.Instance.JavaMajor);
    task.Logf("交接的那台用 Java {}（来自原服务器「{}」的 instance.json）", major, m.Instance.Name);
  } else if (!proxy) {
    if (listed) {
      auto got = mgr.sources().GetVersionMeta(stop, m.Core.MC);
      if (got) {
        // The metadata is kept so that core() need not fetch it again.
        meta = *got;
        major = got->JavaMajor;
      }
    }
    if (major == 0) {
      return Errorf("包里没写要用的 Java 大版本，官方清单里也没有 {}，没法替它自动选 Java",
                    m.Core.MC);
    }
    task.Logf("MC {} 需要 Java {}（来自官方元数据）", m.Core.MC, major);
  } else {
    major = mcsrc::FixedJavaOf(m.Core.Core);
  }
  auto java = mgr.ResolveJava(stop, task, major);
  if (!java) return java.error();
  java_path = *java;
  task.Logf("Java 就绪: {}", java_path);
  // Marked unfinished until the import has ended: the next start removes what a kill
  // leaves.
  return makeImportFolder(dir);
}

Status importRun::core() {
  task.StartStep(2);
  // A full pack carries its core. The installer step is shown as passed, and the manifest's launch
  // target and build are used.
  if (m.Full) {
    task.Log("核心启动文件随包带来，跳过下载");
    launch_target = m.Instance.LaunchTarget;
    build = m.Core.Build;
    task.StartStep(3);
    task.Log("依赖库也在包里，跳过安装器");
    return Ok();
  }
  // Plain pack: the creation's download (the version's metadata for game cores).
  if (!proxy && meta.ID.empty()) {
    auto got = mgr.sources().GetVersionMeta(stop, m.Core.MC);
    if (!got) return got.error();
    meta = *got;
  }
  inst::Settings s;
  s.Name = req.Name;
  s.Core = m.Core.Core;
  s.MC = m.Core.MC;
  s.Build = m.Core.Build;
  s.JavaPath = java_path;
  std::string installer;
  // FetchCore may change s.Build and s.LaunchTarget. It sets `installer` only for cores that need
  // an installer run.
  if (Status st = mgr.FetchCore(stop, task, dir, s, meta, &installer); !st) return st;
  build = s.Build;
  launch_target = s.LaunchTarget;
  if (installer.empty()) return Ok();
  // Forge and NeoForge: the installer runs before the pack is unpacked, so that the
  // pack's copies of the core's files never replace the installed ones.
  task.StartStep(3);
  task.Log("运行官方安装器（将从网络下载依赖库，耗时视网络情况数分钟）...");
  if (Status st = mgr.RunInstaller(stop, task, java_path, dir, installer); !st) return st;
  // After the installer, the launch target is read again from the folder and replaces the one
  // FetchCore gave.
  auto target = inst::locateLaunchTarget(dir);
  if (!target) return target.error();
  launch_target = *target;
  task.Logf("启动目标: {}", launch_target);
  std::error_code ec;
  // Removal errors are ignored.
  fs::remove(fs::path(dir) / installer, ec);
  return Ok();
}

Status importRun::unpack() {
  task.StartStep(4);
  auto progress = task.ProgressFn("解包交接包");
  // Each call builds a progress function whose label carries the running file count.
  CountFn count = [this](int64_t files, int64_t done, int64_t total) {
    task.ProgressFn(fmt::format("解包交接包（已 {} 个文件）", files))(done, total);
  };
  // A failed lookup is logged and handed back to the unpacker as an error. The size is clamped so
  // it fits int64_t.
  FreeSpaceFn free = [this]() -> Result<int64_t> {
    auto got = app::DiskFree(dir);
    if (!got) {
      task.Logf("没查到存放位置所在的盘还剩多少空间（{}），这一步检查跳过", got.error().message());
      return got.error();
    }
    return static_cast<int64_t>(std::min<uint64_t>(*got, INT64_MAX));
  };
  // The `!m.Full` flag is set for plain packs, whose core came from the download. The pack's core
  // files that were not used come back in out->core.
  auto out = extractPrefix(stop, pack, dir, progress, count, !m.Full, m.Counts.Bytes,
                           m.Counts.Files, free);
  if (!out) return out.error();
  task.Logf("解出 {}", fmtBytes(out->written));
  if (!out->control.empty()) {
    task.Logf("包里带的 {} 没有采用：这几个文件由 Tarnhold 按这台电脑的情况重新生成",
              util::Join(out->control, "、"));
  }
  if (!out->core.empty()) {
    task.Logf(
        "⚠ 这个包没带服务端核心，核心用的是刚下载的那份；包里有 {} 个属于核心的文件（{}）没有采用",
        out->core.size(), shortList(out->core, 5));
  }
  // The level-name check runs after the scrub on the server.properties actually unpacked. A world
  // folder outside `dir` fails the import.
  inst::ScrubControlFiles(dir);
  auto [level, safe] = inst::CheckLevelName(dir);
  if (!safe) {
    return Errorf(
        "交接包里的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面：{}", level);
  }
  return Ok();
}

}  // namespace th::transfer
