// The last step of an import: the launch file is checked, what does not travel is
// reported, and the server is fitted to this computer (port, RCON off, EULA, log4j)
// before it is listed.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "inst/create.h"
#include "inst/create_files.h"
#include "inst/create_install.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "tasks/task.h"
#include "transfer/import_steps.h"
#include "transfer/manifest.h"
#include "transfer/pack_zip.h"
#include "util/files.h"
#include "util/text.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

// The value of `key` as the game server will read it; empty when unreadable or absent.
std::string FullProp(const std::string& dir, std::string_view key) {
  // An unreadable file and an absent key both give "", so callers cannot tell them apart.
  auto props = inst::javaPropsOf(fs::path(dir) / "server.properties");
  if (!props) return "";
  auto it = props->find(key);
  return it == props->end() ? "" : it->second;
}

// A missing or unreadable eula.txt counts as not accepted.
bool EULAFileAccepted(const std::string& dir) {
  auto text = util::ReadFile(fs::path(dir) / "eula.txt");
  return text && eulaAccepted(*text);
}

}  // namespace

Status importRun::fit() {
  task.StartStep(5);
  // 1. The launch file of a full pack.
  if (m.Full) {
    // A "jar:" target from the manifest is kept. Any other target is located again in the unpacked
    // folder.
    if (!launch_target.starts_with("jar:")) {
      auto found = inst::locateLaunchTarget(dir);
      if (!found) return found.error();
      launch_target = *found;
      task.Logf("启动目标: {}", launch_target);
    }
    for (std::string_view prefix : {"jar:", "args:"}) {
      if (!launch_target.starts_with(prefix)) continue;
      // Backslashes become '/' before the check, so a Windows-style path is judged the same way. A
      // path that leaves the folder is refused, and a missing file, or an existence check that
      // errors, is reported as missing.
      const std::string rel = launch_target.substr(prefix.size());
      std::string slash = rel;
      std::replace(slash.begin(), slash.end(), '\\', '/');
      if (!onlyBadNames(slash)) return Errorf("交接包里写的启动文件不在服务器文件夹里：{}", rel);
      std::error_code ec;
      if (!fs::exists(fs::path(dir) / slash, ec)) {
        return Errorf("包里缺少启动文件 {}（导出端服务器文件可能已损坏或不完整）", rel);
      }
    }
  }
  // 2. and 3. What does not travel.
  std::vector<std::string> jvm;
  for (const auto& a : m.Instance.ExtraJVM) {
    // log4j flags are dropped silently, because step 8 sets the mitigation again. Every other flag
    // is reported and not carried over.
    if (!inst::IsLog4jFlag(a)) jvm.push_back(a);
  }
  if (!jvm.empty()) {
    task.Logf("原来的 JVM 参数没有带过来，需要的话到「内存 / 启动」里自己加：{}",
              shortList(jvm, 12));
    if (std::any_of(jvm.begin(), jvm.end(),
                    [](const std::string& a) { return a.starts_with("-javaagent:"); })) {
      task.Log(
          "⚠ 原来的服务器启动时挂了外部程序（-javaagent，外置登录就是这么接的）：对应的 jar "
          "不在交接包里。"
          "还要用的话，向原服主要来这个 jar，确认可信以后放进服务器文件夹，再把这条参数加回去；"
          "不加的话依赖它的功能（比如外置登录）不起作用");
    }
  }
  if (!m.Instance.Policies.Schedules.empty() || m.Instance.Policies.CrashRestart) {
    task.Logf(
        "原来的定时任务（{} 条）和崩溃自动重启的设置没有带过来，需要的话在这台服务器的设置里重新加",
        m.Instance.Policies.Schedules.size());
  }

  // 4. The new settings.
  inst::Settings s;
  s.Name = req.Name;
  s.Core = m.Core.Core;
  s.MC = m.Core.MC;
  s.Build = build.empty() ? m.Core.Build : build;
  s.JavaMajor = major;
  s.JavaPath = java_path;
  // The request's value is used when positive, otherwise the manifest's. Anything below 512
  // becomes 2048. Xms is at most 1024, so 768 gives 768 and 4096 gives 1024.
  s.XmxMB = req.XmxMB > 0 ? req.XmxMB : m.Instance.XmxMB;
  if (s.XmxMB < 512) s.XmxMB = 2048;
  s.XmsMB = std::min<int64_t>(s.XmxMB, 1024);
  s.LaunchTarget = launch_target;
  // Only these two encodings are carried over. Any other value keeps the default.
  if (m.Instance.ConsoleEncoding == "utf-8" || m.Instance.ConsoleEncoding == "gbk") {
    s.ConsoleEncoding = m.Instance.ConsoleEncoding;
  }
  s.CreatedAt = mgr.clock().Now();

  const fs::path props = fs::path(dir) / "server.properties";
  // Proxies skip steps 5 to 8.
  if (!proxy) {
    // 5. The port asked for.
    if (req.Port >= 1 && req.Port <= 65535) {
      const std::string had = FullProp(dir, "server-port");
      const std::string want = std::to_string(req.Port);
      // The port is written only when it differs. The change is logged only when the pack had a
      // value of its own.
      if (had != want) {
        if (Status st = inst::ForceProp(props, "server-port", want); !st) return st;
        if (!had.empty()) task.Logf("端口按你的填写改成了 {}（包里是 {}）", req.Port, had);
      }
    }
    // 6. RCON: its password is the previous owner's.
    if (util::EqualFoldASCII(util::TrimSpace(FullProp(dir, "enable-rcon")), "true")) {
      if (Status st = inst::ForceProp(props, "enable-rcon", "false"); !st) return st;
      task.Log(
          "原来开着 "
          "RCON（远程控制台），密码是原服主设的，已经先关掉。要用的话到「全部配置」里换一个密码再打"
          "开");
    }
    // 7. The EULA.
    if (!EULAFileAccepted(dir)) {
      if (!req.EULA) return Error("需要同意 Minecraft EULA 才能开服");
      if (Status st = inst::writeEULA(dir); !st) return st;
      task.Log("已写入 eula.txt（你在上一步同意了 Minecraft EULA）");
    }
    // 8. Log4j.
    Status applied =
        listed ? mgr.ApplyLog4jMitigation(stop, task, s, dir) : Status(Error("版本不在清单里"));
    if (!applied) {
      s.ExtraJVM.push_back("-Dlog4j2.formatMsgNoLookups=true");
      task.Log(
          "⚠ 判断不了这个版本要不要 log4shell 防护（多半是没联网），先加上 formatMsgNoLookups "
          "这一条。"
          "它对新版本没有影响；1.17 以前的老版本还需要 Mojang 的日志配置文件，这次没能准备，"
          "这样的服先不要开给不认识的人进");
    }
  }
  // 9. Registration.
  auto in = mgr.FinalizeCreate(dir, s);
  if (!in) return in.error();
  task.Log("交接完成 ✔ 存档、配置和模组都带过来了（没带过来的东西见上面几行）");
  return Ok();
}

}  // namespace th::transfer
