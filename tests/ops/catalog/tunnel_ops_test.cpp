// The tunnel.* operations through the registry: the acceptance path with the fake frpc,
// credentials never returned, codes, previews and the assistant's proposals.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "fixtures/fakefrpc.h"
#include "support/eventually.h"
#include "tunnel/manager.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kUI;
using testsupport::Eventually;

// The registry here has only the tunnel manager over root_. A fake frpc copied under
// runtimes/frpc/custom runs a script that prints a success line and then waits.
class TunnelOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    tunnel::Options o;
    o.data_root = root_.string();
    o.bus = &bus_;
    // own_port is the management port that tunnel.add refuses as a local port, as
    // FailuresKeepTheManagersTexts checks with 27333.
    o.own_port = 27333;
    tun_ = tunnel::NewManager(o);
    reg_ = New(Env{.Tun = tun_});
    fs::path runtime = root_ / "runtimes" / "frpc" / "custom";
    fs::create_directories(runtime);
    fs::copy_file(th::testing::FakeFrpc(), runtime / "frpc");
    ASSERT_TRUE(util::WriteFile(runtime / "fakefrpc.script",
                                "print [I] [proxy] start proxy success\nwait\n"));
  }
  // Stops every tunnel and waits until none is running before the base teardown, so no frpc
  // process outlives the test.
  void TearDown() override {
    tun_->StopAll();
    EXPECT_TRUE(Eventually([&] {
      for (const auto& s : tun_->List()) {
        if (s.Running) return false;
      }
      return true;
    }));
    CatalogTest::TearDown();
  }
  // Reads tunnel.list fresh on each call and returns its first entry.
  OrderedJson First() { return Value("tunnel.list", "{}")[0]; }

  std::shared_ptr<tunnel::Manager> tun_;
};

constexpr char kAdd[] =
    R"({"provider":"custom","name":"t","serverAddr":"127.0.0.1","serverPort":7000,)"
    R"("remotePort":25565,"localPort":25565,"credential":"abc"})";

TEST_F(TunnelOpsTest, AddStartListStop) {
  OrderedJson added = Value("tunnel.add", kAdd);
  // The first tunnel gets id tun1, and the reply blanks the credential.
  EXPECT_EQ(added["id"], "tun1");
  EXPECT_EQ(added["credential"], "");
  EXPECT_EQ(util::Dump(added).find("abc"), std::string::npos);
  std::string file = util::ReadFile(root_ / "tunnels.json").value_or("");
  // On disk the credential carries the dpapi: prefix rather than the plain text abc.
  EXPECT_NE(file.find("\"credential\": \"dpapi:"), std::string::npos);

  EXPECT_EQ(Value("tunnel.start", R"({"id":"tun1"})"), "ok");
  // online turns true after frpc prints the success line. publicAddr joins serverAddr and
  // remotePort.
  ASSERT_TRUE(Eventually([&] { return First().value("online", false); }));
  OrderedJson t = First();
  EXPECT_EQ(t["running"], true);
  EXPECT_EQ(t["publicAddr"], "127.0.0.1:25565");
  EXPECT_EQ(t["hasCredential"], true);
  EXPECT_EQ(t["credential"], "");
  EXPECT_EQ(t["purpose"], "game");
  std::string toml = util::ReadFile(root_ / "runtimes/frpc/custom/tun1.toml").value_or("");
  // The generated frpc config does not hold the credential either.
  EXPECT_EQ(toml.find("abc"), std::string::npos);

  EXPECT_EQ(Value("tunnel.stop", R"({"id":"tun1"})"), "ok");
  auto console = tun_->Console("tun1");
  // A stop ends with the stop line on that tunnel's console.
  ASSERT_TRUE(Eventually([&] {
    auto lines = console->Lines();
    return !lines.empty() && lines.back() == "[Tarnhold] 隧道已停止";
  }));
  EXPECT_EQ(First()["running"], false);
}

TEST_F(TunnelOpsTest, FailuresKeepTheManagersTexts) {
  Value("tunnel.add", kAdd);
  // Errors keep the manager's texts. Entries without a code check only the message.
  ExpectFailures({
      {"tunnel.update", R"({"id":"tun1","provider":"custom","name":"t","clearCredential":true,)"
                        R"("credential":"x","serverAddr":"127.0.0.1","serverPort":7000,)"
                        R"("remotePort":1,"localPort":2})",
       "要清除凭据，就不要同时填新的凭据"},
      {"tunnel.delete", R"({"id":"tun9"})", "隧道不存在", 404},
      {"tunnel.stop", R"({"id":"tun1"})", "隧道未在运行"},
      {"tunnel.add", R"({"provider":"custom","name":"t","serverAddr":"h","serverPort":7000,)"
                     R"("remotePort":80,"localPort":27333})",
       "本地端口 27333 是 Tarnhold 自己的管理端口，不能穿透到公网（会把管理接口暴露出去）"},
  });
  Value("tunnel.start", R"({"id":"tun1"})");
  ASSERT_TRUE(Eventually([&] { return First()["running"] == true; }));
  // While tun1 runs, an update and a second start are refused.
  ExpectFailures({
      {"tunnel.update", R"({"id":"tun1","provider":"custom","name":"t2","serverAddr":"127.0.0.1",)"
                        R"("serverPort":7000,"remotePort":1,"localPort":2})",
       "请先停止隧道再修改"},
      {"tunnel.start", R"({"id":"tun1"})", "隧道已在运行"},
  });
}

TEST_F(TunnelOpsTest, AssistantProposesStartAndStopAndCannotAdd) {
  Value("tunnel.add", kAdd);
  // The assistant cannot add (403), but its stop and start come back as proposals.
  DoResult add = Do("tunnel.add", kAdd, kAssistant);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(CodeOf(*add.err), 403);

  DoResult stop = Do("tunnel.stop", R"({"id":"tun1"})", kAssistant);
  ASSERT_TRUE(stop.ok()) << stop.err->message();
  ASSERT_TRUE(stop.proposal);
  EXPECT_EQ(stop.proposal->Plan.Summary, "停止隧道「t」");
  EXPECT_EQ(stop.proposal->Plan.Warning, "通过这条隧道连进来的玩家会掉线");
  // Pre records the running state before the stop, which is false here because tun1 never started.
  EXPECT_EQ(stop.proposal->Plan.Pre.at("隧道状态"), "false");

  DoResult start = Do("tunnel.start", R"({"id":"tun1"})", kAssistant);
  ASSERT_TRUE(start.proposal);
  EXPECT_EQ(start.proposal->Plan.Summary, "启动隧道「t」");
  EXPECT_EQ(start.proposal->Plan.Warning, "");

  DoResult missing = Do("tunnel.start", R"({"id":"tun7"})", kAssistant);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(*missing.err), 404);
  EXPECT_EQ(missing.err->message(), "隧道不存在");

  // The list an AI reads holds no credential.
  DoResult list = Do("tunnel.list", "{}", kAssistant);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(util::Dump(list.value).find("dpapi"), std::string::npos);
}

}  // namespace
}  // namespace th::ops::catalog
