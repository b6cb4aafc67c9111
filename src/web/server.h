// Server: the one HTTP server of the process, as route table, guard and handlers.
//
// New builds it once at start-up from the long-lived services (the instance manager,
// the operation registry, the tunnel consoles when tunnels exist) and registers every
// route; Install mounts it on the Front, which bounds every connection and runs each
// request on a thread of its own. The Front lets only an origin-form target through
// (web/target.h); the router finds the request's route, and the guard (secure) judges
// the Host, the peer and, for every route that needs it, the login before the route's
// handler runs; almost every /api/ route runs one operation
// through do(), which classifies the caller, asks the registry's access check before
// any body is read, builds the arguments, runs the operation and writes the reply
// envelope.
//
// The Server refers to services that outlive it and holds no other state than the
// session state of the LAN login and the client watch (one thread that tells running
// operations when their client left); its route table is never changed after New returns
// (route groups register during New), so handlers on any number of threads share it
// without locking.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/level.h"
#include "util/result.h"
#include "web/auth.h"
#include "web/client_watch.h"
#include "web/router.h"
#include "web/stream.h"
#include "web/upload.h"

namespace th::inst {
class Manager;
}
namespace th::ops {
class Registry;
}
namespace th::procutil {
class Console;
}

namespace th::web {

class Exchange;
class Front;
class Server;
struct Request;
struct Response;

// The tunnels' console buffers, as the tunnel manager offers them.
class TunnelConsoles {
 public:
  virtual ~TunnelConsoles() = default;
  // The console of the tunnel with that id, or nullptr when no tunnel has that id.
  virtual std::shared_ptr<procutil::Console> Console(std::string_view id) = 0;
};

// A live feed a stream subscribes to. `next` waits at most the given time and returns
// the next event's JSON text ("" for a bare change signal), or nothing when none came;
// `closed` tells whether the source ended the feed; `cancel` ends the subscription and
// may be called more than once.
struct EventFeed {
  std::function<std::optional<std::string>(std::chrono::milliseconds)> next;
  std::function<bool()> closed;
  std::function<void()> cancel;
};

// The assistant's session events, as the assistant service offers them.
class AssistantEvents {
 public:
  virtual ~AssistantEvents() = default;
  // The session's whole view and its event feed for this caller, or the assistant's
  // coded refusal (403, 404).
  virtual Result<std::pair<OrderedJson, EventFeed>> Subscribe(const ops::Caller& caller,
                                                              std::string_view id) = 0;
};

// The MCP server's list of proposals waiting for a person and its change signal.
class MCPPending {
 public:
  virtual ~MCPPending() = default;
  // The waiting proposals, oldest first (an array, empty when none).
  virtual OrderedJson Pending() = 0;
  // A feed of change signals (several changes may arrive as one).
  virtual EventFeed Subscribe() = 0;
};

// An argument builder: runs after the access check and returns the operation's
// arguments as JSON text, or a (coded) error.
using Builder = std::function<Result<std::string>()>;

// Route groups that services of later packages register, at their place in the table.
// Each is called once during New with the server, and adds its routes through Handle.
struct RouteGroups {
  std::function<void(Server&)> assistant;
};

struct Options {
  // The API token of this run (32 lower-case hexadecimal digits).
  std::string token;
  // The keep-alive comment interval of event streams.
  std::chrono::milliseconds keep_alive{15000};
  // How long a wrong login password is held before the answer.
  std::chrono::milliseconds login_delay{700};
  // How long a login body (at most 4 KiB) may take to arrive in whole.
  std::chrono::milliseconds login_body_time{5000};
  // How often an idle event stream looks whether its client is still there.
  std::chrono::milliseconds stream_poll{200};
  // The tunnel consoles (none: every tunnel console is 404).
  std::shared_ptr<TunnelConsoles> tunnels;
  // The assistant's session events and the MCP pending list (none: those streams
  // answer 404 "会话不存在，可能已经被删掉了" / are not registered).
  std::shared_ptr<AssistantEvents> assistant;
  std::shared_ptr<MCPPending> mcp;
  // The embedded interface ("GET /"), its fonts ("GET /fonts/") and the background
  // images ("GET /bg/{name}"); none: the plain 404 "404 page not found".
  Handler ui, fonts, bgImage;
  // Whether the MCP service is present: only then the MCP routes exist.
  bool withMCP = false;
  // The MCP service's own HTTP handler ("/mcp"; none: 404).
  Handler mcpEndpoint;
  // Whether an Authorization value carries the MCP token of the switched-on endpoint
  // (none: no request shows it). A request to "/mcp" from this computer that shows it
  // counts as one with a credential: the front keeps it past its cap, and its body and
  // reply never give way there.
  std::function<bool(std::string_view authorization)> mcpToken;
  // Fills the endpoint's answer to a request to "/mcp" that the front turns away past
  // its cap: a JSON-RPC error that says when to come back (none: the front's plain 503).
  std::function<void(Response&)> mcpBusy;
  // How uploads hold their forms (memory, temporary files).
  UploadOptions upload;
  // The clock of the login limiter (none: the wall clock).
  const util::Clock* clock = nullptr;
  // This computer's name, which a LAN browser may use as Host (empty: the system's).
  std::string machine_name;
  RouteGroups groups;
};

class Server {
 public:
  Server(inst::Manager& mgr, ops::Registry& reg, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves every request the Front receives: the guard, then the router. The Front's
  // Stop ends the open event streams through Shutdown. Fails as Front::Serve does.
  Status Install(Front& front);
  // Ends open event streams (they end by themselves when their clients leave).
  void Shutdown();
  // One request: the guard (which notes the request's credential), then the route's
  // handler.
  void Dispatch(Request& req, Response& res);

  // Adds a route ("METHOD /path"); a bad or repeated pattern stops the program.
  void Handle(std::string_view pattern, Handler handler);

  // ---- The operation call ----
  // Runs one operation for the request and writes the reply (envelope).
  void Do(Exchange& ex, std::string_view op, const Builder& build = nullptr);
  // Requests ex.stop() when the client goes away, until the handle is dropped.
  std::unique_ptr<ClientWatch::Handle> WatchClient(Exchange& ex);
  // The caller of a request: "ui"/"api" with actor "本机" for this computer, else
  // "lan" with the peer address.
  static ops::Caller callerOf(const Request& req);
  // A builder of a fixed object.
  static Builder args(OrderedJson object);
  // {"inst": path value name}.
  static Builder instArg(Exchange& ex);
  // The request's JSON object with the given keys set to the given texts.
  static Builder bodyArgs(Exchange& ex, std::vector<std::pair<std::string, std::string>> pairs);

  // ---- Route makers: a handler that runs `op` through Do ----
  Handler opRoute(std::string_view op);        // without arguments
  Handler bodyRoute(std::string_view op);      // with the body
  Handler instRoute(std::string_view op);      // with {"inst": {name}}
  Handler instBodyRoute(std::string_view op);  // with the body and "inst" ← {name}

  // ---- Event streams ----
  // Streams a console: every buffered line, then the live lines, with keep-alives.
  void streamConsole(Exchange& ex, std::shared_ptr<procutil::Console> console);
  // GET /api/assistant/sessions/{id}/events: the whole session, then its events.
  void handleAssistantEvents(Exchange& ex);
  // GET /api/mcp/events: the whole pending list at once and after every change.
  void handleMCPEvents(Exchange& ex);

  const Options& options() const { return options_; }
  inst::Manager& manager() { return mgr_; }
  ops::Registry& registry() { return ops_; }
  size_t RouteCount() const { return router_.size(); }
  // Every route pattern, in the table's order.
  std::vector<std::string> RoutePatterns() const { return router_.Patterns(); }

 private:
  // The guard, given the route that matched the request's path; true when it answered
  // the request itself. Notes the credential that let the request through.
  bool secure(Request& req, const Router::Found& route, Response& res);
  // The token, or a cookie with the current session value, that a request presents
  // whatever its path (the guard's own test); kNone when it shows neither.
  Credential credentialOf(const Request& req, std::string_view session) const;
  // Whether a request to the MCP endpoint from this computer shows the MCP token.
  bool showsMCPToken(const Request& req) const;
  void RegisterRoutes();
  void RegisterInstanceRoutes();
  void RegisterAIRoutes();
  void handleLogin(Exchange& ex);
  void handleConsole(Exchange& ex);
  void handleTunnelConsole(Exchange& ex);
  void handlePlayerAction(Exchange& ex);
  void handleBGList(Exchange& ex);
  // The feature route groups, each at its place in the table.
  void musicRoutes();
  void gameChatRoutes();
  void companionRoutes();
  void transferRoutes();
  void modcartRoutes();
  void troubleshootRoutes();
  void mcpRoutes();
  // Uploads: the form is read after the operation's access check.
  void handleImportModpack(Exchange& ex);
  void handleImportPending(Exchange& ex);
  void handleTransferUpload(Exchange& ex);
  void handleModcartLocal(Exchange& ex);

  inst::Manager& mgr_;
  ops::Registry& ops_;
  const Options options_;
  Sessions sessions_{options_.clock != nullptr ? *options_.clock : util::WallClock(),
                     KnownLoginsFile()};
  std::string machine_name_;
  ClientWatch watch_{options_.stream_poll};
  Router router_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamCounts> streams_ = std::make_shared<StreamCounts>();
};

// The player actions of POST /api/instances/{name}/players: action word → operation.
const std::vector<std::pair<std::string_view, std::string_view>>& playerActionOps();

// Builds the server and registers every route.
std::unique_ptr<Server> New(inst::Manager& mgr, ops::Registry& reg, Options options);

}  // namespace th::web
