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

void Server::Handle(std::string_view pattern, Handler handler) {
  if (Status s = router_.Add(pattern, std::move(handler)); !s) {
    util::LogLine(s.error().message());
    std::abort();
  }
}

void Server::Install(Front& front) {
  front.Serve([this](Request& req, Response& res) { Dispatch(req, res); }, [this] { Shutdown(); });
}

bool Server::secure(const Request& req, Response& res) {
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
  // Decoded as the router decodes each segment, so that no spelling of an API path
  // slips past the token rule.
  const std::string path = PercentDecode(req.path);
  if (path.starts_with("/api/") && path != "/api/login") {
    std::string token = req.Header("X-Token");
    if (token.empty()) token = req.Param("token");
    if (ConstantTimeEqual(token, options_.token)) return false;
    if (Sessions::validSession(req, session)) {
      if (SameOriginWrite(req)) return false;
      // Another site's page may send the browser's cookie, but not from our origin.
      writeErr(res, 403, Error("拒绝了来自其他网页的请求"));
      return true;
    }
    writeErr(res, 401, Error("需要登录"));
    return true;
  }
  return false;
}

void Server::Dispatch(const Request& req, Response& res) {
  if (secure(req, res)) return;
  Router::Found found = router_.Match(req.method, req.path);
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
