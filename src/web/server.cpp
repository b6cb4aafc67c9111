#include "web/server.h"

#include <cstdlib>

#include "app/config.h"
#include "ops/registry.h"
#include "util/log.h"
#include "util/text.h"
#include "web/call.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/front.h"
#include "web/guard.h"
#include "web/http.h"

namespace th::web {

namespace {

void PlainText(Response& res, int status, const std::string& text) {
  res.status = status;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetContent(text, "text/plain; charset=utf-8");
}

}  // namespace

Server::Server(inst::Manager& mgr, ops::Registry& reg, Options options)
    : mgr_(mgr),
      ops_(reg),
      options_(std::move(options)),
      machine_name_(options_.machine_name.empty() ? MachineName() : options_.machine_name) {
  RegisterRoutes();
}

Server::~Server() { Shutdown(); }

void Server::Shutdown() { stopping_->store(true); }

namespace {

// The routes that anyone who reaches the server may ask: the page, its fonts and
// background pictures, the login itself, and the MCP endpoint, which checks its own
// bearer token. Every other route needs the login.
Access AccessOf(std::string_view pattern) {
  static constexpr std::string_view kPublic[] = {"GET /",           "GET /fonts/", "GET /bg/{name}",
                                                 "POST /api/login", "POST /mcp",   "GET /mcp",
                                                 "DELETE /mcp"};
  for (std::string_view p : kPublic) {
    if (p == pattern) return Access::kPublic;
  }
  return Access::kLogin;
}

}  // namespace

void Server::Handle(std::string_view pattern, Handler handler) {
  if (Status s = router_.Add(pattern, std::move(handler), AccessOf(pattern)); !s) {
    util::LogLine(s.error().message());
    std::abort();
  }
}

Status Server::Install(Front& front) {
  return front.Serve([this](Request& req, Response& res) { Dispatch(req, res); },
                     [this] { Shutdown(); },
                     [this](const Request& req) {
                       const std::string session = sessions_.syncSession(app::GetConfig());
                       return credentialOf(req, session) != Credential::kNone || showsMCPToken(req);
                     },
                     [this](const Request& req, Response& res) {
                       // An MCP client reads JSON-RPC, and is told when to come back as it is
                       // when the endpoint itself has no turn for it.
                       if (!options_.mcpBusy || PercentDecode(req.path) != "/mcp") return false;
                       options_.mcpBusy(res);
                       return true;
                     });
}

bool Server::secure(Request& req, const Router::Found& route, Response& res) {
  app::Config cfg = app::GetConfig();
  std::string session = sessions_.syncSession(cfg);
  // The Host value is judged as sent: nothing decoded, nothing trimmed.
  const std::string host_value = req.Header("Host");
  const std::string host = splitHostPort(host_value).first;
  bool allowed = CleanHostValue(host_value);
  if (!LANMode(cfg)) {
    allowed = allowed && LocalHostName(host) && isLoopbackReq(req);
  } else {
    // Any peer, but only under a name that cannot be a rebinding attacker's.
    allowed = allowed && LANHostName(host, machine_name_);
  }
  if (!allowed) {
    PlainText(res, 403, "forbidden host\n");
    return true;
  }
  // The route that matched decides; a path under /api/ that matched none (or only the
  // page's subtree) needs the login as well, so that its 404 or 405 tells a stranger
  // nothing either.
  const std::string path = PercentDecode(req.path);
  const bool api_path = path.starts_with("/api/") && path != "/api/login";
  const bool needs_login = (route.handler != nullptr && route.access == Access::kLogin) || api_path;
  if (!needs_login) {
    // The MCP endpoint checks its own token; the guard notes it so that the front keeps
    // such a request near its cap as it keeps one with the API token.
    if (showsMCPToken(req)) req.credential = Credential::kMCPToken;
    return false;
  }
  const Credential credential = credentialOf(req, session);
  if (credential == Credential::kToken) {
    req.credential = Credential::kToken;
    return false;
  }
  if (credential == Credential::kSession) {
    if (SameOriginWrite(req)) {
      req.credential = Credential::kSession;
      return false;
    }
    // Another site's page may send the browser's cookie, but not from our origin.
    writeErr(res, 403, Error("拒绝了来自其他网页的请求"));
    return true;
  }
  writeErr(res, 401, Error("需要登录"));
  return true;
}

Credential Server::credentialOf(const Request& req, std::string_view session) const {
  std::string token = req.Header("X-Token");
  if (token.empty()) token = req.Param("token");
  if (ConstantTimeEqual(token, options_.token)) return Credential::kToken;
  if (Sessions::validSession(req, session)) return Credential::kSession;
  return Credential::kNone;
}

bool Server::showsMCPToken(const Request& req) const {
  return options_.mcpToken && isLoopbackReq(req) && PercentDecode(req.path) == "/mcp" &&
         options_.mcpToken(req.Header("Authorization"));
}

void Server::Dispatch(Request& req, Response& res) {
  Router::Found found = router_.Match(req.method, req.path);
  if (secure(req, found, res)) return;
  if (found.handler == nullptr) {
    if (!found.allow.empty()) {
      res.SetHeader("Allow", util::Join(found.allow, ", "));
      PlainText(res, 405, "Method Not Allowed\n");
    } else {
      PlainText(res, 404, "404 page not found\n");
    }
    return;
  }
  Exchange ex(req, res, std::move(found.values));
  if (!ex.TextIsUTF8()) {
    if (req.path.starts_with("/api/")) {
      writeErr(res, 400, Error(std::string(kBadUTF8)));
    } else {
      PlainText(res, 400, std::string(kBadUTF8) + "\n");
    }
    return;
  }
  (*found.handler)(ex);
}

std::unique_ptr<Server> New(inst::Manager& mgr, ops::Registry& reg, Options options) {
  return std::make_unique<Server>(mgr, reg, std::move(options));
}

}  // namespace th::web
