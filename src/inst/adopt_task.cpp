// The adoption task: choose and prepare Java, snapshot the files it may write, write
// the program's control files (copying the folder's own start files aside once), and
// list the server as its last act. Any failure while writing puts the snapshot back.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/config.h"
#include "inst/adopt.h"
#include "inst/adopt_scan.h"
#include "inst/create_files.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "inst/not_started.h"
#include "inst/run_sh.h"
#include "inst/run_threads.h"
#include "inst/start_scripts.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/deadline.h"
#include "util/log.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// The step titles in the order runAdopt starts them: 0 checks the folder and picks the Java major,
// 1 prepares Java, 2 writes the files and lists the server.
const std::vector<std::string>& AdoptSteps() {
  static const std::vector<std::string> steps = {"检查服务器文件夹", "准备 Java 运行时",
                                                 "登记到 Tarnhold"};
  return steps;
}

// Strips the prefix at most once, so runAdopt applies it twice to drop either "jar:" or "args:"
// for the log; e.g. "args:x.txt" passes "jar:" unchanged and becomes "x.txt".
std::string_view WithoutPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The files an adoption may write, each snapshotted before the first write. "run.sh"
// and its copy go with "run.bat": the start scripts are written together.
std::vector<std::string> SnapshotNames(bool args, bool proxy) {
  // These six names are snapshotted for every adoption; the two optional pairs follow what
  // writeAdoptFiles may write for this launch kind and core.
  std::vector<std::string> names = {"run.bat",       std::string(kRunBatBackup),
                                    "run.sh",        std::string(kRunShBackup),
                                    "instance.json", "instance.json.tmp"};
  // Only an "args:" launch has its user_jvm_args.txt copied aside by writeAdoptFiles.
  if (args) names.insert(names.end(), {"user_jvm_args.txt", std::string(kUserJVMArgsBackup)});
  // Only a non-proxy core gets eula.txt written and the log4j configuration file.
  if (!proxy) names.insert(names.end(), {"eula.txt", std::string(kLog4jConfigFile)});
  return names;
}

// Copies a start file aside once when it exists and is not one this program wrote.
Status KeepOriginal(tasks::Task& task, const std::string& dir, std::string_view name,
                    std::string_view backup, bool (*ours)(std::string_view),
                    std::string_view logged) {
  // Reads one byte past the snapshot cap. A missing or unreadable file yields no data, and a file
  // that `ours` recognises by its content needs no copy, so both return Ok without writing.
  auto data = readCapped(dir + "/" + std::string(name), kSnapshotCap + 1);
  if (!data || ours(*data)) return Ok();
  // The copy is logged only when backupOnce reports that it made one. `logged` holds one "{}" for
  // the backup name and is not a compile-time string, hence fmt::runtime.
  auto copied = backupOnce(dir, name, backup);
  if (!copied) {
    return Error::Wrap(fmt::format("备份原来的 {} 失败: {}", name, copied.error().message()),
                       copied.error());
  }
  if (*copied) task.Log(fmt::format(fmt::runtime(logged), backup));
  return Ok();
}

}  // namespace

// Returns the task id at once while the adoption runs on a spawned thread. The scan's folder key
// and the requested name are released on both paths, by the thread when it ends or here when the
// spawn fails.
Result<std::string> Manager::AdoptAsync(AdoptReq req) {
  auto scan = validateAdopt(req);
  if (!scan) return scan.error();
  auto made =
      tasks_->New(fmt::format("接管服务器 {}（{} {}）", req.Name, req.Core, req.MC), AdoptSteps());
  std::shared_ptr<tasks::Task> task = made.task;
  task->SetKind("adopt");
  const std::string id = task->ID();
  Status started =
      runs_->Spawn([this, task, ended = made.stop, scan = *scan, req](std::stop_token closing) {
        // One stop source joins the task's own stop and the runner's closing, so either signal
        // cancels runAdopt.
        std::stop_source stop;
        std::stop_callback on_end(ended, [&stop] { stop.request_stop(); });
        std::stop_callback on_close(closing, [&stop] { stop.request_stop(); });
        Status st = runAdopt(stop.get_token(), *task, scan, req);
        // Released first: whoever sees the task end may try the same name at once.
        releaseCreating(scan.key);
        releaseCreating(req.Name);
        if (st) {
          task->Finish(req.Name);
        } else {
          task->Fail(st.error());
        }
      });
  // When Spawn fails the lambda never runs, so the reservations are released and the task is
  // failed here instead.
  if (!started) {
    releaseCreating(scan->key);
    releaseCreating(req.Name);
    Error err = WrapNotStarted("接管服务器", started.error());
    task->Fail(err);
    return err;
  }
  return id;
}

