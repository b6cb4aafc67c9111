// instance.list, task.list, task.get, instance.delete and instance.opendir.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "support/scoped_env.h"
#include "tasks/manager.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;

namespace fs = std::filesystem;
using InstanceOps = CatalogTest;

TEST_F(InstanceOps, ListWithoutServersIsEmptyList) {
  Build();
  // With no servers, the value dumps to an empty JSON array.
  EXPECT_EQ(util::Dump(Value("instance.list", "{}")), "[]");
}

TEST_F(InstanceOps, ListRowsHoldEveryField) {
  std::string portable = (root_ / "runtimes" / "java-21" / "bin" / "java").string();
  Server("alpha", {{"core", "velocity"},
                   {"build", "1.2.3"},
                   {"javaPath", portable},
                   {"javaMajor", 21},
                   {"extraJvm", {"-XX:+UseG1GC"}},
                   {"consoleEncoding", "gbk"},
                   {"adopted", true},
                   {"createdAt", "2025-03-14T09:30:00.5+08:00"}});
  ASSERT_TRUE(util::WriteFile(root_ / "servers" / "alpha" / "server.properties",
                              "#c\nmotd=A \\u4e2d Server\nmotd=second\nmax-players= 8 \n"
                              "server-port=25570\n"));
  Server("beta", {{"core", "nosuchcore"}, {"createdAt", "2024-01-01T00:00:00Z"}});
  Build();

  OrderedJson list = Value("instance.list", "{}");
  ASSERT_EQ(list.size(), 2u);
  const OrderedJson& a = list[0];  // newest creation first
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  // OrderedJson keeps insertion order, so this pins the order in which rows are built, and any
  // text that must match the dump byte for byte depends on it.
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "name",       "core",       "kind",    "mc",        "build",           "javaMajor",
          "javaSource", "javaPath",   "adopted", "xmxMb",     "xmsMb",           "port",
          "status",     "motd",       "dir",     "createdAt", "consoleEncoding", "onlineCount",
          "uptimeSec",  "maxPlayers", "extraJvm"}));
  EXPECT_EQ(a["name"], "alpha");
  // The velocity core makes the row's kind proxy.
  EXPECT_EQ(a["kind"], "proxy");
  EXPECT_EQ(a["build"], "1.2.3");
  EXPECT_EQ(a["javaMajor"], 21);
  // The javaPath lies under root_/runtimes, which makes the source portable.
  EXPECT_EQ(a["javaSource"], "portable");
  EXPECT_EQ(a["adopted"], true);
  // Neither memory setting is given, so the defaults of 1024 and 512 are shown.
  EXPECT_EQ(a["xmxMb"], 1024);
  EXPECT_EQ(a["xmsMb"], 512);
  EXPECT_EQ(a["port"], 25570);
  EXPECT_EQ(a["status"], "stopped");
  EXPECT_EQ(a["motd"], "A 中 Server");
  EXPECT_EQ(a["dir"], (root_ / "servers" / "alpha").string());
  // The creation time is shown in the offset it was stored with, cut to minutes: 09:30:00.5+08:00
  // becomes 09:30.
  EXPECT_EQ(a["createdAt"], "2025-03-14 09:30");  // in the zone it was stored with
  EXPECT_EQ(a["consoleEncoding"], "gbk");
  EXPECT_EQ(a["onlineCount"], 0);
  EXPECT_EQ(a["uptimeSec"], 0);
  EXPECT_EQ(a["maxPlayers"], 8);
  EXPECT_EQ(a["extraJvm"], (OrderedJson{"-XX:+UseG1GC"}));

  // The older server sorts second and shows the defaults: unknown core as game, empty motd, 20
  // players, port 25565, encoding auto and an empty extraJvm.
  const OrderedJson& b = list[1];
  EXPECT_EQ(b["name"], "beta");
  EXPECT_EQ(b["createdAt"], "2024-01-01 00:00");
  EXPECT_EQ(b["kind"], "game");
  EXPECT_EQ(b["javaSource"], "local");
  EXPECT_EQ(b["motd"], "");
  EXPECT_EQ(b["maxPlayers"], 20);
  EXPECT_EQ(b["port"], 25565);
  EXPECT_EQ(b["consoleEncoding"], "auto");
  EXPECT_EQ(util::Dump(b["extraJvm"]), "[]");
}

