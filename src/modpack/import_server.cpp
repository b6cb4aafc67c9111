// The server-archive import: unpack the archive's server folder into a new folder,
// recognise it the way adoption does, prepare Java, apply the import page's settings
// and list the server.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "inst/adopt.h"
#include "inst/adopt_scan.h"
#include "inst/control_files.h"
#include "inst/create.h"
#include "inst/create_files.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/not_started.h"
#include "inst/props.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "modpack/archive.h"
#include "modpack/import.h"
#include "modpack/import_files.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/deadline.h"
#include "util/file_hold.h"
#include "util/files.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::modpack {

namespace fs = std::filesystem;

namespace {

// Bounds the whole import. runServerImport builds its deadline from this value, so unpacking, Java
// resolution and the online version checks share one 60-minute limit, on top of the caller's own
// stop token.
constexpr auto kServerImportLimit = std::chrono::minutes(60);

// Step titles for the task, in this order. runServerImport starts them by index 0 to 3, so this
// list and those StartStep calls must stay in step.
const std::vector<std::string>& ServerSteps() {
  static const std::vector<std::string> steps = {"解压服务端文件", "识别核心和版本", "准备 Java",
                                                 "登记到 Tarnhold"};
  return steps;
}

// What the import recognised in the unpacked folder.
struct Detected {
  // launch holds the recognised launch target, which WithoutPrefix later shows without a "jar:" or
  // "args:" prefix. java is the Java major version, left at 0 when recognition did not find one.
  std::string core, mc, build, launch;
  int64_t java = 0;
};

// Receives the archive's files: skips names Windows cannot use and names that differ
// from an earlier one only in letter case.
struct ServerSink {
  // Every kept entry is written under dir. stop is checked before each entry, so a cancel ends
  // extraction at the next file.
  std::string dir;
  std::stop_token stop;
  std::map<std::string, std::string> seen;  // folded name → first name
  // Skipped names in archive order. They are only logged after extraction and never make it fail.
  std::vector<std::string> unusable, clashes;

  // A skipped entry returns Ok so extraction goes on; only a stop request or a failed write ends
  // it. Control files refused by overrideAllowed are dropped without a log entry; every other
  // refused name is listed as unusable.
  Status write(const std::string& name, EntryReader& content) {
    if (stop.stop_requested()) return ErrCanceled;
    if (!overrideAllowed(name)) {
      if (!inst::IsControlFile(name)) unusable.push_back(name);
      return Ok();
    }
    const std::string folded = winname::Fold(name);
    // An exact repeat of a name already seen is not a clash and is written again over the first
    // copy. Only a name that differs from an earlier one in letter case is skipped, so the earlier
    // spelling is the one that stays.
    if (auto it = seen.find(folded); it != seen.end() && it->second != name) {
      clashes.push_back(name);
      return Ok();
    }
    seen[folded] = name;
    return writeEntryFile(dir, name, content);
  }
};

// Recognises the unpacked folder: the folder scanner first, then what the archive
// reader found.
Result<Detected> detectImportedServer(const std::string& dir, const Pack& pack) {
  // First tier: the folder scanner's result alone is enough when it names a valid core, a game
  // version and a launch target.
  auto scan = inst::scanServerDir(dir);
  if (scan && mcsrc::ValidCore(scan->Core) && !scan->MC.empty() && !scan->LaunchTarget.empty()) {
    return Detected{scan->Core, scan->MC, scan->Build, scan->LaunchTarget, scan->JavaMajor};
  }
  const bool pack_known = mcsrc::ValidCore(pack.Core) && !pack.MC.empty();
  // Second tier: the scanner found the same launch target the archive reader recorded. The pack's
  // core is used, and the pack only fills in a version or build that the scanner left empty.
  if (scan && !scan->LaunchTarget.empty() && scan->LaunchTarget == pack.Launch && pack_known) {
    return Detected{pack.Core, scan->MC.empty() ? pack.MC : scan->MC,
                    scan->Build.empty() ? pack.Loader : scan->Build, scan->LaunchTarget,
                    scan->JavaMajor};
  }
  // Third tier: the scan is unusable, but the pack's launch file exists on disk. Java stays 0, so
  // step 2 derives it from the version.
  if (pack_known && !pack.Launch.empty()) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / inst::launchFile(pack.Launch), ec)) {
      return Detected{pack.Core, pack.MC, pack.Loader, pack.Launch, 0};
    }
  }
  return ServerUnknownError();
}