Status Manager::runAdopt(std::stop_token outer, tasks::Task& task, const AdoptScan& scan,
                         const AdoptReq& req) {
  // The deadline joins the outer token with the adoption time limit. If it cannot start, the
  // adoption is reported as not started.
  util::Deadline limit(outer, options_.create.adopt_limit);
  if (const Status& s = limit.started(); !s) return WrapNotStarted("接管服务器", s.error());
  std::stop_token stop = limit.token();
  const std::string& dir = req.Dir;
  // A proxy core skips the version manifest, the EULA and the log4j step.
  const bool proxy = mcsrc::KindOf(req.Core) == "proxy";
  const bool args = req.LaunchTarget.starts_with("args:");

  // 1. The folder, the version and the Java major.
  task.StartStep(0);
  task.Logf("服务器文件夹：{}", dir);
  task.Logf("启动方式：{}", WithoutPrefix(WithoutPrefix(req.LaunchTarget, "jar:"), "args:"));
  bool listed = false;
  if (!proxy) {
    // Whether the official list names this version. When the lookup fails, for example offline,
    // `listed` stays false and only a log line is written.
    auto known = sources().KnownVersion(stop, req.MC);
    if (known) {
      listed = *known;
    } else {
      task.Logf("没拿到 Minecraft 版本清单（{}），按版本自动判断的事先跳过",
                known.error().message());
    }
  }
  // The Java major is chosen in this order: the user's choice, a proxy's fixed major, the official
  // metadata for a listed version, and last the major the matching candidate declares. In that
  // loop the last match wins.
  int64_t major = 0;
  if (req.JavaMajor != 0) {
    major = req.JavaMajor;
    task.Logf("按你选的用 Java {}", major);
  } else if (proxy) {
    major = mcsrc::FixedJavaOf(req.Core);
    task.Logf("代理端 {} 使用 Java {}", req.Core, major);
  } else if (listed) {
    if (auto meta = sources().GetVersionMeta(stop, req.MC)) {
      major = meta->JavaMajor;
      task.Logf("MC {} 需要 Java {}（来自官方元数据）", req.MC, major);
    } else {
      task.Logf("没拿到 MC {} 的官方元数据（{}）", req.MC, meta.error().message());
    }
  }
  if (major == 0) {
    for (const auto& t : scan.Targets) {
      if (t.Target == req.LaunchTarget && t.MC == req.MC && t.JavaMajor > 0) {
        major = t.JavaMajor;
        task.Logf("服务端自己写明需要 Java {}", major);
      }
    }
  }
  // This also catches 0, when no source gave a major.
  if (major < 8) {
    return Errorf(
        "没法按版本「{}」自动选 "
        "Java（官方清单里没有这个版本，或者现在连不上网）。请返回上一步，在「Java」"
        "里手动选一个版本再试",
        req.MC);
  }

  // 2. Java.
  task.StartStep(1);
  std::string java = req.JavaPath;
  // A Java path the user gave must exist and must not be a folder. Otherwise ResolveJava prepares
  // a runtime for the major.
  if (!java.empty()) {
    std::error_code ec;
    if (!fs::exists(java, ec) || fs::is_directory(java, ec)) return Errorf("找不到 Java：{}", java);
  } else {
    auto got = ResolveJava(stop, task, static_cast<int>(major));
    if (!got) return got.error();
    java = *got;
  }
  task.Logf("Java 就绪: {}", java);

  // 3. The control files and the list.
  task.StartStep(2);
  const std::string launch = launchFile(req.LaunchTarget);
  std::error_code ec;
  // symlink_status counts a dangling link as present; only a launch file that is truly absent
  // fails here.
  if (fs::symlink_status(fs::path(dir) / launch, ec).type() == fs::file_type::not_found) {
    return Errorf("启动文件不见了：{}", launch);
  }
  Settings s;
  s.Name = req.Name;
  s.Core = req.Core;
  s.MC = req.MC;
  s.Build = req.Build;
  s.JavaMajor = major;
  s.JavaPath = java;
  // A heap under 512 MB, including 0 when the folder names none, becomes 2048. Xms is capped at
  // 1024: Xmx 4096 gives Xms 1024, and Xmx 768 gives Xms 768.
  s.XmxMB = req.XmxMB < 512 ? 2048 : req.XmxMB;
  s.XmsMB = std::min<int64_t>(s.XmxMB, 1024);
  s.LaunchTarget = req.LaunchTarget;
  s.CreatedAt = options_.clock->Now();
  // Earlier settings keep their JVM options, policies and console encoding. Their creation time
  // and its offset are kept only when that time was set.
  if (scan.prev) {
    s.ExtraJVM = scan.prev->ExtraJVM;
    s.Policies = scan.prev->Policies;
    s.ConsoleEncoding = scan.prev->ConsoleEncoding;
    if (scan.prev->CreatedAt != util::SysTime{}) {
      s.CreatedAt = scan.prev->CreatedAt;
      s.CreatedAtOffset = scan.prev->CreatedAtOffset;
    }
  }
  s.Adopted = true;
  // The options in user_jvm_args.txt are appended after the earlier ones without duplicates, so
  // the count added is the growth of the list.
  if (args) {
    size_t before = s.ExtraJVM.size();
    s.ExtraJVM = mergeArgs(s.ExtraJVM, readUserJVMArgs(dir + "/user_jvm_args.txt").args);
    if (size_t added = s.ExtraJVM.size() - before; added > 0) {
      task.Logf("user_jvm_args.txt 里的 {} 个 JVM 参数已带到「自定义 JVM 参数」", added);
    }
  }
  auto in = std::make_shared<Instance>(std::move(s), dir, *options_.clock);

  // The snapshot is taken before the first write. Calling `restore` puts the files back, and it is
  // called when any write fails, so a half-written adoption leaves the folder as it was.
  auto restore = snapshotFiles(dir, SnapshotNames(args, proxy));
  if (!restore) return restore.error();
  if (Status st = writeAdoptFiles(stop, task, *in, proxy, listed, req); !st) {
    (*restore)();
    return st;
  }
  // Only after every write succeeded is the old backup of instance.json removed; a failure to
  // remove it is ignored.
  fs::remove(fs::path(dir) / "instance.json.bak", ec);
  // Failing to remember the folder is only logged; the adoption still succeeds.
  if (Status st = app::RememberInstanceDir(dir); !st) {
    util::Logf("没能把 {} 记进设置，下次启动时可能列不出「{}」: {}", dir, req.Name,
               st.error().message());
  }
  // Listing the server is the last act, so a listed server always has its control files.
  enterCreated(in);
  task.Log("接管完成 ✔ 存档、模组、插件和配置文件都没有动");
  return Ok();
}

