// Start, stop, kill, restart and console command of one server.
#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

// The arguments of instance.command: the instance name under "inst" and the console command text
// under "cmd".
struct cmdArgs {
  std::string inst;
  std::string cmd;
};
// Fills both fields from the reader's "inst" and "cmd" keys; the Get calls chain on the same
// reader.
void FromArgs(ops::ArgReader& in, cmdArgs* out) {
  in.Get("inst", &out->inst).Get("cmd", &out->cmd);
}

// One of the three plain lifecycle operations.
struct lifecycleRow {
  std::string name, title;
  ops::Level level;
  std::string desc;
  // The Manager member that performs this row's operation on the named instance; Run applies it
  // through managerAction.
  Status (inst::Manager::*action)(std::string_view);
  // The plan's summary and warning for the server as it is.
  std::function<ops::Plan(const inst::Instance&)> plan;
};

// Built anew on each call; lifecycleOps walks it once and registers one operation per row, in the
// order start, stop, kill.
std::vector<lifecycleRow> lifecycleRows() {
  return {
      {.name = "instance.start",
       .title = "启动服务器",
       .level = Level::W,
       .desc = "启动实例；绑定在它上面、开了跟随启动的隧道会跟着拉起。",
       .action = &inst::Manager::Start,
       .plan =
           [](const inst::Instance& in) {
             return ops::Plan{.Summary = fmt::format("启动「{}」", in.Name)};
           }},
      {.name = "instance.stop",
       .title = "停止服务器",
       .level = Level::D,
       .desc =
           "发送 stop 命令，保存世界后停止；30 秒没停下就强制结束。开了跟随启动的隧道随后跟着停。",
       .action = &inst::Manager::Stop,
       .plan =
           [](const inst::Instance& in) {
             // Stop and kill add onlineWarning for the server as it is, while start's plan carries
             // only a summary.
             return ops::Plan{.Summary = fmt::format("停止「{}」（先保存世界）", in.Name),
                              .Warning = onlineWarning(in, "停服")};
           }},
      {.name = "instance.kill",
       .title = "强制结束服务器",
       .level = Level::D,
       .desc = "立即结束进程，不保存世界。",
       .action = &inst::Manager::Kill,
       .plan =
           [](const inst::Instance& in) {
             return ops::Plan{.Summary = fmt::format("强制结束「{}」", in.Name),
                              .Warning = onlineWarning(in, "不会保存世界，可能丢失最近的进度")};
           }},
  };
}

}  // namespace

void cat::lifecycleOps() {
  // Every registered lambda holds this shared pointer, so the catalog stays alive as long as the
  // registry keeps the operations; shared_from_this needs the catalog to be owned by a shared_ptr
  // already.
  auto self = shared_from_this();
  for (auto& row : lifecycleRows()) {
    // The member pointer and plan are copied out because the vector from lifecycleRows is a
    // temporary gone after the loop, so the lambdas must not refer to row.
    auto action = row.action;
    auto plan = row.plan;
    reg->Register(ops::Op{
        .Name = row.name,
        .Title = row.title,
        .Desc = row.desc,
        .Params = withInst({}),
        .Level = row.level,
        // No state rule here: the manager's action refuses a wrong state itself.
        .Preview = [self, plan](const Context&, const Caller&, const Args& args) -> PlanResult {
          // Lifecycle operations take only the instance argument, so instArgs is bound rather than
          // cmdArgs.
          auto a = bind<instArgs>(args);
          if (!a) return a.error();
          auto got = self->statusPre(a->inst);
          if (!got) return got.error();
          // The row's plan supplies Summary and Warning, then Pre is moved in from statusPre so
          // each lifecycle preview also shows the current status.
          ops::Plan p = plan(*got->in);
          p.Pre = std::move(got->pre);
          return std::optional<ops::Plan>(std::move(p));
        },
        .Run = [self, action](const Context&, const Caller&, const Args& args) -> Output {
          auto a = bind<instArgs>(args);
          if (!a) return a.error();
          // managerAction supplies the Manager, and the row's member pointer is called on it with
          // the instance name.
          return self->managerAction(a->inst,
                                     [&](inst::Manager& m) { return (m.*action)(a->inst); });
        },
    });
  }

  reg->Register(ops::Op{
      .Name = "instance.restart",
      .Title = "重启服务器",
      .Desc = "先保存世界并停止（最多等 40 秒），停下来之后再启动。改了配置、换了 "
              "Java、禁用了模组之后，"
              "用它让改动生效。服务器要在运行。",
      .Params = withInst({}),
      .Level = Level::D,
      // Only a running (or starting) server is worth proposing a restart for.
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto got = self->statusPre(a->inst);
        if (!got) return got.error();
        // Only "running" and "starting" pass; any other status value ends the preview with a 400
        // that points to instance.start.
        const std::string& state = got->pre["服务器状态"];
        if (state != "running" && state != "starting") {
          return ops::Errorf(400, "「{}」没在运行，不用重启；要启动请用 instance.start",
                             got->in->Name);
        }
        // Unlike the lifecycle rows, this plan is built in place, with Pre moved in alongside the
        // summary and warning.
        return std::optional<ops::Plan>(
            ops::Plan{.Summary = fmt::format("重启「{}」（先保存世界）", got->in->Name),
                      .Warning = onlineWarning(*got->in, "重启"),
                      .Pre = std::move(got->pre)});
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        return self->managerAction(a->inst, [&](inst::Manager& m) { return m.Restart(a->inst); });
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.command",
      .Title = "执行控制台命令",
      .Desc = "向服务器控制台发送一条命令（不带开头的 /）。控制台命令能做任何事。",
      .Params = withInst({{"cmd", String("命令，如 say hi")}}),
      .Level = Level::D,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // Preview and Run both bind cmdArgs, so the command text is read together with the
        // instance name.
        auto a = bind<cmdArgs>(args);
        if (!a) return a.error();
        auto got = self->statusPre(a->inst);
        if (!got) return got.error();
        // The summary shows the command trimmed of surrounding spaces and names the instance by
        // the argument rather than by the instance's Name, while Run sends a->cmd untrimmed.
        return std::optional<ops::Plan>(ops::Plan{
            .Summary = fmt::format("在「{}」的控制台执行：{}", a->inst, util::TrimSpace(a->cmd)),
            .Warning = "控制台命令可以做任何事，请确认命令无误",
            .Pre = std::move(got->pre)});
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<cmdArgs>(args);
        if (!a) return a.error();
        return self->managerAction(
            a->inst, [&](inst::Manager& m) { return m.CommandEcho(a->inst, a->cmd, ""); });
      },
  });
}

}  // namespace th::ops::catalog
