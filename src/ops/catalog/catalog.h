// The catalog: the composition root of the operation layer.
//
// Start-up hands `New` an `Env` with the services it owns; `New` makes the operation
// registry on the operation log ("logs/ops" of the data root, 12 months, 20 MiB,
// proposals living 5 minutes), wires the catalog's hooks into the instance manager,
// registers every operation group in its fixed order (which is the order operations
// are listed to every caller) and returns the registry. The registry owns every
// operation and, through them, the catalog receiver `cat`; it lives as long as the
// process. Services named in the Env must outlive the registry.
//
// `New` runs once, on the start-up thread, before requests are served; afterwards the
// registry is thread-safe (ops/registry.h) and nothing here changes.
//
// Feature services of later subsystems (tunnels, AI, music sharing, in-game chat AI,
// companion, mod cart) join the Env as they are built; until then their operation
// groups and hooks are left out (see catalog.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace th::inst {
class Manager;
}
namespace th::java {
class Downloader;
class Scanner;
}  // namespace th::java
namespace th::mcsrc {
class Sources;
}
namespace th::ops {
class Registry;
}
namespace th::modpack {
class Importer;
}
namespace th::update {
struct Options;
}
namespace th::hostdlg {
class Picker;
}
namespace th::autostart {
class Autostart;
}
namespace th::ai {
class Service;
}
namespace th::mcp {
class Service;
}
namespace th::tunnel {
class Manager;
}
namespace th::chatai {
class Companions;
class Service;
}  // namespace th::chatai
namespace th::companion {
class Service;
struct Deps;
}  // namespace th::companion
namespace th::dl {
class Client;
}
namespace th::modcart {
class Service;
}
namespace th::musicshare {
class Service;
}

namespace th::ops::catalog {

// What start-up passes to New, fields in their fixed order.
struct Env {
  // Owner of all server instances; may be empty. Not owned: start-up keeps it alive
  // longer than the registry.
  inst::Manager* Mgr = nullptr;
  // Server-core sources (versions, builds), owned by start-up; empty: a process-wide
  // one on the real hosts.
  mcsrc::Sources* Sources = nullptr;
  // Installed-Java scanner and portable-Java downloader, not owned; empty: the
  // process-wide shared ones (java::SharedScanner, java::SharedDownloader).
  java::Scanner* JavaScanner = nullptr;
  java::Downloader* JavaDownloader = nullptr;
  // The modpack importer on Mgr (its table of tasks with pending files); empty: New
  // makes one with the real download hosts when there is a Mgr.
  std::shared_ptr<modpack::Importer> Imports;
  // The tunnel manager, shared with start-up; empty: no tunnel operations.
  std::shared_ptr<tunnel::Manager> Tun;
  // The AI service, shared with start-up; empty: New makes one with NewAI.
  std::shared_ptr<ai::Service> AI;

  // The TCP port the HTTP listener actually got.
  int Port = 0;
  // Asks the process to quit; may be empty. Must not block.
  std::function<void()> Shutdown;
  // The music-sharing service; empty: New makes one with NewMusic when there are both
  // a Mgr and a Tun.
  std::shared_ptr<musicshare::Service> Music;
  // The in-game chat AI service; empty: New makes one with NewGameChat when there is a
  // Mgr.
  std::shared_ptr<chatai::Service> GameChat;

  // The HTTP API token of this run.
  std::string Token;
  // The companion service; empty: New makes one with NewCompanion when there is a Mgr.
  std::shared_ptr<companion::Service> Companion;
  // The mod-cart service; empty: New makes one on "data/modcart" of the data root that
  // asks ModrinthAPI and downloads from ModrinthCDN.
  std::shared_ptr<modcart::Service> ModCart;

  // Whether this run's listener serves all interfaces (LAN access in force).
  bool LANActive = false;
  // What the application and host operations reach outside the process; tests put
  // fakes here. Null or empty: the real ones (the releases API with the shared client,
  // the process-wide folder picker, "xdg-open", the user's start-at-login folder).
  std::shared_ptr<const update::Options> Updates;
  std::shared_ptr<hostdlg::Picker> Picker;
  std::string Opener;
  std::shared_ptr<const autostart::Autostart> AutoStart;
  // The Modrinth API base, file CDN and web site of the resource operations and the mod
  // cart (app::Endpoints); empty: the public ones.
  std::string ModrinthAPI;
  std::string ModrinthCDN;
  std::string ModrinthWeb;
  // The client of Modrinth file downloads (mod cart, Simple Voice Chat, the companion's
  // dependencies); null: each service's client that dials public addresses only.
  std::shared_ptr<dl::Client> ModrinthFiles;
  // Changes the companion service's dependencies before New makes it (tests); may be
  // empty.
  std::function<void(companion::Deps&)> CompanionDeps;
};

// Builds the registry with every operation group that exists and installs the hooks.
// Never fails; a malformed operation definition stops the program.
// REQUIRES: the data root is initialised (app::Init or app::InitAt).
std::unique_ptr<ops::Registry> New(Env env);

// The AI service of the application: "data/ai" under the data root, the secret store
// as its key store, the GitHub download proxies in front of the price list, the real
// provider addresses and the wall clock. Never fails.
// REQUIRES: the data root is initialised.
std::shared_ptr<ai::Service> NewAI();

// The MCP server of the application ("data/mcp" under the data root, the secret store
// for its token, a redactor of its own that also masks the API `token`) with its four
// mcp.* operations registered after every other.
// REQUIRES: the data root is initialised; the registry outlives the service.
std::shared_ptr<mcp::Service> NewMCP(ops::Registry* reg, const std::string& token);
// The in-game chat AI of the application on the instance manager: the operation log
// `reg`, the AI service, a redactor of its own that also masks the API `token`, and the
// companions (may be empty). Installs its line hook in `mgr`, which holds it weakly: the
// caller owns the service. REQUIRES: the data root is initialised.
std::shared_ptr<chatai::Service> NewGameChat(inst::Manager& mgr, ops::Registry* reg,
                                             std::shared_ptr<ai::Service> ai,
                                             const std::string& token,
                                             std::shared_ptr<chatai::Companions> comps);

// Registers mcp.get, mcp.set, mcp.token.reset and mcp.config over `svc`.
void mcpOps(ops::Registry* reg, const std::shared_ptr<mcp::Service>& svc);

}  // namespace th::ops::catalog
