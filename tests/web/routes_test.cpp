#include <gtest/gtest.h>
#include <httplib.h>

#include "util/json.h"
#include "web/server.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::WebTest;

// One request and the operation call it must make.
struct RouteCase {
  std::string method, target, body;
  std::string op;    // "" when no operation may run
  std::string args;  // the normalised arguments the operation receives
  int status = 200;
  std::string error = "";
};

const std::vector<RouteCase>& Cases() {
  static const std::vector<RouteCase> cases = {
      {"GET", "/api/app", "", "app.info", "{}"},
      {"POST", "/api/pickdir", "", "host.pickdir", "{}"},
      {"POST", "/api/openpath", R"({"path":"C:\\x"})", "host.openpath", R"({"path":"C:\\x"})"},
      {"POST", "/api/shutdown", "", "app.shutdown", "{}"},
      {"PUT", "/api/config", R"({"source":"mirror"})", "app.config.set", R"({"source":"mirror"})"},
      {"POST", "/api/update/check", "", "app.update.check", "{}"},
      {"POST", "/api/update/apply", "", "app.update.apply", "{}"},
      {"GET", "/api/instances/%E6%88%91/resources/search?q=jei%20mod", "",
       "instance.resources.search", R"({"inst":"我","q":"jei mod"})"},
      {"POST", "/api/instances/s/resources/install", R"({"projectId":"abc","x":1})",
       "instance.resources.install", R"({"inst":"s","projectId":"abc"})"},
      {"POST", "/api/instances/s/resources/install", "broken", "instance.resources.install",
       R"({"inst":"s","projectId":""})"},
      {"GET", "/api/cores", "", "mc.cores", "{}"},
      {"GET", "/api/mcversions?core=paper&snapshots=1", "", "mc.versions",
       R"({"core":"paper","snapshots":true})"},
      {"GET", "/api/mcversions?core=paper&snapshots=true", "", "mc.versions",
       R"({"core":"paper","snapshots":false})"},
      {"GET", "/api/builds?core=paper&mc=1.21", "", "mc.builds", R"({"core":"paper","mc":"1.21"})"},
      {"GET", "/api/javas", "", "java.list", "{}"},
      {"POST", "/api/javas/scan", "", "java.scan", "{}"},
      {"POST", "/api/javas/add", R"({"path":"/j"})", "java.add", R"({"path":"/j"})"},
      {"GET", "/api/instances", "", "instance.list", "{}"},
      {"POST", "/api/instances", R"({"name":"n","xmxMb":2048})", "instance.create",
       R"({"name":"n","xmxMb":2048})"},
      {"POST", "/api/import/pending/t7", R"({"items":[{"id":"a","act":"skip"}],"taskId":"t1"})",
       "instance.import.pending", R"({"items":[{"act":"skip","id":"a"}],"taskId":"t7"})"},
      {"POST", "/api/adopt/scan", R"({"dir":"/d"})", "instance.adopt.scan", R"({"dir":"/d"})"},
      {"POST", "/api/adopt", R"({"dir":"/d"})", "instance.adopt", R"({"dir":"/d"})"},
      {"GET", "/api/tasks", "", "task.list", "{}"},
      {"GET", "/api/tasks/t3", "", "task.get", R"({"id":"t3"})"},
      {"GET", "/api/instances/s/backups", "", "instance.backups.list", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/backups", R"({"label":"周末"})", "instance.backup.create",
       R"({"inst":"s","label":"周末"})"},
      {"POST", "/api/instances/s/backups", "", "instance.backup.create",
       R"({"inst":"s","label":""})"},
      {"POST", "/api/instances/s/backups/restore", R"({"file":"b.zip"})", "instance.backup.restore",
       R"({"file":"b.zip","inst":"s"})"},
      {"POST", "/api/instances/s/backups/restore", "", "", "", 400, "缺少备份文件名"},
      {"POST", "/api/instances/s/backups/restore", R"({"file":""})", "", "", 400, "缺少备份文件名"},
      {"DELETE", "/api/instances/s/backups?file=b.zip", "", "instance.backup.delete",
       R"({"file":"b.zip","inst":"s"})"},
      {"DELETE", "/api/instances/s/backups", "", "", "", 400, "缺少备份文件名"},
      {"GET", "/api/instances/s/players", "", "instance.players.get", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/players", R"({"action":"kick","player":"Steve"})",
       "instance.players.kick", R"({"inst":"s","player":"Steve"})"},
      {"POST", "/api/instances/s/players", R"({"action":"whitelist-add","player":"A"})",
       "instance.whitelist.add", R"({"inst":"s","player":"A"})"},
      {"POST", "/api/instances/s/players", R"({"action":"mute","player":"A"})", "", "", 400,
       "未知操作: mute"},
      {"POST", "/api/instances/s/players", R"({"player":"A"})", "", "", 400, "未知操作: "},
      {"GET", "/api/instances/s/policies", "", "instance.policies.get", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/policies", R"({"crashRestart":true,"inst":"x"})",
       "instance.policies.set", R"({"crashRestart":true,"inst":"s"})"},
      {"GET", "/api/tunnels", "", "tunnel.list", "{}"},
      {"POST", "/api/tunnels", R"({"kind":"frp"})", "tunnel.add", R"({"kind":"frp"})"},
      {"PUT", "/api/tunnels/u1", R"({"name":"x","id":"zz"})", "tunnel.update",
       R"({"id":"u1","name":"x"})"},
      {"DELETE", "/api/tunnels/u1", "", "tunnel.delete", R"({"id":"u1"})"},
      {"POST", "/api/tunnels/u1/start", "", "tunnel.start", R"({"id":"u1"})"},
      {"POST", "/api/tunnels/u1/stop", "", "tunnel.stop", R"({"id":"u1"})"},
      {"POST", "/api/instances/s/start", "", "instance.start", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/stop", "", "instance.stop", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/kill", "", "instance.kill", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/opendir?sub=world", "", "instance.opendir",
       R"({"inst":"s","sub":"world"})"},
      {"POST", "/api/instances/s/opendir", "", "instance.opendir", R"({"inst":"s","sub":""})"},
      {"POST", "/api/instances/s/command", R"({"cmd":"list"})", "instance.command",
       R"({"cmd":"list","inst":"s"})"},
      {"DELETE", "/api/instances/s?files=1", "", "instance.delete", R"({"files":true,"inst":"s"})"},
      {"DELETE", "/api/instances/s?files=true", "", "instance.delete",
       R"({"files":false,"inst":"s"})"},
      {"GET", "/api/instances/s/properties", "", "instance.props.get", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/properties", R"({"motd":"hi"})", "instance.props.set",
       R"({"inst":"s","motd":"hi"})"},
      {"PUT", "/api/instances/s/settings", R"({"inst":"other","xmxMb":4096})",
       "instance.settings.set", R"({"inst":"s","xmxMb":4096})"},
      {"GET", "/api/ops/log?inst=s&limit=20", "", "ops.log",
       R"({"inst":"s","limit":20,"op":"","src":""})"},
      {"GET", "/api/ops/log?limit=abc", "", "ops.log", R"({"inst":"","limit":0,"op":"","src":""})"},
      {"GET", "/api/ai/settings", "", "ai.settings.get", "{}"},
      {"PUT", "/api/ai/provider", R"({"model":"m"})", "ai.provider.set", R"({"model":"m"})"},
      {"POST", "/api/ai/models", R"({"key":"k"})", "ai.models.list", R"({"key":"k"})"},
      {"POST", "/api/ai/test", "", "ai.test", "{}"},
      {"PUT", "/api/ai/quota", R"({"limit":5})", "ai.quota.set", R"({"limit":5})"},
      {"PUT", "/api/ai/prices", R"({"p":1.10})", "ai.prices.set", R"({"p":1.10})"},
      {"POST", "/api/ai/prices/refresh", "", "ai.prices.refresh", "{}"},
  };
  return cases;
}

