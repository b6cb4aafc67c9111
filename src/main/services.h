// The long-lived services of one run and the steps that make, wire and stop them.
//
// Start-up owns the instance manager and the server-core sources; the catalog owns the
// registry; the HTTP server refers to both. Everything is made once on the start-up
// thread and lives until the process ends (the HTTP server's threads end with it), so
// Services is never destroyed while requests may still be served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/seams.h"

namespace th::inst {
class Manager;
}
namespace th::ai {
class Service;
}
namespace th::assistant {
class Service;
}
namespace th::mcp {
class Service;
}
namespace th::mcsrc {
class Sources;
}
namespace th::ops {
class Registry;
}
namespace th::tunnel {
class Manager;
}
namespace th::web {
class Front;
class Server;
}  // namespace th::web

namespace th::main {

struct Services {
  Services();
  ~Services();
  Seams seams;  // the outside services every other member is made on
  std::unique_ptr<mcsrc::Sources> sources;
  std::unique_ptr<inst::Manager> instances;
  std::shared_ptr<ai::Service> ai;           // shared with the catalog's AI operations
  std::shared_ptr<tunnel::Manager> tunnels;  // shared with the catalog and the HTTP API
  std::unique_ptr<ops::Registry> registry;
  std::shared_ptr<assistant::Service> assistant;  // made on the registry, served by http
  std::unique_ptr<web::Server> http;
  std::shared_ptr<mcp::Service> mcp;
};

// Steps before the listener: the job object for child processes, the removal of the
// earlier product's start-at-login entry, the instance manager, the webhook and the AI
// service.
void StartCoreServices(Services& s);

// Steps after the listener: the tunnel manager (which must know the port it may not
// publish) following the servers, the catalog with the operation registry, and the
// HTTP API serving on `front`. `quit` asks the process to end; an update starts the new
// program with `restart_args` and `token`.
void StartOperationLayer(Services& s, web::Front& front, int actual_port, const std::string& token,
                         std::function<void()> quit, std::vector<std::string> restart_args);

// The scan for installed Java runtimes, on a thread of its own; it leaves its findings in
// its cache and nobody waits for it. It starts once the start line is out: its probes
// run `java -version` for every runtime found, and each fork of this process copies its
// page tables and makes the start-up thread's next writes fault.
void StartJavaScan();

// The update check at start, on a thread of its own, when the settings ask for it.
void CheckUpdateInBackground();

// The number of servers whose state is anything but "stopped".
int RunningCount(const Services& s);

// The shutdown steps: every companion link ends, every tunnel is stopped, then every
// running server is asked to stop, waiting at most `limit` (servers still running then are ended
// with the process by the job object).
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(30);
void StopServices(Services& s, std::chrono::milliseconds limit = kStopLimit);

}  // namespace th::main
