#include "main/services.h"

#include <chrono>

#include "ai/service.h"
#include "app/config.h"
#include "app/endpoints.h"
#include "app/paths.h"
#include "assistant/redact.h"
#include "assistant/wiring.h"
#include "autostart/autostart.h"
#include "companion/service.h"
#include "events/bus.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "java/scan.h"
#include "main/run.h"
#include "mcp/service.h"
#include "mcp/web.h"
#include "mcsrc/sources.h"
#include "musicshare/broadcast.h"
#include "ops/catalog/catalog.h"
#include "ops/registry.h"
#include "procutil/procutil.h"
#include "transfer/leftovers.h"
#include "tunnel/manager.h"
#include "update/update.h"
#include "util/deadline.h"
#include "util/log.h"
#include "util/thread_start.h"
#include "web/assistant.h"
#include "web/server.h"
#include "web/static.h"
#include "web/ui_files.h"
#include "webhook/webhook.h"

namespace th::main {

Services::Services() = default;
Services::~Services() = default;

void StartCoreServices(Services& s) {
  // 5. Children started from here on are tied to the application. Starting the job's
  //    guardian program waits until the program is loaded: it does so beside the
  //    loading of the servers below and is done before anything can start a child.
  //    Without a thread for it, it is done here before the rest.
  Result<std::jthread> job = util::StartJThread([] { procutil::InitJob(); });
  if (!job) procutil::InitJob();
  // 6. The earlier product's start-at-login entry.
  if (Status st = autostart::RemoveLegacy(); !st) {
    util::Logf("删除旧版（Varnstead）开机自启项失败: {}", st.error().message());
  }
  // 7. The instance manager loads every server folder; the log4j flags ask the cached
  //    version order of the server-core sources.
  const app::Endpoints& endpoints = s.seams.endpoints;
  mcsrc::Sources::Options source_options;
  source_options.endpoints = endpoints;
  s.sources = std::make_unique<mcsrc::Sources>(std::move(source_options));
  inst::ManagerOptions options;
  options.profile_base = endpoints.profile_service;
  mcsrc::Sources* sources = s.sources.get();
  options.create.sources = sources;  // new servers' cores, installers and log4j file
  options.version_order = [sources](const std::string& a,
                                    const std::string& b) -> std::optional<bool> {
    auto answer = sources->NewerOrEqualCached(a, b);
    if (!answer.known) return std::nullopt;
    return answer.result;
  };
  // What a killed export or import left goes first: an import's unfinished server
  // folder must not be loaded, and its name must be free again.
  transfer::sweepTransferLeftovers();
  s.instances = inst::NewManager(std::move(options));
  // 10. The webhook follows the event bus.
  webhook::Init();
  // 12. The AI service; it may start a background refresh of the price list.
  s.ai = ops::catalog::NewAI();
  s.ai->Start();
  if (job) job->join();
}

namespace {

// The embedded interface at "/", its fonts at "/fonts/", the background pictures.
void SetInterfaceRoutes(web::Options& options) {
  static const util::EmbeddedTree tree(web::UIFiles());
  options.ui = web::PageCaching(tree, web::FileServer(tree));
  options.fonts = web::Revalidate(tree, web::FileServer(tree));
  options.bgImage = web::BGImages(app::DataDir() + "/bg");
}

// The tunnels' consoles as the HTTP API streams them.
class TunnelConsoles : public web::TunnelConsoles {
 public:
  explicit TunnelConsoles(std::shared_ptr<tunnel::Manager> m) : m_(std::move(m)) {}
  std::shared_ptr<procutil::Console> Console(std::string_view id) override {
    return m_->KnownConsole(std::string(id));
  }

