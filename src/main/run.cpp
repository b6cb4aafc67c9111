#include "main/run.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/config.h"
#include "app/paths.h"
#include "app/run_lock.h"
#include "main/bridge_mode.h"
#include "main/flags.h"
#include "main/listener.h"
#include "main/quit.h"
#include "main/seams.h"
#include "main/second_start.h"
#include "main/services.h"
#include "main/window.h"
#include "mcp/service.h"
#include "platform/desktop.h"
#include "platform/free_memory.h"
#include "platform/signals.h"
#include "platform/update_script.h"
#include "platform/words.h"
#include "util/crypto.h"
#include "util/log.h"

namespace th::main {

namespace {

std::atomic<int> g_actual_port{0};
std::atomic<bool> g_lan_active{false};

std::mutex g_quit_mu;
std::function<void()> g_quit_hook;     // empty until step 22
std::function<int()> g_running_count;  // empty until step 23

bool IsToken(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The token of the run this one replaces after an update, taken out of the environment
// before anything could pass it on to a child; a new one when there is none (or what
// is there is not a token).
std::string TakeOverToken() {
  const std::string name(platform::kRestartTokenVar);
  char* handed = std::getenv(name.c_str());
  if (handed == nullptr) return util::RandomHex(16);
  std::string token = handed;
  // Removing the variable keeps it from children, but the environment the process was
  // started with (what /proc shows of it) keeps the text: blank it there too.
  ::explicit_bzero(handed, token.size());
  ::unsetenv(name.c_str());
  return IsToken(token) ? token : util::RandomHex(16);
}

}  // namespace

const std::string& APIToken() {
  static const std::string token = TakeOverToken();
  return token;
}

const std::string& BootID() {
  static const std::string id = util::RandomHex(8);
  return id;
}

std::string StartURL(int port, const std::string& token) {
  return fmt::format("http://127.0.0.1:{}/?token={}", port, token);
}

void RequestQuit() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_quit_mu);
    hook = g_quit_hook;
  }
  if (hook) hook();
}

int RunningCountHook() {
  std::function<int()> hook;
  {
    std::lock_guard lock(g_quit_mu);
    hook = g_running_count;
  }
  return hook ? hook() : 0;
}

void SetRunningCountHook(std::function<int()> hook) {
  std::lock_guard lock(g_quit_mu);
  g_running_count = std::move(hook);
}

int ActualPort() { return g_actual_port.load(); }
bool LANActive() { return g_lan_active.load(); }

