/*
 * Checks the server's route table end to end. A table of requests names the operation each must
 * reach and the normalised arguments it must receive, or else the 400 error it must answer with.
 * The fixture's server starts with spy operations named by OpNames, each request goes through
 * Send, and the spy's recorded calls are compared with the table. Other tests pin the route count
 * and order and the MCP routes. They also cover the port check coming before the access check, the
 * 401 for requests without a valid credential under /api/, and the registry's answer for
 * unregistered operations.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "util/json.h"
#include "web/assistant.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::WebTest;

// One request and the operation call it must make.
struct RouteCase {
  // The request as sent: the target may carry a query, and the body is the raw text handed to
  // Send, invalid JSON included.
  std::string method, target, body;
  std::string op;    // "" when no operation may run
  // Compared as text, so key order matters; the rows write keys in alphabetical order.
  std::string args;  // the normalised arguments the operation receives
  // Expected HTTP status, left at 200 for rows that reach an operation.
  int status = 200;
  // The "error" field of the JSON answer, checked only when op is empty.
  std::string error = "";
};

// Built once and kept for the process, since both OpNames and the route test walk it.
const std::vector<RouteCase>& Cases() {
  // Rows show the normalisation: path values such as inst or id replace the same key from the
  // body, and some routes keep only named fields (install drops "x"). A broken body can still
  // yield defaults. For mcversions and instance delete only "1" is true, while crash-reports takes
  // "true". Some routes drop empty query values. ops/log turns a bad limit into 0, while
  // gameai/log and modcart/search answer 400 instead.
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
      {"POST", "/api/import/pending/t7",
       R"({"items":[{"id":"a","act":"trust","url":"","ack":false,"x":1},{"id":"b","ack":true}]})",
       "instance.import.pending",
       R"({"items":[{"act":"trust","id":"a"},{"ack":true,"id":"b"}],"taskId":"t7"})"},
      {"POST", "/api/import/pending/t7", R"({"items":{"id":"a"}})", "", "", 400,
       "请求读不懂: items 应为列表"},
      {"POST", "/api/import/pending/t7", R"({"items":[{"id":5}]})", "", "", 400,
       "请求读不懂: id 应为字符串"},
      {"POST", "/api/import/pending/t7", "[1]", "", "", 400, "请求读不懂: 参数应为 JSON 对象"},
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
      // Music sharing.
      {"GET", "/api/instances/s/music", "", "music.status", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/music/start", R"({"source":"system"})", "music.start",
       R"({"inst":"s","source":"system"})"},
      {"POST", "/api/instances/s/music/stop", "", "music.stop", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/music/settings", R"({"volume":0.50})", "music.settings.set",
       R"({"inst":"s","volume":0.50})"},
      {"POST", "/api/instances/s/music/install", "", "music.bridge.install", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/music/svc", "", "music.svc.install", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/music/voicehost", R"({"host":"h","inst":"x"})",
       "music.voicehost.set", R"({"host":"h","inst":"s"})"},
      {"GET", "/api/music/sources", "", "music.sources", "{}"},
      {"POST", "/api/music/confirm-system", "", "music.system.confirm", "{}"},
      // In-game chat AI.
      {"GET", "/api/instances/s/gameai", "", "gameai.get", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/gameai", R"({"enabled":true})", "gameai.set",
       R"({"enabled":true,"inst":"s"})"},
      {"POST", "/api/instances/s/gameai/test", R"({"text":"hi"})", "gameai.test",
       R"({"inst":"s","text":"hi"})"},
      {"GET", "/api/instances/s/gameai/log?limit=-20", "", "gameai.log",
       R"({"inst":"s","limit":-20})"},
      {"GET", "/api/instances/s/gameai/log", "", "gameai.log", R"({"inst":"s"})"},
      {"GET", "/api/instances/s/gameai/log?limit=2x", "", "", "", 400, "limit 要是整数"},
      {"POST", "/api/instances/s/gameai/whitelist", R"({"player":"A"})", "gameai.whitelist",
       R"({"inst":"s","player":"A"})"},
      // Companion mod.
      {"GET", "/api/instances/s/companion", "", "companion.status", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/companion/install", "", "companion.install", R"({"inst":"s"})"},
      {"PUT", "/api/instances/s/companion/settings", R"({"a":1})", "companion.settings.set",
       R"({"a":1,"inst":"s"})"},
      {"POST", "/api/instances/s/companion/spawn", R"({"name":"c"})", "companion.spawn",
       R"({"inst":"s","name":"c"})"},
      {"POST", "/api/instances/s/companion/despawn", "", "companion.despawn", R"({"inst":"s"})"},
      {"POST", "/api/instances/s/companion/stop", "", "companion.stop", R"({"inst":"s"})"},
      // Handover packs (the upload has tests of its own).
      {"POST", "/api/instances/s/transfer/export", R"({"full":true})", "instance.transfer.export",
       R"({"full":true,"inst":"s"})"},
      {"POST", "/api/transfer/import", R"({"file":"f"})", "instance.transfer.import",
       R"({"file":"f"})"},
      // Mod cart (the local-jar upload has tests of its own).
      {"GET", "/api/modcart/search?q=jei&inst=&category=lib&offset=20", "", "modcart.search",
       R"({"category":"lib","offset":20,"q":"jei"})"},
      {"GET", "/api/modcart/search?offset=ten", "", "", "", 400, "参数 offset 应为整数"},
      {"GET", "/api/modcart?mc=1.21", "", "modcart.list", R"({"mc":"1.21"})"},
      {"POST", "/api/modcart", R"({"projectId":"p"})", "modcart.add", R"({"projectId":"p"})"},
      {"POST", "/api/modcart/remove", R"({"projectId":"p"})", "modcart.remove",
       R"({"projectId":"p"})"},
      {"POST", "/api/modcart/clear", "", "modcart.clear", "{}"},
      {"POST", "/api/modcart/local/remove", R"({"id":"j"})", "modcart.local.remove",
       R"({"id":"j"})"},
      {"GET", "/api/modcart/deps?inst=s&core=&mc=1.20", "", "modcart.deps",
       R"({"inst":"s","mc":"1.20"})"},
      {"POST", "/api/instances/s/modcart/install", "", "modcart.install", R"({"inst":"s"})"},
      {"GET", "/api/instances/s/mods/deps", "", "instance.mods.deps", R"({"inst":"s"})"},
      // Troubleshooting and file tools.
      {"GET", "/api/instances/s/diag?lines=5", "", "instance.diag", R"({"inst":"s"})"},
      {"GET", "/api/instances/s/console/tail?lines=50&level=warn&q=&since=t", "",
       "instance.console.tail", R"({"inst":"s","level":"warn","lines":50,"since":"t"})"},
      {"GET", "/api/instances/s/logs?file=latest.log&lines=x1", "", "instance.logs.read",
       R"({"file":"latest.log","inst":"s","lines":"x1"})"},
      {"GET", "/api/instances/s/crash-reports?full=yes", "", "instance.crashes",
       R"({"full":false,"inst":"s"})"},
      {"GET", "/api/instances/s/crash-reports?full=true&file=c.txt", "", "instance.crashes",
       R"({"file":"c.txt","full":true,"inst":"s"})"},
      {"GET", "/api/instances/s/mods?detail=1&q=jei", "", "instance.mods.list",
       R"({"detail":true,"inst":"s","q":"jei"})"},
      {"GET", "/api/instances/s/config?path=a.toml&start=-5&lines=5a", "", "instance.config.read",
       R"({"inst":"s","lines":"5a","path":"a.toml","start":-5})"},
      {"PUT", "/api/instances/s/config", R"({"path":"a","content":"b"})", "instance.config.write",
       R"({"content":"b","inst":"s","path":"a"})"},
      {"POST", "/api/instances/s/mods/toggle", R"({"file":"a.jar"})", "instance.mods.toggle",
       R"({"file":"a.jar","inst":"s"})"},
      {"PUT", "/api/instances/s/java", R"({"java":"/j"})", "instance.java.set",
       R"({"inst":"s","java":"/j"})"},
      {"POST", "/api/instances/s/restart", R"({"inst":"x"})", "instance.restart",
       R"({"inst":"s"})"},
      {"GET", "/api/ports/25565", "", "port.check", R"({"port":25565,"proto":""})"},
      {"GET", "/api/ports/+80?proto=udp", "", "port.check", R"({"port":80,"proto":"udp"})"},
      {"GET", "/api/ports/abc", "", "", "", 400, "端口不对"},
  };
  // More rows: a port accepts a leading '+' ("+80" becomes 80) but not letters. logs and config
  // keep an unparsable lines value as text, while start=-5 becomes a number, and diag drops its
  // lines query.
  return cases;
}

// Names for the spy operations the server is started with: each distinct op of the table in order
// of first appearance, then any op from playerActionOps not named yet.
std::vector<std::string> OpNames() {
  std::vector<std::string> names;
  for (const auto& c : Cases()) {
    // Error rows have an empty op and add nothing; the linear find keeps duplicates out, so
    // instance.resources.install, which appears twice in the table, is named once.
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

// The spy is cleared before each row, so calls holds only what that request caused. A row without
// op must cause no call and answer with its error text. A row with op must cause exactly one call
// with those arguments.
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

// With an assistant group of one made-up route and no MCP, the table's size and the relative
// positions of the group routes are pinned.
TEST_F(RoutesTest, TableHoldsEveryRouteInItsOrder) {
  Options o;
  // groups.assistant is called with the server to add its routes, here one handler that does
  // nothing.
  o.groups.assistant = [](Server& s) { s.Handle("GET /api/assistant/x", [](Exchange&) {}); };
  StartWith(o);
  // 61 of its own, 44 of the feature groups and the one test route of the assistant
  // group; no MCP service: its routes stay out.
  EXPECT_EQ(server_->RouteCount(), 61u + 44u + 1u);
  std::vector<std::string> p = server_->RoutePatterns();
  // The index of a pattern in the table, or the table's size when the pattern is absent.
  auto at = [&p](std::string_view pattern) {
    return std::find(p.begin(), p.end(), pattern) - p.begin();
  };
  // The groups sit between the tunnel console and the start route, in their order, and
  // the assistant group comes before its switch and the troubleshooting routes.
  EXPECT_EQ(at("GET /api/instances/{name}/music"), at("GET /api/tunnels/{id}/console") + 1);
  EXPECT_LT(at("POST /api/music/confirm-system"), at("GET /api/instances/{name}/gameai"));
  EXPECT_LT(at("POST /api/instances/{name}/gameai/whitelist"),
            at("GET /api/instances/{name}/companion"));
  EXPECT_LT(at("POST /api/instances/{name}/companion/stop"),
            at("POST /api/instances/{name}/transfer/export"));
  EXPECT_LT(at("POST /api/transfer/import"), at("GET /api/modcart/search"));
  // The groups end with mods/deps, directly before the start route.
  EXPECT_EQ(at("POST /api/instances/{name}/start"), at("GET /api/instances/{name}/mods/deps") + 1);
  EXPECT_EQ(at("GET /api/assistant/x"), at("POST /api/ai/prices/refresh") + 1);
  EXPECT_EQ(at("GET /api/instances/{name}/diag"), at("GET /api/assistant/x") + 1);
  EXPECT_EQ(p.back(), "GET /api/ports/{port}");
}

// AssistantRoutes(nullptr) supplies the assistant group without an assistant behind it. Next to
// the 61 own and 44 group routes, 121 leaves 16 assistant routes, and MCP adds 8 more.
TEST_F(RoutesTest, TheWholeTableHas121RoutesAnd129WithMCP) {
  for (bool mcp : {false, true}) {
    Options o;
    o.groups.assistant = AssistantRoutes(nullptr);
    o.withMCP = mcp;
    auto server = New(*mgr_, *registry_, std::move(o));
    EXPECT_EQ(server->RouteCount(), mcp ? 129u : 121u);
  }
}

TEST_F(RoutesTest, MCPRoutesExistOnlyWithAnMCPService) {
  Options o;
  o.withMCP = true;
  o.mcpEndpoint = [](Exchange& ex) {
    ex.res.SetContent("endpoint " + ex.Method(), "text/plain");
  };
  registry_->Register(testing::SpyOp("mcp.get", &spy_));
  registry_->Register(testing::SpyOp("mcp.set", &spy_));
  registry_->Register(testing::SpyOp("mcp.token.reset", &spy_));
  registry_->Register(testing::SpyOp("mcp.config", &spy_));
  StartWith(o);
  // No assistant group here, so only MCP's 8 routes come on top of the 105.
  EXPECT_EQ(server_->RouteCount(), 61u + 44u + 8u);
  auto cli = Client(false);  // the endpoint checks its callers itself
  // Each method reaches the mcpEndpoint handler, which names the method in its body.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/mcp";
    auto r = cli.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("endpoint ") + method);
  }
  struct Op {
    std::string method, path, body, op, args;
  };
  // The MCP settings routes take the usual operation path, so the spy sees one call each with the
  // body's arguments.
  for (const Op& c : std::vector<Op>{{"GET", "/api/mcp", "", "mcp.get", "{}"},
                                     {"PUT", "/api/mcp", R"({"enabled":true})", "mcp.set",
                                      R"({"enabled":true})"},
                                     {"POST", "/api/mcp/token", "", "mcp.token.reset", "{}"},
                                     {"GET", "/api/mcp/config", "", "mcp.config", "{}"}}) {
    SCOPED_TRACE(c.path);
    spy_.Clear();
    auto r = Send(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto calls = spy_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].args, c.args);
  }
}

// A malformed port is answered with 400 by the route itself, before the access check, which for
// the unregistered port.check gives 404 as the last line shows.
TEST_F(RoutesTest, PortIsCheckedBeforeTheAccessCheck) {
  StartServer({});  // no port.check: the access check would answer 404
  auto r = Send("GET", "/api/ports/12ab");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["error"], "端口不对");
  // A well-formed port passes the route's own check and reaches the registry, which knows no
  // port.check.
  EXPECT_EQ(Send("GET", "/api/ports/80")->status, 404);
}

// Walks the whole table with requests carrying only a bogus token and cookie. No operation may
// run, and each path under /api/ other than /api/login must answer 401. Paths elsewhere must not
// answer 401.
TEST_F(RoutesTest, NoRouteUnderApiRunsWithoutACredential) {
  StartServer(OpNames());
  std::vector<std::string> patterns = server_->RoutePatterns();
  // Keeps an empty or cut-down table from making the loop pass with nothing checked.
  ASSERT_GT(patterns.size(), 50u);
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    // A pattern reads "METHOD /path"; the text before the first space is the method.
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    // Every path value becomes "x"; a subtree gets one segment below it.
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      // Replaces from '{' through its '}', e.g. "/api/instances/{name}/start" becomes
      // "/api/instances/x/start"; the loop repeats while a placeholder remains.
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    // A subtree pattern such as "GET /fonts/" gets a segment, so the request lands inside the
    // subtree.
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
    // A fresh client without the fixture's token, so only the made-up headers are sent.
    auto cli = Client(false);
    auto r = cli.send(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(spy_.Calls().empty());
    // /api/login lies under /api/ but has to be reachable before logging in.
    if (path.starts_with("/api/") && path != "/api/login") {
      EXPECT_EQ(r->status, 401) << r->body;
    } else {
      EXPECT_NE(r->status, 401);
    }
  }
}

// With no operations registered, a route still answers, with the registry's 404 and an error
// naming the missing operation.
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