 private:
  std::shared_ptr<tunnel::Manager> m_;
};

// The tunnel manager on the data root, following the servers' starts and stops.
void StartTunnels(Services& s, int actual_port) {
  tunnel::Options options;
  options.data_root = app::DataDir();
  options.own_port = actual_port;
  s.tunnels = tunnel::NewManager(std::move(options));
  inst::Manager* instances = s.instances.get();
  events::Subscribe(s.tunnels->FollowInstances([instances](const std::string& name) {
    if (instances == nullptr) return std::string("stopped");
    auto in = instances->Get(name);
    return in ? (*in)->Status() : std::string("stopped");
  }));
  // The opened tunnel credentials are masked wherever the redactors mask secrets; this
  // runs before the assistant and the MCP server make theirs.
  std::weak_ptr<tunnel::Manager> tunnels = s.tunnels;
  assistant::SetExtraSecrets([tunnels] {
    auto m = tunnels.lock();
    return m ? m->Secrets() : std::vector<std::string>();
  });
}

}  // namespace

void StartOperationLayer(Services& s, web::Front& front, int actual_port, const std::string& token,
                         std::function<void()> quit, std::vector<std::string> restart_args) {
  // 14. The tunnel manager.
  StartTunnels(s, actual_port);
  // 15. The catalog builds the registry and registers every operation group that exists.
  ops::catalog::Env env;
  env.Mgr = s.instances.get();
  env.Sources = s.sources.get();
  env.AI = s.ai;
  env.Tun = s.tunnels;
  env.Port = actual_port;
  env.Shutdown = std::move(quit);
  env.Token = token;
  env.LANActive = LANActive();
  auto updates = std::make_shared<update::Options>();
  updates->restart = {.args = std::move(restart_args), .token = token};
  env.Updates = std::move(updates);
  const app::Endpoints& endpoints = s.seams.endpoints;
  env.ModrinthAPI = endpoints.modrinth_api;
  env.ModrinthCDN = endpoints.modrinth_cdn;
  env.ModrinthWeb = endpoints.modrinth_web;
  env.ModrinthFiles = s.seams.modrinthFiles;
  env.CompanionDeps = s.seams.companion;
  s.registry = ops::catalog::New(std::move(env));
  // 16. The assistant, then the MCP server, on the same registry and token.
  if (s.ai) s.assistant = assistant::NewAssistant(*s.registry, s.ai, token);
  // The MCP server's operations come after the catalog's.
  s.mcp = ops::catalog::NewMCP(s.registry.get(), token);
  // 17. The HTTP API over the registry.
  web::Options options;
  options.token = token;
  options.tunnels = std::make_shared<TunnelConsoles>(s.tunnels);
  SetInterfaceRoutes(options);
  std::shared_ptr<web::AssistantAPI> assistantAPI;
  if (s.assistant) assistantAPI = assistant::WebAPI(s.assistant);
  options.assistant = assistantAPI;
  options.groups.assistant = web::AssistantRoutes(assistantAPI);
  // The MCP endpoint and its waiting list, served only with an MCP service.
  if (s.mcp) mcp::Mount(options, s.mcp);
  s.http = web::New(*s.instances, *s.registry, std::move(options));
  if (Status served = s.http->Install(front); !served) {
    Fatal("无法启动网页界面: " + served.error().message());
  }
}

void StartJavaScan() {
  Status started = util::StartDetached([] { (void)java::SharedScanner().Scan(); });
  if (!started) util::Logf("没有在后台查找已装的 Java：{}", started.error().message());
}

void CheckUpdateInBackground() {
  app::Config cfg = app::GetConfig();
  if (!cfg.checkUpdateOnStart || cfg.updateRepo.empty()) return;
  Status started = util::StartDetached([repo = cfg.updateRepo] {
    // The check gets 30 s in all.
    util::Deadline limit({}, std::chrono::seconds(30));
    if (const Status& s = limit.started(); !s) {
      util::Logf("这次没有检查更新：{}", s.error().message());
      return;
    }
    update::Updater updater;
    auto result = updater.Check(limit.token(), repo);
    if (result && result->newer) {
      util::Logf("发现新版本 {}（当前 v{}），可在设置中一键更新", result->release.Tag,
                 update::kVersion);
    }
  });
  if (!started) util::Logf("这次没有检查更新：{}", started.error().message());
}

int RunningCount(const Services& s) {
  if (!s.instances) return 0;
  int count = 0;
  for (const auto& instance : s.instances->List()) {
    if (instance->Status() != "stopped") ++count;
  }
  return count;
}

void StopServices(Services& s, std::chrono::milliseconds limit) {
  util::Logf("正在停止所有运行中的服务器与隧道...");
  // A running music broadcast ends first (and is logged), then the companion links, so
  // that no link reconnects to a server being stopped.
  musicshare::ShutdownAll("Tarnhold 已退出");
  companion::ShutdownAll("Tarnhold 已退出");
  if (s.tunnels) s.tunnels->StopAll();
  if (s.instances) s.instances->ShutdownAll(limit);
  if (s.mcp) s.mcp->Stop();
}

}  // namespace th::main