// Whether `a` is `b` or newer: the local manifest first, else the online one.
bool newerOrEqualLocalFirst(std::stop_token stop, inst::Manager& mgr, const std::string& a,
                            const std::string& b) {
  // A cached answer is used when the cached check reports it as known. Otherwise the online check
  // decides, and an online failure counts as "not newer".
  auto cached = mgr.sources().NewerOrEqualCached(a, b);
  if (cached.known) return cached.result;
  auto online = mgr.sources().NewerOrEqual(stop, a, b);
  return online && *online;
}

// Writes the import page's port in every case. online-mode, allow-flight and
// enforce-secure-profile are written only when the archive had no server.properties, so an
// archive's own settings are kept. existed is taken before loading so the final log can tell a new
// file from the archive's. Load, set and save failures are only logged, and the import goes on.
void applyServerProps(std::stop_token stop, tasks::Task& task, inst::Manager& mgr,
                      const std::string& dir, const std::string& mc, const inst::CreateReq& req) {
  const fs::path file = fs::path(dir) / "server.properties";
  std::error_code ec;
  const bool existed = fs::exists(file, ec);
  auto props = inst::LoadProps(file);
  if (!props) {
    task.Logf("没改 server.properties（{}）", props.error().message());
    return;
  }
  Status set = props->Set("server-port", std::to_string(req.Port));
  if (set && !existed) {
    set = props->Set("online-mode", req.OnlineMode ? "true" : "false");
    if (set) set = props->Set("allow-flight", req.AllowFlight ? "true" : "false");
    // Offline servers on 1.19 or newer also get enforce-secure-profile off. This may need an
    // online lookup, which is why stop is passed in.
    if (set && !req.OnlineMode && newerOrEqualLocalFirst(stop, mgr, mc, "1.19")) {
      set = props->Set("enforce-secure-profile", "false");
    }
  }
  // Each Set runs only while the previous one succeeded, so the first failure skips the remaining
  // sets and the save.
  if (set) set = props->Save(file);
  if (!set) {
    task.Logf("没改 server.properties（{}）", set.error().message());
    return;
  }
  if (!existed) {
    task.Logf("压缩包里没有 server.properties，按导入页新建：端口 {}，正版验证{}，允许飞行{}",
              req.Port, onOff(req.OnlineMode ? "true" : "false", false),
              onOff(req.AllowFlight ? "true" : "false", false));
  } else {
    task.Logf(
        "端口已设为 {}。正版验证（{}）和允许飞行（{}）沿用压缩包里 server.properties 的设置，"
        "导入页上的这两项没有用上，要改到「常用设置」里改",
        req.Port, onOff(props->Get("online-mode").value_or(""), true),
        onOff(props->Get("allow-flight").value_or(""), false));
  }
}

// Adds log4j JVM flags by game version and never fails the import. With a cached answer, 1.18.1 or
// newer gets nothing. Older versions get the no-lookups flag, and unless the cache shows 1.17 or
// newer, also the downloaded XML's flag. For example, "1.16.5" gets both flags, but the second
// only after the fetch succeeds. Without a cached answer, the version is checked online and the
// decision is handed to the manager's mitigation.
void applyImportLog4j(std::stop_token stop, tasks::Task& task, inst::Manager& mgr,
                      inst::Settings& s, const std::string& dir) {
  const std::string& mc = s.MC;
  auto modern = mgr.sources().NewerOrEqualCached(mc, "1.18.1");
  if (modern.known) {
    if (modern.result) return;
    s.ExtraJVM.push_back("-Dlog4j2.formatMsgNoLookups=true");
    auto v117 = mgr.sources().NewerOrEqualCached(mc, "1.17");
    if (v117.known && v117.result) return;
    if (Status st = mgr.fetchLog4jXML(stop, dir); !st) {
      task.Logf("log4j 防护配置下载失败（不影响开服，仅安全性降低）: {}", st.error().message());
      return;
    }
    s.ExtraJVM.push_back("-Dlog4j.configurationFile=log4j2_112-116.xml");
    task.Log("已启用 log4shell 漏洞缓解（Mojang 官方方案）");
    return;
  }
  auto known = mgr.sources().KnownVersion(stop, mc);
  if (!known) {
    task.Logf("没拿到 Minecraft 版本清单（{}），log4shell 防护先跳过", known.error().message());
    return;
  }
  // A version the online list does not know gets no flags and no log line.
  if (!*known) return;
  if (Status st = mgr.applyLog4jMitigation(stop, task, s, dir); !st) {
    task.Logf("没能判断要不要加 log4shell 防护（{}），先跳过", st.error().message());
  }
}

// Strips the prefix once, if present. The caller chains two calls, so "jar:server.jar" is shown as
// "server.jar" and an "args:" target also loses its prefix.
std::string_view WithoutPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

