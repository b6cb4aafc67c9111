// playerOps: instance.players.get and the seven player writes.
//
// A write goes to the instance manager's PlayerAction, which sends the game's own
// command to a running server and edits the list file of a stopped one; its errors pass
// through unchanged (an unknown server too: only the previews look the server up, with
// 404).
#include <map>
#include <vector>

#include "inst/manager.h"
#include "inst/players.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"

namespace th::ops::catalog {

namespace {

struct playerArgs {
  std::string inst;
  std::string player;
};
void FromArgs(ops::ArgReader& in, playerArgs* out) {
  in.Get("inst", &out->inst).Get("player", &out->player);
}

// The operation of each player action.
const std::map<std::string, std::string, std::less<>>& playerActionOps() {
  static const auto* ops = new std::map<std::string, std::string, std::less<>>{
      {"whitelist-add", "instance.whitelist.add"},
      {"whitelist-remove", "instance.whitelist.remove"},
      {"op", "instance.players.op"},
      {"deop", "instance.players.deop"},
      {"kick", "instance.players.kick"},
      {"ban", "instance.players.ban"},
      {"pardon", "instance.players.pardon"},
  };
  return *ops;
}

// One player write: its action, title, level and preview summary (player, then
// instance).
struct playerRow {
  std::string action, title;
  ops::Level level;
  std::string summary;
};

std::vector<playerRow> playerRows() {
  return {
      {"whitelist-add", "加入白名单", Level::W, "把 {} 加进「{}」的白名单"},
      {"whitelist-remove", "移出白名单", Level::W, "把 {} 移出「{}」的白名单"},
      {"op", "设为管理员", Level::D, "把 {} 设为「{}」的管理员（op）"},
      {"deop", "取消管理员", Level::D, "取消 {} 在「{}」的管理员身份"},
      {"kick", "踢出玩家", Level::D, "把 {} 踢出「{}」"},
      {"ban", "封禁玩家", Level::D, "封禁 {}（「{}」）"},
      {"pardon", "解除封禁", Level::D, "解除 {} 在「{}」的封禁"},
  };
}

}  // namespace

void cat::playerOps() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.players.get",
      .Title = "查看玩家名单",
      .Desc = "在线玩家，以及白名单、管理员、封禁三份名单。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto m = self->manager(a->inst);
        if (!m) return m.error();
        auto lists = (*m)->GetPlayers(a->inst);
        if (!lists) return lists.error();
        return inst::ToJson(*lists);
      },
  });

  for (const auto& row : playerRows()) {
    const std::string action = row.action;
    const std::string summary = row.summary;
    reg->Register(ops::Op{
        .Name = playerActionOps().at(action),
        .Title = row.title,
        .Desc = "服务器运行中走控制台命令；停止时直接改名单文件（踢人要求运行中）。",
        .Params = withInst({{"player", String("玩家名，1–16 位字母、数字、下划线")}}, {"player"}),
        .Level = row.level,
        // The manager refuses a wrong state itself (a kick needs a running server).
        .Preview = [self, summary](const Context&, const Caller&, const Args& args) -> PlanResult {
          auto a = bind<playerArgs>(args);
          if (!a) return a.error();
          auto got = self->statusPre(a->inst);
          if (!got) return got.error();
          return std::optional<ops::Plan>(
              ops::Plan{.Summary = fmt::format(fmt::runtime(summary), a->player, a->inst),
                        .Pre = std::move(got->pre)});
        },
        .Run = [self, action](const Context&, const Caller&, const Args& args) -> Output {
          auto a = bind<playerArgs>(args);
          if (!a) return a.error();
          return self->managerCall(a->inst, [&](inst::Manager& m) {
            return m.PlayerAction(a->inst, action, a->player);
          });
        },
    });
  }
}

}  // namespace th::ops::catalog