// Writes in this order: the EULA, the log4j mitigation, copies of the original start files, then
// the start scripts, with instance.json last. Any error it returns makes runAdopt restore the
// snapshot.
Status Manager::writeAdoptFiles(std::stop_token stop, tasks::Task& task, Instance& in, bool proxy,
                                bool listed, const AdoptReq& req) {
  const std::string& dir = in.Dir;
  if (!proxy) {
    // eula.txt is written only when the folder has not already accepted the EULA, and only if the
    // user agreed in the request.
    if (!EULAAccepted(dir)) {
      if (!req.EULA) return Error("需要同意 Minecraft EULA 才能开服");
      if (Status st = writeEULA(dir); !st) return st;
      task.Log("已写入 eula.txt（你在上一步同意了 Minecraft EULA）");
    }
    if (listed) {
      // The mitigation is tried only for listed versions, and its failure is logged, not fatal.
      if (Status st = ApplyLog4jMitigation(stop, task, in, dir); !st) {
        task.Logf("没能判断要不要加 log4shell 防护（{}），先跳过", st.error().message());
      }
    }
  }
  // The originals are copied aside before writeRunBat overwrites them; a failed copy aborts the
  // adoption.
  if (Status st = KeepOriginal(task, dir, "run.bat", kRunBatBackup, IsOurRunBat,
                               "原来的 run.bat 另存为 {}");
      !st) {
    return st;
  }
  if (Status st =
          KeepOriginal(task, dir, "run.sh", kRunShBackup, IsOurRunSh, "原来的 run.sh 另存为 {}");
      !st) {
    return st;
  }
  if (req.LaunchTarget.starts_with("args:")) {
    if (Status st =
            KeepOriginal(task, dir, "user_jvm_args.txt", kUserJVMArgsBackup, isOurJVMArgs,
                         "原来的 user_jvm_args.txt 另存为 {}（里面的内存设置改由 Tarnhold 管）");
        !st) {
      return st;
    }
  }
  if (Status st = writeRunBat(in, dir); !st) return st;
  return saveInstance(in);
}

}  // namespace th::inst