Status runServerImport(std::stop_token outer, tasks::Task& task, inst::Manager& mgr,
                       const Pack& pack, const std::string& dir, const inst::CreateReq& req) {
  util::Deadline limit(outer, kServerImportLimit);
  if (const Status& s = limit.started(); !s) return inst::WrapNotStarted("导入服务端", s.error());
  // From here every wait uses the deadline's token, so both the 60-minute limit and the caller's
  // cancel apply to each step.
  std::stop_token stop = limit.token();

  // 0. Unpack.
  task.StartStep(0);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("创建服务器文件夹失败: {}", ec.message());
  task.Logf("按现成服务端解压（文件在{}）",
            pack.Root.empty() ? "压缩包最外层" : "「" + pack.Root + "」这一层");
  ServerSink sink{.dir = dir, .stop = stop};
  int64_t files = 0;
  // files counts written entries even when extraction fails, but a failure returns before the
  // count is logged.
  Status ex = ExtractServer(
      pack, [&sink](const std::string& name, EntryReader& r) { return sink.write(name, r); },
      &files);
  if (!ex) {
    return Error::Wrap(fmt::format("解压服务端失败: {}", ex.error().message()), ex.error());
  }
  inst::ScrubControlFiles(dir);
  task.Logf("解压了 {} 个文件", files);
  if (!sink.unusable.empty()) {
    task.Logf("这些文件的名字在 Windows 上不能用，没有解压：{}", util::Join(sink.unusable, "、"));
  }
  if (!sink.clashes.empty()) {
    task.Logf(
        "这些文件和压缩包里前面的文件只差大小写，在 Windows "
        "上是同一个文件，没有解压（留的是前面那个）：{}",
        util::Join(sink.clashes, "、"));
  }
  // Checked before recognition and registration, so a level-name pointing outside dir stops the
  // import before anything is listed.
  if (auto [level, safe] = inst::CheckLevelName(dir); !safe) {
    return Errorf("服务端的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面：{}",
                  level);
  }

  // 1. Recognise.
  task.StartStep(1);
  auto found = detectImportedServer(dir, pack);
  if (!found) return found.error();
  const Detected& d = *found;
  // Any byte above 127 anywhere in dir, such as part of a UTF-8 encoded character, counts as a
  // non-English path for these two cores.
  if ((d.core == "mohist" || d.core == "banner") && std::any_of(dir.begin(), dir.end(), [](char c) {
        return static_cast<unsigned char>(c) > 127;
      })) {
    return Errorf(
        "Mohist/Banner 与非英文路径不兼容，请把存放文件夹设为纯英文路径（当前将创建于：{}）", dir);
  }
  task.Logf("按接管已有服务器的办法认出：{} {}，启动文件 {}", d.core, d.mc,
            WithoutPrefix(WithoutPrefix(d.launch, "jar:"), "args:"));

  // 2. Java.
  task.StartStep(2);
  // Proxy cores skip server.properties, the EULA and log4j handling in step 3, and they may take
  // their Java from the core's fixed version.
  const bool proxy = mcsrc::KindOf(d.core) == "proxy";
  int64_t major = d.java;
  // Sources are tried in order: what recognition found, then a proxy core's fixed version, then
  // the cached manifest, then the online version metadata. Each later source runs only while major
  // is still 0.
  if (major == 0 && proxy) major = mcsrc::FixedJavaOf(d.core);
  if (major == 0) major = javaFromCachedManifest(mgr, d.mc);
  if (major == 0) {
    if (auto meta = mgr.sources().GetVersionMeta(stop, d.mc)) major = meta->JavaMajor;
  }
  // Any value below 8, including 0 when every source failed, stops the import and sends the user
  // to adoption, where Java is chosen by hand.
  if (major < 8) {
    return Errorf(
        "认出了 {} {}，但没法确定该用哪个 "
        "Java（服务端没写，本地也没有版本清单）。请先解压，用「新建服务器 → "
        "接管已有服务器」自己选 Java。",
        d.core, d.mc);
  }
  task.Logf("使用 Java {}", major);
  auto java = mgr.ResolveJava(stop, task, static_cast<int>(major));
  if (!java) return java.error();
  task.Logf("Java 就绪: {}", *java);

  // 3. Register.
  task.StartStep(3);
  inst::Settings s;
  s.Name = req.Name;
  s.Core = d.core;
  s.MC = d.mc;
  s.Build = d.build;
  s.LaunchTarget = d.launch;
  s.JavaMajor = major;
  s.JavaPath = *java;
  s.XmxMB = req.XmxMB;
  // Xms is capped at 1024 MB: Xmx 4096 gives Xms 1024, and Xmx 512 gives Xms 512.
  s.XmsMB = std::min<int64_t>(s.XmxMB, 1024);
  s.CreatedAt = mgr.clock().Now();
  if (!proxy) {
    applyServerProps(stop, task, mgr, dir, d.mc, req);
    // An eula.txt already accepted in the archive is kept even when the import page did not tick
    // the box; only a missing acceptance needs req.EULA.
    if (!inst::EULAAccepted(dir)) {
      if (!req.EULA) return Error("需要同意 Minecraft EULA 才能开服");
      if (Status st = inst::writeEULA(dir); !st) return st;
      task.Log("已写入 eula.txt");
    }
    applyImportLog4j(stop, task, mgr, s, dir);
  }
  // Last cancel check: nothing is listed when the task was stopped during the steps above.
  if (stop.stop_requested()) return ErrCanceled;
  auto listed = mgr.FinalizeCreate(dir, s);
  if (!listed) return listed.error();
  task.Log("服务端导入完成 ✔ 存档、模组和配置用的是压缩包里的那份，没有重新下载核心");
  return Ok();
}

}  // namespace

