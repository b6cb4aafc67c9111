// The companion link through the catalog: a fake game server whose companion mod (the
// fakecompanion program) follows companion.properties, started and stopped through the
// registry; the start hook prepares the file and the link follows the server.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "catalog_fixture.h"
#include "companion/config.h"
#include "companion/service.h"
#include "fixtures/fakecompanion.h"
#include "ops/catalog/companion_ops.h"
#include "support/eventually.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testsupport::Eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CompanionLink : public CatalogTest {
 protected:
  void TearDown() override {
    if (svc_) svc_->Shutdown("测试结束");
    CatalogTest::TearDown();
  }

  // The catalog with a companion service on the fixture's event bus.
  void BuildWithCompanion() {
    Build([this](Env& env) {
      svc_ = companion::New(companion::Deps{
          .instances = std::make_shared<companionInstances>(*mgr_),
          .ClientName = companionClientName(),
          .Subscribe = [this](companion::EventHandler h) { bus_.Subscribe(std::move(h)); }});
      env.Companion = svc_;
    });
  }

  // A fake game server that runs the fake mod, with a hand-written companion file.
  fs::path Server(const std::string& name, const std::string& companion_file) {
    fs::path dir = FakeServer(name);
    EXPECT_TRUE(util::WriteFile(dir / "fakeserver.properties",
                                "companionPeer=" + th::testing::FakeCompanionPath() + "\n"));
    fs::create_directories(dir / "config" / "tarnhold");
    EXPECT_TRUE(util::WriteFile(companion::ConfigPath(dir), companion_file));
    return dir;
  }

  std::string PeerLog(const fs::path& dir) {
    return util::ReadFile(dir / "fakecompanion.log").value_or("");
  }
  size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string OpsLog() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "logs" / "ops")) {
      if (e.is_regular_file()) all += util::ReadFile(e.path()).value_or("");
    }
    return all;
  }

  std::shared_ptr<companion::Service> svc_;
};

TEST_F(CompanionLink, StartPreparesTheFileAndTheLinkFollowsTheServer) {
  const fs::path dir = Server("neo", "enabled=true\n");
  BuildWithCompanion();
  EXPECT_EQ(Value("instance.start", R"({"inst":"neo"})"), "ok");

  // The start hook gave the file a port and a token, kept its LF ends and made it private.
  auto cfg = companion::ReadConfig(dir);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Problem(), "");
  const std::string text = util::ReadFile(companion::ConfigPath(dir)).value_or("");
  EXPECT_TRUE(RE2::FullMatch(text, "enabled=true\nport=(\\d+)\ntoken=[0-9a-f]{32}\n")) << text;
  EXPECT_TRUE(cfg->Port >= companion::kDefaultPort) << cfg->Port;
  struct stat st {};
  ASSERT_EQ(::stat(companion::ConfigPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The mod got the greeting with that token and the program's name, then pings.
  const std::string hello = "recv HELLO protocol=1 token=" + cfg->Token + " name=Tarnhold 3.1.1";
  ASSERT_TRUE(Eventually([&] { return PeerLog(dir).find(hello) != std::string::npos; }, 60s))
      << PeerLog(dir);
  ASSERT_TRUE(Eventually([&] { return Count(PeerLog(dir), "recv PING") >= 2; }, 30s));
  ASSERT_TRUE(Eventually([&] {
    auto s = svc_->LinkState("neo");
    return s && s->phase == companion::Phase::kLive;
  }));

  EXPECT_EQ(Value("instance.stop", R"({"inst":"neo"})"), "ok");
  ASSERT_TRUE(WaitState("neo", "stopped"));
  EXPECT_TRUE(Eventually([&] {
    return PeerLog(dir).find("send END 服务器正在关闭") != std::string::npos;
  })) << PeerLog(dir);
  EXPECT_TRUE(Eventually([&] { return !svc_->LinkState("neo"); }));
  EXPECT_EQ(Count(PeerLog(dir), "recv HELLO"), 1u);  // no reconnect

  // The token stays in the file and the mod: never on the console or in the operation log.
  for (const auto& line : Inst("neo")->Console->Lines()) {
    EXPECT_EQ(line.find(cfg->Token), std::string::npos) << line;
  }
  EXPECT_EQ(OpsLog().find(cfg->Token), std::string::npos);
}

TEST_F(CompanionLink, ASecondServerNamingATakenPortGetsAnotherAtItsStart) {
  const std::string first = "enabled=true\nport=24480\ntoken=0123456789abcdef0123456789abcdef\n";
  const fs::path a = Server("a", first);
  const fs::path b = Server("b", "enabled=true\nport=24480\n");
  BuildWithCompanion();
  EXPECT_EQ(Value("instance.start", R"({"inst":"b"})"), "ok");
  auto cfg = companion::ReadConfig(b);
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->Port, 24480);
  EXPECT_TRUE(cfg->Port > 24480) << cfg->Port;
  EXPECT_EQ(util::ReadFile(companion::ConfigPath(a)).value_or(""), first);  // left alone
  EXPECT_EQ(Value("instance.stop", R"({"inst":"b"})"), "ok");
  ASSERT_TRUE(WaitState("b", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