TEST_F(InstanceOps, ListTextIsTheTextOfTheListValue) {
  Build();
  DoResult empty = reg_->DoText({}, "instance.list", "{}", kUI);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.text);
  // Even an empty list comes back as text, not as a missing text.
  EXPECT_EQ(*empty.text, "[]");

  // Values that a JSON string must escape or mend, beside plain ones.
  Server("alpha", {{"javaPath", (root_ / "runtimes" / "java-21" / "bin" / "java").string()},
                   {"extraJvm", {"-Dtitle=\"a\\b\"", "-Xss1m"}},
                   {"adopted", true},
                   {"createdAt", "2025-03-14T09:30:00.5+08:00"}});
  ASSERT_TRUE(util::WriteFile(root_ / "servers" / "alpha" / "server.properties",
                              "motd=\\u00a7a\u4e2d\\u6587\\n\\t\"x\" \xff end\nmax-players=7\n"
                              "server-port=25570\n"));
  Server("beta", {{"core", "velocity"}, {"createdAt", "2024-01-01T00:00:00Z"}});
  Server("gamma 服");
  Build();
  DoResult text = reg_->DoText({}, "instance.list", "{}", kUI);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text.text);
  const OrderedJson value = Value("instance.list", "{}");
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(*text.text, util::Dump(value));
  EXPECT_NE(text.text->find("\\\""), std::string::npos) << "the quotes came out escaped";
}

TEST_F(InstanceOps, MaxPlayersFallsBackTo20) {
  // Zero, a negative number, a word, an empty value and a number with trailing letters all fall
  // back to 20. Each round rewrites the same server and builds again.
  for (const char* value : {"0", "-4", "many", "", "12x"}) {
    SCOPED_TRACE(value);
    Server("alpha");
    ASSERT_TRUE(util::WriteFile(root_ / "servers" / "alpha" / "server.properties",
                                std::string("max-players=") + value + "\n"));
    Build();
    EXPECT_EQ(Value("instance.list", "{}")[0]["maxPlayers"], 20);
  }
}