// Backslashes count as separators before cleaning, so "config\\a.txt" is checked as
// "config/a.txt". A path that fails the Windows name check, or that names a control file, is
// refused.
bool overrideAllowed(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string clean = cleanSlashPath(slashed);
  return winname::PathOK(clean) && !inst::IsControlFile(clean);
}

// Formats a properties value for the log. It is trimmed and lower-cased, so " TRUE " reads as on.
// An empty or any other value gives the "not written" text with the stated default.
std::string onOff(std::string_view value, bool default_on) {
  const std::string v = util::ToLowerASCII(util::TrimSpace(value));
  if (v == "true") return "开";
  if (v == "false") return "关";
  return default_on ? "没写，默认开" : "没写，默认关";
}

// Maps a game version to a Java major from the cached manifest only, testing the newest threshold
// first. For example, "1.19.2" is not 1.20.5 or newer but is 1.18 or newer, so it gets 17. A
// version the cache knows that is below 1.17 gets 8, and an unknown version gives 0 so the caller
// looks elsewhere.
int javaFromCachedManifest(inst::Manager& mgr, const std::string& mc) {
  mcsrc::Sources& src = mgr.sources();
  auto at_least = [&](const char* v) { return src.NewerOrEqualCached(mc, v); };
  if (auto a = at_least("26.1"); a.known && a.result) return 25;
  if (auto a = at_least("1.20.5"); a.known && a.result) return 21;
  if (auto a = at_least("1.18"); a.known && a.result) return 17;
  if (auto a = at_least("1.17"); a.known && a.result) return 16;
  if (src.NewerOrEqualCached(mc, mc).known) return 8;
  return 0;
}

// The archive's core, version and build replace the page's values before the request is checked. A
// folder is then reserved, and the import runs as a task through RunImportTask, whose result is
// returned.
Result<std::string> importServerAsync(inst::Manager& mgr, const Pack& pack, inst::CreateReq req) {
  if (pack.ZipPath.empty()) return Error("服务端压缩包的路径丢了");
  if (mcsrc::ValidCore(pack.Core)) req.Core = pack.Core;
  if (!pack.MC.empty()) req.MC = pack.MC;
  if (!pack.Loader.empty()) req.Build = pack.Loader;
  if (Status st = inst::checkInstanceReq(req, false); !st) return st.error();
  auto dir = mgr.reserveInstanceDir(req);
  if (!dir) return dir.error();

  const std::string shown = pack.Name.empty() ? req.Name : pack.Name;
  auto made = mgr.Tasks().New(fmt::format("导入服务端 {}", shown), ServerSteps());
  std::shared_ptr<tasks::Task> task = made.task;
  task->SetKind("server-in");
  // The archive stays out of the upload sweep until the task has ended.
  auto hold = std::make_shared<util::FileHold>(pack.ZipPath);
  // The work lambda copies pack, folder and req, so it does not depend on this call's locals. mgr
  // is captured by reference and must outlive the task.
  return mgr.RunImportTask(
      task, made.stop, req.Name, *dir,
      [&mgr, task, pack, folder = *dir, req](std::stop_token stop) {
        return runServerImport(stop, *task, mgr, pack, folder, req);
      },
      [zip = pack.ZipPath, hold]() mutable {
        // Cleanup removes the uploaded archive first and only then releases the hold; a removal
        // error is ignored.
        std::error_code ec;
        fs::remove(zip, ec);
        hold.reset();
      },
      "导入服务端");
}

}  // namespace th::modpack