std::vector<std::string> OpNames() {
  std::vector<std::string> names;
  for (const auto& c : Cases()) {
    if (!c.op.empty() && std::find(names.begin(), names.end(), c.op) == names.end()) {
      names.push_back(c.op);
    }
  }
  for (const auto& [word, op] : playerActionOps()) {
    if (std::find(names.begin(), names.end(), std::string(op)) == names.end()) {
      names.emplace_back(op);
    }
  }
  return names;
}

class RoutesTest : public WebTest {};

TEST_F(RoutesTest, EveryRouteReachesItsOperationWithItsArguments) {
  StartServer(OpNames());
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    spy_.Clear();
    auto r = Send(c.method, c.target, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto calls = spy_.Calls();
    if (c.op.empty()) {
      EXPECT_TRUE(calls.empty());
      Json j = Json::parse(r->body);
      EXPECT_EQ(j["error"], c.error);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].args, c.args);
  }
}

TEST_F(RoutesTest, TableHasSixtyOneRoutesAndGroupsInsertAtTheirPlaces) {
  std::vector<std::string> order;
  Options o;
  auto group = [&order](std::string name, std::string pattern) {
    return [&order, name, pattern](Server& s) {
      order.push_back(name);
      s.Handle(pattern, [](Exchange&) {});
    };
  };
  o.groups.music = group("music", "GET /api/music/x");
  o.groups.modcart = group("modcart", "GET /api/modcart/x");
  o.groups.assistant = group("assistant", "GET /api/assistant/x");
  o.groups.mcp = group("mcp", "POST /mcp");
  StartWith(o);
  EXPECT_EQ(server_->RouteCount(), 61u + 3u);  // no MCP service: its group stays out
  EXPECT_EQ(order, (std::vector<std::string>{"music", "modcart", "assistant"}));
}

TEST_F(RoutesTest, NoRouteUnderApiRunsWithoutACredential) {
  StartServer(OpNames());
  std::vector<std::string> patterns = server_->RoutePatterns();
  ASSERT_GT(patterns.size(), 50u);
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    // Every path value becomes "x"; a subtree gets one segment below it.
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    if (path.ends_with("/")) path += "x";
    spy_.Clear();
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = "{}";
    req.set_header("Content-Type", "application/json");
    // A wrong token and a made-up cookie are no credential either.
    req.set_header("X-Token", std::string(32, 'f'));
    req.set_header("Cookie", "vst_session=" + std::string(48, '0'));
    auto cli = Client(false);
    auto r = cli.send(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(spy_.Calls().empty());
    if (path.starts_with("/api/") && path != "/api/login") {
      EXPECT_EQ(r->status, 401) << r->body;
    } else {
      EXPECT_NE(r->status, 401);
    }
  }
}

TEST_F(RoutesTest, UnregisteredOperationsAnswerAsTheRegistry) {
  StartServer({});
  auto cli = Client();
  auto r = cli.Get("/api/instances");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"ok\":false,\"error\":\"未知操作：instance.list\"}\n");
  // Without an MCP service /mcp falls to the interface for GET and 405 otherwise.
  EXPECT_EQ(cli.Get("/api/mcp")->status, 404);
  EXPECT_EQ(cli.Post("/mcp", "", "application/json")->status, 405);
}

}  // namespace
}  // namespace th::web
