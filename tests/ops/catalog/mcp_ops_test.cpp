// The mcp.* operations through the registry: who may run them, what they answer, and
// that switching MCP off voids the waiting MCP proposals.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "mcp/service.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;
namespace fs = std::filesystem;

// Registry with an empty Env plus an MCP service started on 27400 with 27333. `TearDown` stops the
// service before the base fixture tears down.
class MCPOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    reg_ = New(Env{});
    mcp_ = NewMCP(reg_.get(), "0123456789abcdef0123456789abcdef");
    mcp_->Start(27400, 27333);
  }
  void TearDown() override {
    mcp_->Stop();
    CatalogTest::TearDown();
  }
  std::shared_ptr<mcp::Service> mcp_;
};

TEST_F(MCPOpsTest, TheFourOperationsComeLastAndArePeoplesOnly) {
  auto ops = reg_->List();
  ASSERT_GE(ops.size(), 4u);
  std::vector<std::string> last;
  // The four `mcp.*` operations are the last four registered, in this order.
  for (size_t i = ops.size() - 4; i < ops.size(); ++i) last.push_back(ops[i]->Name);
  EXPECT_EQ(last, (std::vector<std::string>{"mcp.get", "mcp.set", "mcp.token.reset", "mcp.config"}));

  for (const char* op : {"mcp.set", "mcp.token.reset", "mcp.config"}) {
    SCOPED_TRACE(op);
    // The three changing operations refuse a LAN caller with the "this computer only" message, and
    // refuse the assistant too. `mcp.get` is allowed from LAN and reports `local` false.
    DoResult lan = Do(op, R"({"enabled":true})", kLAN);
    ASSERT_FALSE(lan.ok());
    EXPECT_EQ(lan.err->message(), "MCP 接口的设置仅支持在本机修改");
    EXPECT_FALSE(Do(op, R"({"enabled":true})", kAssistant).ok());
  }
  OrderedJson lan = Value("mcp.get", "{}", kLAN);
  EXPECT_EQ(lan["local"], false);
  EXPECT_EQ(lan["url"], "http://127.0.0.1:27400/mcp");
  EXPECT_EQ(lan["portChanged"], true);
  // `mcp.set` needs `enabled` even from the UI.
  EXPECT_FALSE(Do("mcp.set", "{}").ok()) << "enabled is required";
}

TEST_F(MCPOpsTest, SwitchOnThenCopyTheConfiguration) {
  // `mcp.config` is refused with 400 until MCP is switched on.
  ExpectFailures({{"mcp.config", "{}", "先打开 MCP 接口", 400}});
  OrderedJson on = Value("mcp.set", R"({"enabled":true})");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["tokenSet"], true);
  EXPECT_EQ(on["local"], true);
  EXPECT_TRUE(fs::exists(mcp::DataDir(root_) / "runtime.json"));

  OrderedJson cfg = Value("mcp.config", "{}");
  const std::string token = cfg["token"];
  // The token is 64 characters, and the service accepts it as a Bearer credential.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(cfg["url"], "http://127.0.0.1:27400/mcp");
  EXPECT_EQ(mcp_->auth("Bearer " + token), mcp::Verdict::kAccepted);
  // `mcp.get` never includes the token.
  EXPECT_EQ(util::Dump(Value("mcp.get", "{}")).find(token), std::string::npos)
      << "mcp.get never shows the token";

  Value("mcp.token.reset", "{}");
  const std::string fresh = Value("mcp.config", "{}")["token"];
  EXPECT_NE(fresh, token);
  // After a reset, the old token is rejected with `kWrongToken`.
  EXPECT_EQ(mcp_->auth("Bearer " + token), mcp::Verdict::kWrongToken);

  OrderedJson off = Value("mcp.set", R"({"enabled":false})");
  EXPECT_EQ(off["enabled"], false);
  // No MCP proposals were waiting, so switching off voids none and removes runtime.json.
  EXPECT_EQ(off["pending"], 0);
  EXPECT_FALSE(fs::exists(mcp::DataDir(root_) / "runtime.json"));
}

}  // namespace
}  // namespace th::ops::catalog
