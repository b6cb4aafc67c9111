// `instance.create`: a new server from a core, as a background task of the instance
// manager. The EULA and the folder are a person's to give: AI and in-game callers
// never pass them, so their proposal carries the consent box that the confirming
// person ticks, and the folder is always the default one for them.
#include <fmt/format.h>

#include "inst/create.h"
#include "inst/create_files.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

struct createArgs : inst::CreateReq {};
void FromArgs(ops::ArgReader& in, createArgs* out) { bindCreateReq(in, out); }

}  // namespace

void bindCreateReq(ops::ArgReader& in, inst::CreateReq* out) {
  in.Get("name", &out->Name)
      .Get("core", &out->Core)
      .Get("mc", &out->MC)
      .Get("build", &out->Build)
      .Get("xmxMb", &out->XmxMB)
      .Get("port", &out->Port)
      .Get("eula", &out->EULA)
      .Get("onlineMode", &out->OnlineMode)
      .Get("allowFlight", &out->AllowFlight)
      .Get("motd", &out->MOTD)
      .Get("difficulty", &out->Difficulty)
      .Get("gamemode", &out->Gamemode)
      .Get("localSource", &out->LocalSource)
      .Get("root", &out->Root);
}

namespace {

// Sources whose callers may not choose where on this computer a folder is made.
bool MayChooseRoot(const Caller& c) {
  return c.Local && c.Source != kSourceAssistant && c.Source != kSourceGameChat &&
         c.Source != kSourceCompanion && c.Source != kSourceMCP;
}

}  // namespace

void cat::instanceCreateOp() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.create",
      .Title = "新建服务器",
      .Desc = "在后台下载核心与 Java 并生成配置，返回任务编号（进度见 task.get）。Minecraft EULA "
              "由用户在确认卡片上自己勾选同意，不用也不能替用户传；存放目录用默认的。",
      .Params = Object(createFields()),
      .Level = Level::W,
      .HumanParams = {"eula", "root"},
      .Consent =
          ops::Consent{
              .Param = "eula",
              .Text = "我已阅读并同意 Minecraft EULA",
              .URL = std::string(inst::kEULAURL),
              // An unknown or missing core needs the box too.
              .Need =
                  [](const Args& args) {
                    auto a = bind<createArgs>(args);
                    return !a || mcsrc::KindOf(a->Core) != "proxy";
                  },
          },
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<createArgs>(args);
        if (!a) return a.error();
        bool taken = self->Mgr != nullptr && self->Mgr->Get(util::TrimSpace(a->Name)).ok();
        return ops::Plan{
            .Summary = fmt::format("新建服务器「{}」（{} {}）", a->Name, a->Core, a->MC),
            .Pre = {{"服务器名称", taken ? "已占用" : "未占用"}},
        };
      },
      .Run = [self](const Context&, const Caller& caller, const Args& args) -> Output {
        auto a = bind<createArgs>(args);
        if (!a) return a.error();
        if (!MayChooseRoot(caller)) a->Root.clear();
        if (self->Mgr == nullptr) return ops::Errorf(500, "实例管理器还没有准备好");
        auto id = self->Mgr->CreateAsync(*a);
        if (!id) return id.error();
        return OrderedJson{{"taskId", *id}};
      },
  });
}

}  // namespace th::ops::catalog
