// The route table: every pattern the server registers itself, in order, and the places
// where the feature route groups add theirs.

#include "web/call.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/query.h"
#include "web/server.h"

namespace th::web {

namespace {

// The fallback for a UI, font or background handler left empty in options_. It writes a fixed
// plain-text 404, and the nosniff header asks browsers to keep the body as plain text.
void NotFound(Exchange& ex) {
  ex.res.status = 404;
  ex.res.SetHeader("X-Content-Type-Options", "nosniff");
  ex.res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
}

// "1" is true; every other value (also "true") is false.
bool QueryFlag(Exchange& ex, std::string_view key) { return ex.Query(key) == "1"; }

// The integer value of a query parameter; 0 when absent or not an integer.
int64_t QueryInt(Exchange& ex, std::string_view key) {
  // Example: limit=abc and a missing limit both give 0, so the ops.log route passes 0 instead of
  // refusing the request.
  return ParseDecimal(ex.Query(key)).value_or(0);
}

// Each body type below reads one JSON field through its FromArgs, which readJSON uses in the
// backup and resource-install routes.
struct LabelBody {
  std::string label;
};
void FromArgs(ops::ArgReader& in, LabelBody* out) { in.Get("label", &out->label); }
struct FileBody {
  std::string file;
};
void FromArgs(ops::ArgReader& in, FileBody* out) { in.Get("file", &out->file); }
struct ProjectBody {
  std::string projectId;
};
void FromArgs(ops::ArgReader& in, ProjectBody* out) { in.Get("projectId", &out->projectId); }

}  // namespace

// Registration order shows in Router::Patterns and breaks ties between equally specific routes;
// otherwise the router picks a winner by specificity, not by the order here.
void Server::RegisterRoutes() {
  // A route that runs one operation without arguments, or with a body.
  auto plain = [this](std::string_view op) { return opRoute(op); };
  auto body = [this](std::string_view op) { return bodyRoute(op); };
  auto inst = [this](std::string_view op) { return instRoute(op); };
  auto inst_body = [this](std::string_view op) { return instBodyRoute(op); };
  // The op name is copied into the returned handler, so the handler owns it. Each call passes only
  // the {id} path value, as "id".
  auto id_only = [this](std::string_view op) {
    return [this, op = std::string(op)](Exchange& ex) {
      Do(ex, op, args(OrderedJson{{"id", ex.PathValue("id")}}));
    };
  };
  // An empty std::function becomes NotFound, so the route is still registered and answers 404
  // rather than calling an empty handler.
  auto or_404 = [](const Handler& h) { return h ? h : Handler(NotFound); };

  // A subtree pattern, so it catches every GET path no other pattern matches; more specific routes
  // such as GET /api/tasks win over it.
  Handle("GET /", or_404(options_.ui));
  // Also a subtree: "/fonts/a.woff2" goes here rather than to "GET /" because the longer subtree
  // is more specific.
  Handle("GET /fonts/", or_404(options_.fonts));
  Handle("GET /bg/{name}", or_404(options_.bgImage));
  Handle("GET /api/app", plain("app.info"));
  Handle("GET /api/bg", [this](Exchange& ex) { handleBGList(ex); });
  Handle("POST /api/pickdir", plain("host.pickdir"));
  Handle("POST /api/openpath", body("host.openpath"));
  Handle("POST /api/login", [this](Exchange& ex) { handleLogin(ex); });
  Handle("POST /api/shutdown", plain("app.shutdown"));
  Handle("PUT /api/config", body("app.config.set"));
  Handle("POST /api/update/check", plain("app.update.check"));
  Handle("POST /api/update/apply", plain("app.update.apply"));
  Handle("GET /api/instances/{name}/resources/search", [this](Exchange& ex) {
    Do(ex, "instance.resources.search",
       args(OrderedJson{{"inst", ex.PathValue("name")}, {"q", ex.Query("q")}}));
  });
  Handle("POST /api/instances/{name}/resources/install", [this](Exchange& ex) {
    // The lambda yields either the argument text or an error for Do, so a body failure can end the
    // request before the operation is asked.
    Do(ex, "instance.resources.install", [&ex]() -> Result<std::string> {
      ProjectBody b;
      // A body that is not JSON gives an empty id, which the operation refuses.
      if (Status s = readJSON(ex, &b, kMaxJSONBody); !s) {
        // A readJSON failure that carries an HTTP code is passed on unchanged; only a failure with
        // code 0 falls through to the empty id.
        if (s.error().code() != 0) return s.error();
        b.projectId.clear();
      }
      return RequestArgs(OrderedJson{{"inst", ex.PathValue("name")}, {"projectId", b.projectId}});
    });
  });
  Handle("GET /api/cores", plain("mc.cores"));
  Handle("GET /api/mcversions", [this](Exchange& ex) {
    Do(ex, "mc.versions",
       args(OrderedJson{{"core", ex.Query("core")}, {"snapshots", QueryFlag(ex, "snapshots")}}));
  });
  Handle("GET /api/builds", [this](Exchange& ex) {
    Do(ex, "mc.builds", args(OrderedJson{{"core", ex.Query("core")}, {"mc", ex.Query("mc")}}));
  });
  Handle("GET /api/javas", plain("java.list"));
  Handle("POST /api/javas/scan", plain("java.scan"));
  Handle("POST /api/javas/add", body("java.add"));
  Handle("GET /api/instances", plain("instance.list"));
  Handle("POST /api/instances", body("instance.create"));
  Handle("POST /api/import/modpack", [this](Exchange& ex) { handleImportModpack(ex); });
  Handle("POST /api/import/pending/{taskId}", [this](Exchange& ex) { handleImportPending(ex); });
  Handle("POST /api/adopt/scan", body("instance.adopt.scan"));
  Handle("POST /api/adopt", body("instance.adopt"));
  Handle("GET /api/tasks", plain("task.list"));
  Handle("GET /api/tasks/{id}", id_only("task.get"));
  Handle("GET /api/instances/{name}/backups", inst("instance.backups.list"));
  Handle("POST /api/instances/{name}/backups", [this](Exchange& ex) {
    Do(ex, "instance.backup.create", [&ex]() -> Result<std::string> {
      LabelBody b;
      // An empty body, or one that is not JSON, means no label.
      if (Status s = readJSON(ex, &b, kMaxJSONBody); !s) {
        if (s.error().code() != 0) return s.error();
        b.label.clear();
      }
      return RequestArgs(OrderedJson{{"inst", ex.PathValue("name")}, {"label", b.label}});
    });
  });
  Handle("POST /api/instances/{name}/backups/restore", [this](Exchange& ex) {
    Do(ex, "instance.backup.restore", [&ex]() -> Result<std::string> {
      FileBody b;
      // Unlike backup creation, a body that fails with code 0 is not accepted here: it and an
      // empty file name both end in the same 400.
      Status s = readJSON(ex, &b, kMaxJSONBody);
      if (!s && s.error().code() != 0) return s.error();
      if (!s || b.file.empty()) return ops::Errorf(400, "缺少备份文件名");
      return RequestArgs(OrderedJson{{"inst", ex.PathValue("name")}, {"file", b.file}});
    });
  });
  Handle("DELETE /api/instances/{name}/backups", [this](Exchange& ex) {
    Do(ex, "instance.backup.delete", [&ex]() -> Result<std::string> {
      std::string file = ex.Query("file");
      // This DELETE takes the file name from the query, not a body; a missing and an empty value
      // both return the 400 error from the lambda.
      if (file.empty()) return ops::Errorf(400, "缺少备份文件名");
      return RequestArgs(OrderedJson{{"inst", ex.PathValue("name")}, {"file", file}});
    });
  });
  Handle("GET /api/instances/{name}/players", inst("instance.players.get"));
  // POST leads to handlePlayerAction, which picks the operation from the body's action word. GET
  // on the same path is a plain read.
  Handle("POST /api/instances/{name}/players", [this](Exchange& ex) { handlePlayerAction(ex); });
  Handle("GET /api/instances/{name}/policies", inst("instance.policies.get"));
  Handle("PUT /api/instances/{name}/policies", inst_body("instance.policies.set"));
  Handle("GET /api/tunnels", plain("tunnel.list"));
  Handle("POST /api/tunnels", body("tunnel.add"));
  Handle("PUT /api/tunnels/{id}", [this](Exchange& ex) {
    // The tunnel id comes from the path and is given to bodyArgs as an extra argument next to the
    // body's fields.
    Do(ex, "tunnel.update", bodyArgs(ex, {{"id", ex.PathValue("id")}}));
  });
  Handle("DELETE /api/tunnels/{id}", id_only("tunnel.delete"));
  Handle("POST /api/tunnels/{id}/start", id_only("tunnel.start"));
  Handle("POST /api/tunnels/{id}/stop", id_only("tunnel.stop"));
  Handle("GET /api/tunnels/{id}/console", [this](Exchange& ex) { handleTunnelConsole(ex); });

  // The feature groups register between the tunnel routes and the instance-control routes; their
  // position affects only Patterns and ties.
  musicRoutes();
  gameChatRoutes();
  companionRoutes();
  transferRoutes();
  modcartRoutes();

  Handle("POST /api/instances/{name}/start", inst("instance.start"));
  Handle("POST /api/instances/{name}/stop", inst("instance.stop"));
  Handle("POST /api/instances/{name}/kill", inst("instance.kill"));
  Handle("POST /api/instances/{name}/opendir", [this](Exchange& ex) {
    Do(ex, "instance.opendir",
       args(OrderedJson{{"inst", ex.PathValue("name")}, {"sub", ex.Query("sub")}}));
  });
  Handle("POST /api/instances/{name}/command", inst_body("instance.command"));
  // Only files=1 sends true; files=true or any other value sends false.
  Handle("DELETE /api/instances/{name}", [this](Exchange& ex) {
    Do(ex, "instance.delete",
       args(OrderedJson{{"inst", ex.PathValue("name")}, {"files", QueryFlag(ex, "files")}}));
  });
  Handle("GET /api/instances/{name}/console", [this](Exchange& ex) { handleConsole(ex); });
  Handle("GET /api/instances/{name}/properties", inst("instance.props.get"));
  Handle("PUT /api/instances/{name}/properties", inst_body("instance.props.set"));
  Handle("PUT /api/instances/{name}/settings", inst_body("instance.settings.set"));
  // All four filters go through as given, with an empty string for any that is absent.
  Handle("GET /api/ops/log", [this](Exchange& ex) {
    Do(ex, "ops.log",
       args(OrderedJson{{"inst", ex.Query("inst")},
                        {"src", ex.Query("src")},
                        {"op", ex.Query("op")},
                        {"limit", QueryInt(ex, "limit")}}));
  });
  Handle("GET /api/ai/settings", plain("ai.settings.get"));
  Handle("PUT /api/ai/provider", body("ai.provider.set"));
  Handle("POST /api/ai/models", body("ai.models.list"));
  Handle("POST /api/ai/test", plain("ai.test"));
  Handle("PUT /api/ai/quota", body("ai.quota.set"));
  Handle("PUT /api/ai/prices", body("ai.prices.set"));
  Handle("POST /api/ai/prices/refresh", plain("ai.prices.refresh"));

  // The assistant group registers only when its function is set; troubleshooting routes are always
  // added, and MCP routes only when withMCP is true.
  if (options_.groups.assistant) options_.groups.assistant(*this);
  troubleshootRoutes();
  if (options_.withMCP) mcpRoutes();
}

}  // namespace th::web
