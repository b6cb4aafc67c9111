// The assistant on the application's own registry: the tools it offers, the prompt's
// tool names, and the context pack of a real server folder.
#include <gtest/gtest.h>

#include <set>

#include "app/paths.h"
#include "assistant/tools.h"
#include "fixture.h"
#include "inst/manager.h"
#include "ops/catalog/catalog.h"
#include "ops/op.h"
#include "util/files.h"

namespace th::assistant::testing {
namespace {

namespace fs = std::filesystem;

// Runs the assistant against the real operation catalog and a manager over one server folder
// written on disk.
class CatalogAssistantTest : public AssistantTest {
 protected:
  // Left empty so that no demo operations are registered alongside the catalog's own.
  void RegisterDemo() override {}  // the catalog's own operations instead
  void SetUp() override {
    fs::path root = dir_.path() / "root";
    // The server folder, with instance.json and server.properties, exists before InitAt so that
    // the manager finds it.
    fs::create_directories(root / "servers" / "生存服");
    ASSERT_TRUE(app::InitAt(root.string()).ok());
    OrderedJson s = {{"name", "生存服"},          {"core", "vanilla"},       {"mc", "1.20.1"},
                     {"javaMajor", 17},            {"javaPath", "/usr/bin/java"}, {"xmxMb", 1024},
                     {"xmsMb", 512},               {"launchTarget", "jar:server.jar"},
                     {"createdAt", "2024-05-01T08:30:00Z"}};
    ASSERT_TRUE(util::WriteFile(root / "servers" / "生存服" / "instance.json", util::Dump(s)));
    ASSERT_TRUE(util::WriteFile(root / "servers" / "生存服" / "server.properties", "online-mode=false\n"));
    mgr_ = inst::NewManager(inst::ManagerOptions{.opener = "true"});
    // mgr_ is made before the base setup runs, because MakeRegistry reads it.
    AssistantTest::SetUp();
  }
  void TearDown() override {
    // Teardown runs in the reverse order of setup: the base first, then the manager.
    AssistantTest::TearDown();
    mgr_.reset();
  }
  // The catalog's registry takes the place of the demo one.
  void MakeRegistry() override {
    // The registry is given a raw pointer to the manager, so mgr_ must outlive its use.
    reg_ = ops::catalog::New(ops::catalog::Env{.Mgr = mgr_.get(), .AI = ai_, .Port = 27333, .Token = kToken});
  }
  std::unique_ptr<inst::Manager> mgr_;
};

TEST_F(CatalogAssistantTest, PromptToolsExist) {
  std::set<std::string> all;
  for (const auto& op : reg_->List()) all.insert(ops::ToolName(op->Name));
  // Every tool named by the prompt must be registered.
  for (const std::string& name : promptToolNames()) {
    EXPECT_TRUE(all.count(name)) << name << " is named by the prompt but not registered";
  }
  // No tool offered to the assistant may be hidden or at level H.
  ToolSet set = tools(*reg_, {"assistant", "本机", "s_000000000001", true});
  for (const auto& t : set.list) {
    EXPECT_FALSE(hiddenOps().count(set.map.at(t.Name))) << t.Name;
    EXPECT_NE(reg_->Op(set.map.at(t.Name))->Level, ops::Level::H) << t.Name;
  }
  // instance_list is offered, while ops_log is not.
  EXPECT_TRUE(set.map.count("instance_list"));
  EXPECT_FALSE(set.map.count("ops_log"));
}

TEST_F(CatalogAssistantTest, ContextOfARealServer) {
  std::string id = NewSession("生存服");
  auto p = svc_->Context({}, Local(), id);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string text = (*p)["text"];
  // The info line and online-mode come from the files written in SetUp.
  EXPECT_NE(text.find("## 实例信息\n名称：生存服；核心：vanilla（Minecraft 1.20.1）；状态：stopped"), std::string::npos) << text;
  EXPECT_NE(text.find("online-mode：false"), std::string::npos) << text;
  EXPECT_NE(text.find("## Tarnhold 本地规则的结论"), std::string::npos) << text;
}

}  // namespace
}  // namespace th::assistant::testing
