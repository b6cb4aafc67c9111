// The MCP server as start-up makes it, and the four mcp.* operations through which a
// person reads and changes its settings. All are human-only, so no AI caller (the
// assistant, an MCP client, the in-game sources) can switch MCP or read its token; the
// three that change something or give out the token run only for a caller at this
// computer.
#include "ai/service.h"
#include "app/cfkey.h"
#include "app/paths.h"
#include "assistant/redact.h"
#include "mcp/service.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/catalog.h"
#include "ops/registry.h"
#include "platform/system_info.h"
#include "update/update.h"

namespace th::ops::catalog {

namespace {

constexpr char kLocalMsg[] = "MCP 接口的设置仅支持在本机修改";

struct enabledArgs {
  bool enabled = false;
};
void FromArgs(ops::ArgReader& in, enabledArgs* out) { in.Get("enabled", &out->enabled); }

}  // namespace

void mcpOps(ops::Registry* reg, const std::shared_ptr<mcp::Service>& svc) {
  const std::string program = mcp::ProgramName(svc->exe());
  auto view = [svc](const Caller& c) { return Output(OrderedJson(svc->Status(c.Local))); };

  reg->Register(ops::Op{
      .Name = "mcp.get",
      .Title = "查看 MCP 接口",
      .Desc = "开关、接口地址、令牌是否已生成、本次启动以来连过的客户端、等确认的外部 AI 提案数。"
              "不含令牌。",
      .Level = Level::H,
      .NoLog = true,
      .Run = [view](const Context&, const Caller& c, const Args&) { return view(c); },
  });
  reg->Register(ops::Op{
      .Name = "mcp.set",
      .Title = "开关 MCP 接口",
      .Desc = "打开或关闭 MCP 接口。第一次打开时生成令牌；关闭时还没处理的外部 AI 提案作废。",
      .Params = ops::Object({{"enabled", ops::Boolean("打开 MCP 接口")}}, {"enabled"}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<enabledArgs>(args);
        if (!a) return a.error();
        if (Status s = svc->SetEnabled(a->enabled); !s) return ops::Wrap(500, s.error());
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "mcp.token.reset",
      .Title = "重置 MCP 令牌",
      .Desc = "换一个新令牌：HTTP 方式连的客户端要换成新令牌；stdio 方式（" + program +
              " -mcp）不用改。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args&) -> Output {
        if (Status s = svc->ResetToken(); !s) return ops::Wrap(500, s.error());
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "mcp.config",
      .Title = "复制 MCP 配置",
      .Desc = "各家客户端的配置（含令牌明文和 " + program + " 的路径），给本机的界面复制用。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc](const Context&, const Caller&, const Args&) -> Output {
        auto cfg = svc->Config();
        if (!cfg) return cfg.error();
        return OrderedJson(*cfg);
      },
  });
}

std::shared_ptr<mcp::Service> NewMCP(ops::Registry* reg, const std::string& token) {
  auto exe = platform::ExecutablePath();
  auto svc = mcp::New(mcp::Options{
      .reg = reg,
      .dir = mcp::DataDir(app::DataDir()),
      .keys = ai::SecretKeyStore(app::Secrets().path()),
      .redact = assistant::NewRedactor(token),
      .version = std::string(update::kVersion),
      .exe = exe ? *exe : std::string(),
  });
  mcpOps(reg, svc);
  return svc;
}

}  // namespace th::ops::catalog