void Fatal(const std::string& message) {
  util::LogLine(message);
  platform::ShowStartupError(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

int Run(const std::vector<std::string>& args) { return Run(args, Seams{}); }

int Run(const std::vector<std::string>& args, const Seams& seams) {
  // First, while this is the only thread: the token may come from the environment.
  (void)APIToken();
  (void)BootID();

  // 1. The command line.
  ParsedFlags parsed = ParseFlags(args);
  if (!parsed.run) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  const Flags& flags = parsed.flags;

  // 2. The stdio bridge runs instead of everything below.
  if (flags.mcp) return runMCPBridge();

  // 21. The quit queue, with console interrupts delivered into it, before anything that
  //     an interrupt could cut short: one that comes while the program starts ends it in
  //     order once it is up. SIGINT is caught even when it was inherited as ignored
  //     (a script's background job): the user who sends it means the program to stop.
  auto quit = std::make_shared<QuitQueue>();
  if (Status s = platform::DeliverInterrupts([quit] { quit->TryPut(); }); !s) {
    util::Logf("无法接收 Ctrl+C: {}", s.error().message());
  }

  // 3. DPI awareness is a per-monitor setting of the desktop toolkit on this platform;
  //    nothing to do before the data root.
  platform::IgnoreBrokenPipe();
  platform::KeepFreeMemoryForReuse();

  // 4. Data root, folders, settings, legacy CurseForge key. One program per data
  //    folder: its lock comes first, so that a second start touches nothing of the
  //    running program's (no folder made, no settings written, no temporary swept).
  auto root = app::FindDataRoot();
  if (!root) Fatal("初始化数据文件夹失败: " + root.error().message());
  auto held = app::HoldRunLock(*root);
  if (!held) Fatal("初始化数据文件夹失败: " + held.error().message());
  if (!*held) return RefuseSecondStart(*root, flags);
  if (Status s = app::InitAt(*root); !s) Fatal("初始化数据文件夹失败: " + s.error().message());

  // 5.–12. The job object, the earlier start-at-login entry, the instance manager, the
  //        webhook and the background Java scan. (The tunnel manager and the AI service
  //        join here when those subsystems exist.) The services are never destroyed:
  //        the HTTP server's threads refer to them until the process ends.
  Services& services = *new Services;
  services.seams = seams;
  StartCoreServices(services);

  // 13. The listener.
  app::Config cfg = app::GetConfig();
  std::string host = ListenHost(cfg.listenLan, cfg.accessPasswordHash);
  if (host == kAllInterfacesHost) {
    util::Logf("局域网访问已启用（密码保护），手机/其他设备可通过本机 IP 访问");
  }
  auto listener = Listener::Open(host, flags.port);
  if (!listener) Fatal("无法监听本地端口: " + listener.error().message());
  g_actual_port = (*listener)->port();
  g_lan_active = (*listener)->lan_active();

  // 14. The start URL.
  std::string url = StartURL(ActualPort(), APIToken());

  // 22. The quit hook comes before the HTTP API: an `app.shutdown` that arrives as soon
  //     as the API serves must not be lost.
  {
    std::lock_guard lock(g_quit_mu);
    g_quit_hook = [quit] { quit->TryPut(); };
  }

  // 15.–17. The catalog with the operation registry and the HTTP API on its own thread.
  //         (The assistant and the MCP server join here when they exist.)
  StartOperationLayer(
      services, (*listener)->front(), ActualPort(), APIToken(), [] { RequestQuit(); },
      RestartArgs(flags, ActualPort()));
  // 19. The start line: standard error only, since the URL carries the token.
  util::Logf("Tarnhold 已启动: {}", url);
  // The record through which a second start on this folder finds this one's address,
  // once this one answers the second start's request to show its page.
  if (Status s = platform::DeliverShowRequests([url] { ShowPageOnRequest(url); }); !s) {
    util::Logf("无法接收再次启动的请求: {}", s.error().message());
  } else if (Status w = app::WriteRunRecord(*root, ActualPort(), platform::HasDisplay()); !w) {
    util::Logf("没能记下本次运行的地址（再次启动时就说不出它在哪）：{}", w.error().message());
  }
  // The MCP server's runtime file, through which the stdio bridge finds this process,
  // once its token is read: the cipher library that opens it starts after the line.
  services.mcp->Start(ActualPort(), flags.port);
  // 11. The background Java scan, and 20. the update check at start, when the settings
  //     ask for it: both after the start line, which they never delay.
  StartJavaScan();
  CheckUpdateInBackground();

  // 23. The running-count hook (read by the window's close logic).
  SetRunningCountHook([&services] { return RunningCount(services); });

  // 24. Wait for the end of the run.
  if (flags.nogui) {
    quit->Take();
  } else if (!OpenWindow(url, ActualPort(), quit, flags.minimized)) {
    util::Logf("{}不可用，使用默认浏览器打开界面", platform::SystemWords().window_component);
    (void)platform::OpenURL(url);
    quit->Take();
  }

  // 25. The shutdown of the services.
  StopServices(services);
  app::RemoveRunRecord(*root);

  // 26. The HTTP server stops whatever streams are open (they are told to end, every
  //     connection is closed, then the listener), waiting a bounded time for request
  //     threads; every other thread ends with the process.
  (*listener)->Stop();
  return 0;
}

}  // namespace th::main
