/*
 * End-to-end tests for adopting an existing server folder, through the HTTP API and through ops
 * run with the FlowOpsTest fixture. HandMade builds a folder by hand. The scan reads that folder,
 * and adopt then runs as a task. The adopted instance is listed, started and stopped, and the
 * operation log is checked. Refusals are shown to happen before any task exists.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "fixtures/fakeserver.h"
#include "ops/catalog/flow_fixture.h"
#include "ops/op.h"
#include "util/files.h"

namespace th::ops::catalog::testing {
namespace {

using AdoptOpsTest = FlowOpsTest;

// A server folder made by hand: the fake game server, a start script and its settings.
fs::path HandMade(const fs::path& dir, int port) {
  // The expected scan results come from here: -Xmx3G gives xmxMb 3072 (3 × 1024) and server-port
  // gives port. start.bat names server.jar, which makes it the launch target and first in the
  // list.
  fs::create_directories(dir);
  fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
  EXPECT_TRUE(util::WriteFile(dir / "start.bat", "java -Xmx3G -jar server.jar nogui\r\n"));
  EXPECT_TRUE(
      util::WriteFile(dir / "server.properties", "server-port=" + std::to_string(port) + "\n"));
  // A jar the script does not name: listed after the one it names.
  fs::copy_file(th::testing::FakeServerJar(), dir / "backup-1.20.4.jar");
  return dir;
}

TEST_F(AdoptOpsTest, APersonAdoptsAFolderThroughTheAPIAndStartsIt) {
  auto c = Serve();
  const int port = FreePort();
  fs::path dir = HandMade(dir_.path() / "Old Survival", port);

  // The scan response is wrapped in "data". HandMade writes no EULA file, and the scan reports
  // eula false.
  auto res =
      c.Post("/api/adopt/scan", OrderedJson{{"dir", dir.string()}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto scan = Json::parse(res->body)["data"];
  EXPECT_EQ(scan["name"], "Old Survival");
  ASSERT_EQ(scan["targets"].size(), 2u) << scan.dump();
  EXPECT_EQ(scan["targets"][0]["target"], "jar:server.jar");
  EXPECT_EQ(scan["targets"][1]["target"], "jar:backup-1.20.4.jar");
  EXPECT_EQ(scan["launchTarget"], "jar:server.jar");
  EXPECT_EQ(scan["xmxMb"], 3072);
  EXPECT_EQ(scan["port"], port);
  EXPECT_EQ(scan["eula"], false);

  // The adopt request reuses the scanned name, launch target and memory, adds core and mc, and
  // agrees to the EULA.
  OrderedJson req = {{"dir", dir.string()},
                     {"name", scan["name"]},
                     {"core", "vanilla"},
                     {"mc", "1.20.4"},
                     {"launchTarget", scan["launchTarget"]},
                     {"xmxMb", scan["xmxMb"]},
                     {"eula", true}};
  res = c.Post("/api/adopt", req.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string id = Json::parse(res->body)["data"]["taskId"];
  // Adopt returns only a task ID. WaitTask blocks until the task ends, and its result is the
  // instance name.
  OrderedJson task = WaitTask(id);
  EXPECT_EQ(task["error"], nullptr) << task.dump();
  EXPECT_EQ(task["result"], "Old Survival");
  EXPECT_EQ(task["kind"], "adopt");

  auto list = c.Get("/api/instances");
  ASSERT_TRUE(list);
  auto rows = Json::parse(list->body)["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Old Survival");
  EXPECT_EQ(rows[0]["adopted"], true);
  EXPECT_EQ(rows[0]["port"], port);

  // The space in the instance name is percent-encoded in the path.
  auto started = c.Post("/api/instances/Old%20Survival/start", "{}", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_TRUE(WaitState("Old Survival", "running"));
  EXPECT_TRUE(Do("instance.stop", R"({"inst":"Old Survival"})").ok());
  EXPECT_TRUE(WaitState("Old Survival", "stopped"));

  // The adoption is in the operation log; the read-only scan is not.
  OrderedJson log = Value("ops.log", "{}");
  std::string text = log.dump();
  // The trailing quote stops this search from also matching "instance.adopt.scan".
  EXPECT_NE(text.find("instance.adopt\""), std::string::npos) << text;
  EXPECT_EQ(text.find("instance.adopt.scan"), std::string::npos) << text;
}

TEST_F(AdoptOpsTest, OnlyAPersonOnThisComputer) {
  fs::path dir = HandMade(dir_.path() / "srv", FreePort());
  const std::string msg = "接管已有服务器仅支持在本机操作（要读这台电脑上的文件夹）";
  // Both ops give LAN callers the same local-only message and also refuse the assistant.
  for (const char* op : {"instance.adopt.scan", "instance.adopt"}) {
    SCOPED_TRACE(op);
    DoResult lan = Do(op, OrderedJson{{"dir", dir.string()}}.dump(), kLAN);
    ASSERT_FALSE(lan.ok());
    EXPECT_EQ(lan.err->message(), msg);
    DoResult ai = Do(op, OrderedJson{{"dir", dir.string()}}.dump(), kAssistant);
    ASSERT_FALSE(ai.ok());
  }
}

// Each refusal happens before a task is created, which the empty task.list at the end confirms.
// The cases are an unknown Java path (400), no EULA agreement and a relative directory.
TEST_F(AdoptOpsTest, RefusalsComeBeforeAnyTask) {
  fs::path dir = HandMade(dir_.path() / "srv", FreePort());
  auto args = [&](const std::string& extra) {
    return R"({"dir":")" + dir.string() +
           R"(","name":"a","core":"vanilla","mc":"1.20.4","launchTarget":"jar:server.jar")" +
           extra + "}";
  };
  ExpectFailures({
      {"instance.adopt", args(R"(,"javaMajor":17,"javaPath":"/nowhere/bin/java","eula":true)"),
       "/nowhere/bin/java 不是已知的 Java 17（见 java.list）", 400},
      {"instance.adopt", args(""), "需要同意 Minecraft EULA 才能开服", 0},
      {"instance.adopt.scan", R"({"dir":"relative"})",
       "请填完整的路径（如 /home/你的用户名/MyServer）", 0},
  });
  // Only dir is given, so the schema's required fields are missing and the call fails with 400.
  DoResult missing = Do("instance.adopt", R"({"dir":"/x"})");  // the schema's required fields
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(*missing.err), 400);
  EXPECT_EQ(Value("task.list", "{}").size(), 0u);
}

}  // namespace
}  // namespace th::ops::catalog::testing
