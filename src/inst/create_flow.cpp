// Creating a server from a core: the six-step background task that resolves Java,
// downloads the core through the cache, runs the installer, writes the first
// configuration and the start scripts, and lists the new server as its last act.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "inst/create_files.h"
#include "inst/create_install.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "inst/not_started.h"
#include "inst/run_threads.h"
#include "java/scan.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/deadline.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Titles of the six steps, indexed 0 to 5 by step() in runCreate; their order must match those
// calls.
const std::vector<std::string>& CreateSteps() {
  static const std::vector<std::string> steps = {"解析版本信息",   "准备 Java 运行时",
                                                 "下载服务端核心", "安装服务端",
                                                 "写入配置文件",   "生成启动脚本"};
  return steps;
}

// What the steps hand on to each other.
struct Made {
  Settings s;
  mcsrc::VersionMeta meta;  // empty for a proxy core
  std::string installer;    // the installer's file name, Forge and NeoForge only
};

}  // namespace

Result<std::string> Manager::CreateAsync(CreateReq req) {
  // Checks the request and gives the new folder's path. Every later failure must release the name
  // and the folder reserved for it.
  auto dir = validateCreate(req);
  if (!dir) return dir.error();
  auto made =
      tasks_->New(fmt::format("创建服务器 {}（{} {}）", req.Name, req.Core, req.MC), CreateSteps());
  std::shared_ptr<tasks::Task> task = made.task;
  std::string id = task->ID();
  Status started =
      runs_->Spawn([this, task, ended = made.stop, folder = *dir, req](std::stop_token closing) {
        // The work stops when the task ends or the manager goes away.
        std::stop_source stop;
        // Both callbacks feed one stop source, so the work sees a single token whether the task
        // was ended or the manager is closing.
        std::stop_callback on_end(ended, [&stop] { stop.request_stop(); });
        std::stop_callback on_close(closing, [&stop] { stop.request_stop(); });
        const std::string key = dirKey(folder);  // the folder does not exist yet
        Status st = runCreate(stop.get_token(), *task, folder, req);
        if (!st) {
          std::error_code ec;
          // A failed creation removes its partly made folder; a removal error is ignored.
          fs::remove_all(folder, ec);
        }
        // Released first: whoever sees the task end may try the same name at once.
        releaseCreating(key);
        releaseCreating(req.Name);
        if (st) {
          task->Finish(req.Name);
        } else {
          task->Fail(st.error());
        }
      });
  if (!started) {
    // When Spawn fails the lambda never runs, so the reservations are released here instead.
    ReleaseCreate(req.Name, *dir);
    Error err = WrapNotStarted("新建服务器", started.error());
    task->Fail(err);
    return err;
  }
  return id;
}

