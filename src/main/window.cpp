#include "main/window.h"

#include <filesystem>
#include <mutex>

#include "app/config.h"
#include "hostdlg/hostdlg.h"
#include "main/quit.h"
#include "main/run.h"
#include "platform/system_info.h"
#include "platform/window_host.h"
#include "util/embed.h"
#include "util/files.h"
#include "util/log.h"
#include "web/ui_files.h"

namespace th::main {

namespace {

// The logo images of the interface, at the sizes a window and a task bar use.
std::vector<std::string_view> LogoImages() {
  static const util::EmbeddedTree tree(web::UIFiles());
  std::vector<std::string_view> out;
  for (const char* name : {"img/logo-16.png", "img/logo-24.png", "img/logo-32.png", "img/logo-48.png",
                           "img/logo-96.png", "img/logo-144.png"}) {
    if (const util::EmbeddedFile* f = tree.Find(name)) out.push_back(f->data);
  }
  return out;
}

// The tray's icon as a file (tray hosts read icons from files): "tarnhold-tray.png" in
// the temporary folder, written once per process; "" when that failed.
std::string TrayIconFile() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    static const util::EmbeddedTree tree(web::UIFiles());
    const util::EmbeddedFile* f = tree.Find("img/logo-48.png");
    if (f == nullptr) return;
    std::filesystem::path target = std::filesystem::path(platform::TempDir()) / "tarnhold-tray.png";
    if (Status s = util::WriteFileAtomic(target, f->data, 0644); !s) {
      util::Logf("写入托盘图标失败: {}", s.error().message());
      return;
    }
    path = target.string();
  });
  return path;
}

}  // namespace

std::unique_ptr<platform::WindowHost> MakeWindowHost() { return platform::LoadWindowHost(); }

bool OpenWindow(const std::string& url, int port, const std::shared_ptr<QuitQueue>& quit,
                bool minimized) {
  std::unique_ptr<platform::WindowHost> host = MakeWindowHost();
  platform::WindowStart start;
  start.url = url;
  start.port = port;
  start.minimized = minimized;
  start.boot_id = BootID();
  start.chrome_color = app::GetConfig().chromeColor;
  start.icons_png = LogoImages();
  start.tray_icon_file = TrayIconFile;
  // The quit watcher keeps the queue alive while it waits, also after the window is gone.
  start.wait_quit = [quit] { quit->Take(); };
  start.minimize_to_tray = [] { return app::GetConfig().minimizeToTray; };
  start.running_count = [] { return RunningCountHook(); };
  start.publish_window = [](uint64_t id) { hostdlg::SetOwner(id); };
  return host->Run(start);
}

}  // namespace th::main
