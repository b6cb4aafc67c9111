// The route groups of music sharing, the in-game chat AI, the companion mod and the MCP
// server: each route runs one operation, except the MCP endpoint and its event stream.

#include "web/call.h"
#include "web/exchange.h"
#include "web/query.h"
#include "web/server.h"

namespace th::web {

void Server::musicRoutes() {
  Handle("GET /api/instances/{name}/music", instRoute("music.status"));
  Handle("POST /api/instances/{name}/music/start", instBodyRoute("music.start"));
  Handle("POST /api/instances/{name}/music/stop", instRoute("music.stop"));
  Handle("PUT /api/instances/{name}/music/settings", instBodyRoute("music.settings.set"));
  Handle("POST /api/instances/{name}/music/install", instBodyRoute("music.bridge.install"));
  Handle("POST /api/instances/{name}/music/svc", instRoute("music.svc.install"));
  Handle("PUT /api/instances/{name}/music/voicehost", instBodyRoute("music.voicehost.set"));
  Handle("GET /api/music/sources", opRoute("music.sources"));
  Handle("POST /api/music/confirm-system", opRoute("music.system.confirm"));
}

void Server::gameChatRoutes() {
  Handle("GET /api/instances/{name}/gameai", instRoute("gameai.get"));
  Handle("PUT /api/instances/{name}/gameai", instBodyRoute("gameai.set"));
  Handle("POST /api/instances/{name}/gameai/test", instBodyRoute("gameai.test"));
  Handle("GET /api/instances/{name}/gameai/log", [this](Exchange& ex) {
    Do(ex, "gameai.log", [&ex]() -> Result<std::string> {
      OrderedJson a{{"inst", ex.PathValue("name")}};
      if (Status s = AddIntQuery(ex, "limit", "limit 要是整数", &a); !s) return s.error();
      return RequestArgs(a);
    });
  });
  Handle("POST /api/instances/{name}/gameai/whitelist", instBodyRoute("gameai.whitelist"));
}

void Server::companionRoutes() {
  Handle("GET /api/instances/{name}/companion", instRoute("companion.status"));
  Handle("POST /api/instances/{name}/companion/install", instRoute("companion.install"));
  Handle("PUT /api/instances/{name}/companion/settings", instBodyRoute("companion.settings.set"));
  Handle("POST /api/instances/{name}/companion/spawn", instBodyRoute("companion.spawn"));
  Handle("POST /api/instances/{name}/companion/despawn", instBodyRoute("companion.despawn"));
  Handle("POST /api/instances/{name}/companion/stop", instBodyRoute("companion.stop"));
}

void Server::mcpRoutes() {
  // The endpoint checks its callers itself: it lies outside /api/ and the token rule.
  Handler endpoint = options_.mcpEndpoint;
  if (!endpoint) {
    endpoint = [](Exchange& ex) {
      ex.res.status = 404;
      ex.res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
    };
  }
  // A tool call may wait for a person; it ends when the client goes away, which can be
  // watched for once the endpoint has read the body.
  Handler watched = [this, endpoint](Exchange& ex) {
    std::unique_ptr<ClientWatch::Handle> watching;
    ex.OnBodyRead([&] { watching = WatchClient(ex); });
    endpoint(ex);
  };
  for (const char* method : {"POST", "GET", "DELETE"}) {
    Handle(std::string(method) + " /mcp", watched);
  }
  Handle("GET /api/mcp", opRoute("mcp.get"));
  Handle("PUT /api/mcp", bodyRoute("mcp.set"));
  Handle("POST /api/mcp/token", opRoute("mcp.token.reset"));
  Handle("GET /api/mcp/config", opRoute("mcp.config"));
  Handle("GET /api/mcp/events", [this](Exchange& ex) { handleMCPEvents(ex); });
}

}  // namespace th::web