Status Manager::runCreate(std::stop_token outer, tasks::Task& task, const std::string& dir,
                          CreateReq req) {
  // The deadline token stops at the outer token or after create_limit, whichever comes first.
  util::Deadline limit(outer, options_.create.create_limit);
  if (const Status& s = limit.started(); !s) return WrapNotStarted("新建服务器", s.error());
  std::stop_token stop = limit.token();
  mcsrc::Sources& src = sources();
  const std::string kind = mcsrc::KindOf(req.Core);
  const bool proxy = kind == "proxy";
  Made m;
  m.s.Name = req.Name;
  m.s.Core = req.Core;
  m.s.MC = req.MC;
  m.s.Build = req.Build;
  m.s.XmxMB = req.XmxMB;
  // Xms is Xmx capped at 1024: Xmx 4096 gives Xms 1024, and Xmx 512 gives 512.
  m.s.XmsMB = std::min<int64_t>(req.XmxMB, 1024);

  auto step = [&](int index, auto&& body) -> Status {
    task.StartStep(index);
    Status st = body();
    // A failure counts as a time-out only when the deadline token stopped and the outer one did
    // not. For example, with 90 minutes the error is wrapped with "90".
    if (!st && !outer.stop_requested() && stop.stop_requested()) {
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(options_.create.create_limit);
      return Error::Wrap(fmt::format("创建超过了 {} 分钟的时限，已停止", minutes.count()),
                         st.error());
    }
    return st;
  };

  // 1. The Java major.
  Status st = step(0, [&]() -> Status {
    if (proxy) {
      m.s.JavaMajor = mcsrc::FixedJavaOf(req.Core);
      task.Logf("代理端 {} 使用 Java {}", req.Core, m.s.JavaMajor);
      return Ok();
    }
    auto meta = src.GetVersionMeta(stop, req.MC);
    if (!meta) return meta.error();
    m.meta = *meta;
    m.s.JavaMajor = meta->JavaMajor;
    task.Logf("MC {} 需要 Java {}（来自官方元数据）", req.MC, m.s.JavaMajor);
    return Ok();
  });
  if (!st) return st;

  // 2. Java, then the folder.
  st = step(1, [&]() -> Status {
    // Java is resolved before the folder exists, so a failed Java step has no folder to leave
    // behind.
    auto java = ResolveJava(stop, task, static_cast<int>(m.s.JavaMajor));
    if (!java) return java.error();
    m.s.JavaPath = *java;
    task.Logf("Java 就绪: {}", m.s.JavaPath);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errorf("创建服务器文件夹失败: {}", ec.message());
    return Ok();
  });
  if (!st) return st;

  // 3. The core's files.
  st = step(2, [&]() -> Status {
    m.s.CreatedAt = options_.clock->Now();
    return fetchCore(stop, task, dir, m.s, m.meta, &m.installer);
  });
  if (!st) return st;

  // 4. The installer.
  st = step(3, [&]() -> Status {
    if (m.installer.empty()) {
      task.Log("该核心无需安装步骤，跳过");
      return Ok();
    }
    task.Log("运行官方安装器（将从网络下载依赖库，耗时视网络情况数分钟）...");
    if (Status s = RunInstaller(stop, task, m.s.JavaPath, dir, m.installer); !s) return s;
    // The installer's output decides the launch target.
    auto target = locateLaunchTarget(dir);
    if (!target) return target.error();
    m.s.LaunchTarget = *target;
    task.Logf("启动目标: {}", m.s.LaunchTarget);
    std::error_code ec;
    // The installer jar is deleted only after a successful install; a deletion error is ignored.
    fs::remove(fs::path(dir) / m.installer, ec);
    return Ok();
  });
  if (!st) return st;

  // 5. eula.txt, server.properties and the log4j mitigation.
  st = step(4, [&]() -> Status {
    if (proxy) {
      task.Log(
          "代理端无需 EULA 与 server.properties，首次启动后在服务器文件夹里编辑它自带的配置文件");
      return Ok();
    }
    if (Status s = writeEULA(dir); !s) return s;
    bool secure_off = false;
    // enforce-secure-profile is switched off only for offline servers on 1.19 or later. A failed
    // version comparison leaves it alone.
    if (!req.OnlineMode) {
      auto newer = src.NewerOrEqual(stop, req.MC, "1.19");
      secure_off = newer && *newer;
    }
    if (Status s = writeFirstProps(dir, req, secure_off); !s) return s;
    return applyLog4jMitigation(stop, task, m.s, dir);
  });
  if (!st) return st;

  // 6. The start scripts, instance.json and the list.
  return step(5, [&]() -> Status {
    // Registering the server is the last step, so a creation that fails earlier never lists it.
    auto in = FinalizeCreate(dir, m.s);
    if (!in) return in.error();
    task.Log("服务器创建完成 ✔");
    return Ok();
  });
}

Result<std::string> Manager::ResolveJava(std::stop_token stop, tasks::Task& task, int major) {
  auto progress = task.ProgressFn(fmt::format("下载 Java {}", major));
  auto log = task.LogFn();
  // The injected resolver, when set, replaces the process-wide scanner.
  return options_.create.resolve_java ? options_.create.resolve_java(stop, major, log, progress)
                                      : java::SharedScanner().Resolve(stop, major, log, progress);
}

Status Manager::SpawnTask(std::function<void(std::stop_token)> fn) {
  return runs_->Spawn(std::move(fn));
}

Result<std::string> Manager::RunImportTask(std::shared_ptr<tasks::Task> task, std::stop_token ended,
                                           std::string name, std::string folder,
                                           std::function<Status(std::stop_token)> body,
                                           std::function<void()> after, std::string what) {
  const std::string id = task->ID();
  auto run = [this, task, ended, name, folder, body = std::move(body),
              after = std::move(after)](std::stop_token closing) {
    std::stop_source stop;
    std::stop_callback on_end(ended, [&stop] { stop.request_stop(); });
    std::stop_callback on_close(closing, [&stop] { stop.request_stop(); });
    Status st = body(stop.get_token());
    if (!st) {
      // The server is deleted only when the registered one still uses this folder, so a server of
      // the same name elsewhere is kept.
      if (auto in = Get(name); in && (*in)->Dir == folder) (void)Delete(name, false);
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    // Whoever sees the task end may reuse the name or the upload at once.
    if (after) after();
    ReleaseCreate(name, folder);
    if (st) {
      task->Finish(name);
    } else {
      task->Fail(st.error());
    }
  };
  if (Status started = runs_->Spawn(std::move(run)); !started) {
    // The run never started, so the reservation it would have released is released here.
    ReleaseCreate(name, folder);
    Error err = WrapNotStarted(what, started.error());
    task->Fail(err);
    return err;
  }
  return id;
}

}  // namespace th::inst
