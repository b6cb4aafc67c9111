// appOps: the application and host operations.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/cfkey.h"
#include "app/config.h"
#include "app/paths.h"
#include "app/system.h"
#include "autostart/autostart.h"
#include "hostdlg/hostdlg.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/catalog/app_config.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"
#include "platform/desktop.h"
#include "platform/net_interfaces.h"
#include "platform/words.h"
#include "update/update.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::ops::catalog {

namespace {

using namespace std::chrono_literals;

// The update check may wait this long for the releases service.
constexpr auto kCheckLimit = 30s;
// The pause before quitting, so that the reply reaches the page first.
constexpr auto kShutdownDelay = 300ms;
// The pause before quitting once a new version is installed; as with kShutdownDelay, the
// "updating" reply goes out to the page during it.
constexpr auto kUpdateDelay = 500ms;

// The single argument of host.openpath, bound from its "path" key.
struct pathArgs {
  std::string path;
};
void FromArgs(ops::ArgReader& in, pathArgs* out) { in.Get("path", &out->path); }

// Calls `quit` on a thread of its own after `delay`; nothing when it is empty.
Status QuitLater(const std::function<void()>& quit, std::chrono::milliseconds delay) {
  // With no quit callback this returns a default Status and starts no thread.
  if (!quit) return {};
  // `quit` and `delay` are captured by value, so the detached thread keeps its own copies after
  // the caller has returned. A failure to start the thread comes back to the caller, which turns
  // it into a 503.
  return util::StartDetached([quit, delay] {
    std::this_thread::sleep_for(delay);
    quit();
  });
}

// The LAN addresses, or null when there is none or the list cannot be read.
OrderedJson IPsJSON() {
  auto addrs = platform::InterfaceAddresses();
  if (!addrs) return nullptr;
  std::vector<std::string> ips = localIPs(*addrs);
  // An empty list is also sent as null rather than [], so the page cannot tell "no LAN address"
  // from "list unreadable".
  if (ips.empty()) return nullptr;
  return ips;
}

}  // namespace