TEST_F(InstanceOps, JavaSourceTellsPortableFromLocal) {
  struct Case {
    std::string path;
    const char* source;
  };
  // Only a path inside root_/runtimes counts as portable. A folder that merely starts with
  // "runtimes", a path that leaves it through "..", a system path, a bare command and an empty
  // path are all local.
  const Case cases[] = {
      {(root_ / "runtimes" / "java-17" / "bin" / "java").string(), "portable"},
      {(root_ / "runtimes-old" / "java").string(), "local"},
      {(root_ / "runtimes" / ".." / "java").string(), "local"},
      {"/usr/lib/jvm/java-17/bin/java", "local"},
      {"java", "local"},
      {"", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Server("alpha", {{"javaPath", c.path}});
    Build();
    EXPECT_EQ(Value("instance.list", "{}")[0]["javaSource"], c.source);
  }
}

TEST_F(InstanceOps, TaskListAndGet) {
  Build();
  EXPECT_EQ(util::Dump(Value("task.list", "{}")), "[]");
  // Each task is made with a title and its step names; only t1 is finished.
  auto t1 = mgr_->Tasks().New("下载 Java 21", {"下载", "解压"});
  auto t2 = mgr_->Tasks().New("创建服务器 alpha（paper 1.20.4）", {"准备"});
  t1.task->Finish("完成");

  OrderedJson list = Value("task.list", "{}");
  ASSERT_EQ(list.size(), 2u);
  // Newest first: t2 comes before t1.
  EXPECT_EQ(list[0]["id"], t2.task->ID());
  EXPECT_EQ(list[1]["id"], t1.task->ID());

  OrderedJson snap = Value("task.get", R"({"id":")" + t1.task->ID() + R"("})");
  EXPECT_EQ(snap["title"], "下载 Java 21");
  EXPECT_EQ(snap["ended"], true);
  EXPECT_TRUE(snap.contains("steps"));

  // An unknown id is refused with 404 and the fixed message.
  DoResult missing = Do("task.get", R"({"id":"t99"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err->message(), "任务不存在");
  EXPECT_EQ(CodeOf(*missing.err), 404);
}

TEST_F(InstanceOps, UnknownServerIs404ForEveryServerOperation) {
  Build();
  for (const char* op : {"instance.start", "instance.stop", "instance.kill", "instance.restart",
                         "instance.command", "instance.delete", "instance.opendir"}) {
    SCOPED_TRACE(op);
    // The one argument object also carries cmd, so the same call fits instance.command.
    DoResult r = Do(op, R"({"inst":"ghost","cmd":"list"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message(), "服务器「ghost」不存在");
    EXPECT_EQ(CodeOf(*r.err), 404);
  }
  // Previews look the server up too: an AI caller's proposal is refused with the 404.
  DoResult p = Do("instance.stop", R"({"inst":"ghost"})", kAssistant);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(CodeOf(*p.err), 404);
}

TEST_F(InstanceOps, DeleteRemovesFromListAndIsLogged) {
  fs::path dir = Server("alpha");
  Build();
  // The delete leaves a backup of instance.json in the server's folder.
  EXPECT_EQ(Value("instance.delete", R"({"inst":"alpha"})"), "ok");
  EXPECT_EQ(util::Dump(Value("instance.list", "{}")), "[]");
  EXPECT_TRUE(fs::exists(dir / "instance.json.bak"));

  OrderedJson log = Value("ops.log", "{}");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["op"], "instance.delete");
  EXPECT_EQ(log[0]["inst"], "alpha");
  // The one log entry records the operation, the server and the source ui.
  EXPECT_EQ(log[0]["src"], "ui");

  // Human-only: the assistant cannot even propose it.
  Server("beta");
  Build();
  DoResult ai = Do("instance.delete", R"({"inst":"beta"})", kAssistant);
  ASSERT_FALSE(ai.ok());
  EXPECT_EQ(CodeOf(*ai.err), 403);
}

TEST_F(InstanceOps, OpenDirIsLocalOnlyAndNotLogged) {
  Server("alpha");
  Build();
  // A LAN caller is refused with 403 before anything is opened.
  DoResult lan = Do("instance.opendir", R"({"inst":"alpha"})", kLAN);
  ASSERT_FALSE(lan.ok());
  EXPECT_EQ(lan.err->message(), "打开文件夹仅支持在本机操作（远程管理时请在主机上操作）");
  EXPECT_EQ(CodeOf(*lan.err), 403);

  EXPECT_EQ(Value("instance.opendir", R"({"inst":"alpha"})"), "ok");
  // A local caller succeeds, and opendir writes nothing to the log.
  EXPECT_EQ(util::Dump(Value("ops.log", "{}")), "[]");
}

// Where nothing can show a folder, the answer says so in Chinese and where the folder is,
// so that the page can offer the path to copy.
TEST_F(InstanceOps, OpenDirWhereNothingCanShowItSaysWhereTheFolderIs) {
  const fs::path dir = Server("alpha");
  fs::create_directories(dir / "world");
  const fs::path no_opener = root_ / "bin-without-opener";
  fs::create_directories(no_opener);
  struct Case {
    std::string name;
    bool display;
    std::string path_env;  // "" = unchanged
    std::string sub, why;
  };
  const Case cases[] = {
      {"no desktop", false, "", "world", "这台电脑没有图形桌面"},
      {"no xdg-open on PATH", true, no_opener.string(), "",
       "这台电脑上没有装打开文件夹用的 xdg-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the registry with the opener name and whether a display exists.
    mgr_opener_ = "xdg-open";
    mgr_display_ = c.display;
    Build();
    std::optional<th::testing::ScopedEnv> path;
    // PATH is replaced only for the case that names a folder; ScopedEnv puts it back at the end of
    // the iteration.
    if (!c.path_env.empty()) path.emplace("PATH", c.path_env);
    // A non-empty sub names a folder inside the server's folder, and that folder is the one the
    // message must give.
    DoResult r = Do("instance.opendir", OrderedJson{{"inst", "alpha"}, {"sub", c.sub}}.dump());
    ASSERT_FALSE(r.ok());
    const std::string folder = c.sub.empty() ? dir.string() : (dir / c.sub).string();
    EXPECT_EQ(r.err->message(), c.why + "，没法在这里打开文件夹。它在：" + folder);
    // Both cases answer 409, with the reason followed by the full folder path.
    EXPECT_EQ(CodeOf(*r.err), 409);
  }
}

}  // namespace
}  // namespace th::ops::catalog
