// tunnelOps: the six tunnel.* operations over the tunnel manager. Each binds its
// arguments and calls the manager; the manager's checks and messages are the rules.
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "tunnel/manager.h"

namespace th::ops::catalog {

namespace {

// The twelve editable fields of a tunnel (an "id" member is not read).
struct tunnelArgs {
  tunnel::Tunnel t;
};
void FromArgs(ops::ArgReader& in, tunnelArgs* out) {
  tunnel::Tunnel& t = out->t;
  in.Get("provider", &t.Provider)
      .Get("name", &t.Name)
      .Get("credential", &t.Credential)
      .Get("proxyId", &t.ProxyID)
      .Get("serverAddr", &t.ServerAddr)
      .Get("serverPort", &t.ServerPort)
      .Get("remotePort", &t.RemotePort)
      .Get("localPort", &t.LocalPort)
      .Get("boundInstance", &t.Bound)
      .Get("autoStart", &t.AutoStart)
      .Get("purpose", &t.Purpose)
      .Get("proto", &t.Proto);
}

struct updateArgs {
  std::string id;
  bool clearCredential = false;
  tunnelArgs rec;
};
void FromArgs(ops::ArgReader& in, updateArgs* out) {
  in.Get("id", &out->id).Get("clearCredential", &out->clearCredential);
  FromArgs(in, &out->rec);
}

struct idArgs {
  std::string id;
};
void FromArgs(ops::ArgReader& in, idArgs* out) { in.Get("id", &out->id); }

const ops::Schema& idSchema() {
  static const ops::Schema s = Object({{"id", String("隧道编号（见 tunnel.list）")}}, {"id"});
  return s;
}

const ops::Schema& updateSchema() {
  static const ops::Schema s = [] {
    ops::Properties p = tunnelFields();
    p.insert_or_assign("id", String("隧道编号"));
    p.insert_or_assign(
        "clearCredential",
        Boolean("删掉存着的凭据，之后启动不带凭据（只有自定义 frps 能这样；这时 credential 要留空）"));
    return Object(std::move(p), {"id"});
  }();
  return s;
}

// The tunnel's view, or 404 "隧道不存在".
Result<tunnel::Status> tunnelState(tunnel::Manager& m, const std::string& id) {
  for (auto& s : m.List()) {
    if (s.T.ID == id) return s;
  }
  return ops::Errorf(404, "隧道不存在");
}

ops::Output okOr(const th::Status& s) {
  if (!s) return s.error();
  return OrderedJson("ok");
}

}  // namespace

void cat::tunnelOps() {
  if (!Tun) return;
  std::shared_ptr<tunnel::Manager> m = Tun;

  reg->Register(ops::Op{
      .Name = "tunnel.list",
      .Title = "查看隧道",
      .Desc = "穿透隧道的配置和状态（不含凭据）：服务商、绑定的实例、公网地址、是否运行、最近一次失败原因"
              "（启动失败、跟随启动失败、frpc 报错或意外退出；跑起来后清空）。",
      .Level = Level::R,
      .Run = [m](const Context&, const Caller&, const Args&) -> Output {
        OrderedJson out = OrderedJson::array();
        for (const auto& s : m->List()) out.push_back(tunnel::ToJson(s));
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "tunnel.add",
      .Title = "新增隧道",
      .Params = Object(tunnelFields()),
      .Level = Level::H,
      .Run = [m](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<tunnelArgs>(args);
        if (!a) return a.error();
        auto added = m->Add(std::move(a->t));
        if (!added) return added.error();
        return tunnel::ToJson(*added);
      },
  });

  reg->Register(ops::Op{
      .Name = "tunnel.update",
      .Title = "修改隧道",
      .Desc = "整体替换隧道配置（运行中不能改）；凭据留空表示不修改，要删掉存着的凭据传 clearCredential。",
      .Params = updateSchema(),
      .Level = Level::H,
      .Run = [m](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<updateArgs>(args);
        if (!a) return a.error();
        return okOr(m->UpdateOpt(a->id, a->clearCredential, std::move(a->rec.t)));
      },
  });

  reg->Register(ops::Op{
      .Name = "tunnel.delete",
      .Title = "删除隧道",
      .Params = idSchema(),
      .Level = Level::H,
      .Run = [m](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<idArgs>(args);
        if (!a) return a.error();
        return okOr(m->Delete(a->id));
      },
  });

  // The plan of a start or stop: the tunnel's name and whether it runs now.
  auto preview = [m](bool stop) {
    return [m, stop](const Context&, const Caller&, const Args& args) -> PlanResult {
      auto a = bind<idArgs>(args);
      if (!a) return a.error();
      auto s = tunnelState(*m, a->id);
      if (!s) return s.error();
      ops::Plan p{.Summary = (stop ? "停止隧道「" : "启动隧道「") + s->T.Name + "」"};
      if (stop) p.Warning = "通过这条隧道连进来的玩家会掉线";
      p.Pre["隧道状态"] = s->Running ? "true" : "false";
      return std::optional<ops::Plan>(std::move(p));
    };
  };

  reg->Register(ops::Op{
      .Name = "tunnel.start",
      .Title = "启动隧道",
      .Desc = "启动这条隧道的 frpc，公网地址稍后显示在隧道列表里。",
      .Params = idSchema(),
      .Level = Level::W,
      .Preview = preview(false),
      .Run = [m](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<idArgs>(args);
        if (!a) return a.error();
        return okOr(m->Start(a->id));
      },
  });

  reg->Register(ops::Op{
      .Name = "tunnel.stop",
      .Title = "停止隧道",
      .Params = idSchema(),
      .Level = Level::D,
      .Preview = preview(true),
      .Run = [m](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<idArgs>(args);
        if (!a) return a.error();
        return okOr(m->Stop(a->id));
      },
  });
}

}  // namespace th::ops::catalog