void cat::appOps() {
  // Every Run lambda holds `self`, which keeps the cat alive while an op runs; shared_from_this
  // requires the cat to be owned by a shared_ptr already.
  auto self = shared_from_this();
  // The Autostart is chosen anew on each call: the injected one when AutoStart is set, else
  // autostart::Default().
  auto startAtLogin = [self]() -> autostart::Autostart {
    return self->AutoStart ? *self->AutoStart : autostart::Default();
  };
  // A fresh Updater is built on each call, from Updates when set, else from default Options.
  auto updater = [self] {
    return update::Updater(self->Updates ? *self->Updates : update::Options{});
  };

  reg->Register(ops::Op{
      .Name = "app.info",
      .Title = "查看程序信息",
      .Desc = "Tarnhold 的版本、本机内存总量和可用量、实际监听端口、实例和备份的存放目录、"
              "全局配置（不含任何密钥）、本机的局域网 IP、局域网访问这次启动是否已生效。",
      .Level = Level::R,
      .Run = [self, startAtLogin](const Context&, const Caller& caller, const Args&) -> Output {
        // The settings are read once, so "config" and "lanSet" come from the same snapshot.
        app::Config cfg = app::GetConfig();
        secret::KeyState cf = app::CFKeyState();
        return OrderedJson{
            {"version", std::string(update::kVersion)},
            {"os", app::OSVersion()},
            {"platform", platform::SystemWords().id},
            {"base", app::DataDir()},
            {"ramMb", app::TotalRAMMB()},
            {"availRamMb", app::AvailRAMMB()},
            {"port", self->Port},
            {"serversRoot", app::ServersRoot()},
            {"backupsRoot", app::BackupsRoot()},
            {"config", publicConfig(cfg, caller)},
            {"local", caller.Local},
            {"lanSet", !cfg.accessPasswordHash.empty()},
            {"lanActive", self->LANActive},
            {"cfKeySet", cf.set},
            {"cfKeyBroken", cf.broken},
            {"autoStart", startAtLogin().Enabled()},
            {"ips", IPsJSON()},
            // Whether the folder picker can show a window on this computer; without a
            // desktop the page asks for folders as typed paths.
            {"display", self->Picker ? self->Picker->CanShow() : platform::HasDisplay()},
        };
      },
  });

  reg->Register(ops::Op{
      .Name = "app.config.set",
      .Title = "修改全局设置",
      .Desc = "只更新传了的键。存放目录、备份目录只能在本机改。",
      .Params = configPatchSchema(),
      .Level = Level::H,
      .Run = [startAtLogin](const Context&, const Caller& caller, const Args& args) -> Output {
        // Argument errors from bind are returned unchanged; setConfig then does every check and
        // step, and its error is returned as is.
        auto patch = bind<configPatch>(args);
        if (!patch) return patch.error();
        auto view = setConfig(caller, *patch, startAtLogin());
        if (!view) return view.error();
        return *view;
      },
  });

  reg->Register(ops::Op{
      .Name = "app.shutdown",
      .Title = "退出 Tarnhold",
      .Desc = "优雅停止所有运行中的服务器（保存世界）后退出程序。",
      .Level = Level::H,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        // The reply "ok" goes out before the quit, which runs on its own thread after
        // kShutdownDelay; only a thread that cannot start gives a 503.
        if (Status s = QuitLater(self->Shutdown, kShutdownDelay); !s) {
          return ops::Wrapf(503, s.error(), "没能退出：{}", s.error().message());
        }
        return OrderedJson("ok");
      },
  });

  reg->Register(ops::Op{
      .Name = "app.update.check",
      .Title = "检查更新",
      .Desc = "到设置里的 GitHub 仓库查最新版本（要联网）。",
      .Level = Level::R,
      .Run = [updater](const Context& ctx, const Caller&, const Args&) -> Output {
        // The deadline ends the check on whichever comes first, the op's stop or kCheckLimit. A
        // deadline that cannot start gives a 503, and a failed check gives a 502.
        util::Deadline limit(ctx.stop, kCheckLimit);
        if (!limit.started()) return ops::Wrap(503, limit.started().error());
        auto got = updater().Check(limit.token(), app::GetConfig().updateRepo);
        if (!got) return ops::Wrap(502, got.error());
        return OrderedJson{{"current", std::string(update::kVersion)},
                           {"latest", update::ReleaseJSON(got->release)},
                           {"hasUpdate", got->newer}};
      },
  });

  reg->Register(ops::Op{
      .Name = "app.update.apply",
      .Title = "更新并重启 Tarnhold",
      .Desc = "下载新版本、校验后替换程序并重启。所有服务器都停止后才能更新。",
      .Level = Level::H,
      .Run = [self, updater](const Context&, const Caller&, const Args&) -> Output {
        // With no manager there is nothing to check. Any instance whose status is not exactly
        // "stopped" blocks the update, including one that is only starting.
        if (self->Mgr != nullptr) {
          for (const auto& in : self->Mgr->List()) {
            if (in->Status() != "stopped") {
              return th::Errorf("服务器「{}」仍在运行，请先停止所有服务器再更新", in->Name);
            }
          }
        }
        // The download runs to its end even when the page goes away meanwhile.
        update::Updater u = updater();
        // The repository is checked again here from the current settings, so Apply gets the
        // release found now and not one from an earlier app.update.check.
        auto got = u.Check({}, app::GetConfig().updateRepo);
        if (!got) return ops::Wrap(502, got.error());
        if (!got->newer) return Error("已是最新版本");
        if (Status s = u.Apply({}, got->release); !s) return ops::Wrap(502, s.error());
        // By this point the new program is already in place, so a quit that cannot start only
        // tells the person to restart by hand.
        if (Status s = QuitLater(self->Shutdown, kUpdateDelay); !s) {
          return ops::Wrapf(503, s.error(),
                            "新版本已装好，但程序没能自己退出：{}。请手动退出再打开",
                            s.error().message());
        }
        return OrderedJson("updating");
      },
  });

  reg->Register(ops::Op{
      .Name = "host.pickdir",
      .Title = "选择文件夹",
      .Desc = "在主机桌面上弹出系统的文件夹选择框，返回所选目录（取消为空）。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = "文件夹选择仅支持在本机操作（远程管理时请手动填写路径）",
      .NoLog = true,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        const std::string title = "选择文件夹";
        hostdlg::LogFunc log = [](std::string_view line) { util::LogLine(line); };
        // The injected Picker is used when one is set, else hostdlg::PickFolder; both send their
        // log lines to the program log.
        auto got =
            self->Picker ? self->Picker->PickFolder(title, log) : hostdlg::PickFolder(title, log);
        if (!got) {
          // A busy error maps to 409; every other failure maps to 500.
          return ops::Wrap(got.error().Is(hostdlg::ErrBusy) ? 409 : 500, got.error());
        }
        return OrderedJson{{"path", *got}};
      },
  });

  reg->Register(ops::Op{
      .Name = "host.openpath",
      .Title = fmt::format("在{}中打开文件夹", platform::SystemWords().file_manager),
      .Params = Object({{"path", String("要打开的目录")}}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = "打开文件夹仅支持在本机操作",
      .NoLog = true,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<pathArgs>(args);
        if (!a) return a.error();
        namespace fs = std::filesystem;
        // The error_code overload of is_directory reports an unreadable or missing path as false
        // rather than throwing, so both cases give "folder not found".
        std::string dir = util::CleanPath(util::TrimSpace(a->path));
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return Error("文件夹不存在");
        // Absolute, so that the opener never reads the folder as one of its options.
        fs::path abs = fs::absolute(dir, ec);
        if (ec) return Error("文件夹不存在");
        const std::string folder = util::CleanPath(abs.string());
        // With no Opener set, xdg-open is used. The third argument uses the same display test as
        // app.info's "display".
        if (Status s = platform::ShowFolder(
                folder, self->Opener.empty() ? "xdg-open" : self->Opener,
                self->Picker ? self->Picker->CanShow() : platform::HasDisplay());
            !s) {
          return s.error();
        }
        return OrderedJson("ok");
      },
  });
}

}  // namespace th::ops::catalog
