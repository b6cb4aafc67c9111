// The player-action route and the background-image list.

#include <algorithm>
#include <filesystem>

#include "app/paths.h"
#include "ops/registry.h"
#include "util/text.h"
#include "web/call.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/static.h"

namespace th::web {

namespace {

struct PlayerBody {
  std::string action;
  std::string player;
};
void FromArgs(ops::ArgReader& in, PlayerBody* out) {
  in.Get("action", &out->action).Get("player", &out->player);
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& playerActionOps() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"whitelist-add", "instance.whitelist.add"},
      {"whitelist-remove", "instance.whitelist.remove"},
      {"op", "instance.players.op"},
      {"deop", "instance.players.deop"},
      {"kick", "instance.players.kick"},
      {"ban", "instance.players.ban"},
      {"pardon", "instance.players.pardon"},
  };
  return table;
}

void Server::handlePlayerAction(Exchange& ex) {
  // The operation is named by the body, so the access check before reading it asks
  // whether the caller may run any player operation at all.
  ops::Caller caller = callerOf(ex.req);
  std::optional<Error> refusal;
  bool any = false;
  for (const auto& [word, op] : playerActionOps()) {
    Status s = ops_.Check(caller, op);
    if (s.ok()) {
      any = true;
      break;
    }
    if (!refusal) refusal = s.error();
  }
  if (!any && refusal) return writeErrCoded(ex.res, *refusal);

  PlayerBody body;
  if (Status s = readJSON(ex, &body, kMaxJSONBody); !s) {
    return writeErr(ex.res, s.error().code() == 0 ? 400 : s.error().code(), s.error());
  }
  const auto& table = playerActionOps();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& row) { return row.first == body.action; });
  if (it == table.end()) return writeErr(ex.res, 400, Error("未知操作: " + body.action));
  Do(ex, it->second, args(OrderedJson{{"inst", ex.PathValue("name")}, {"player", body.player}}));
}

void Server::handleBGList(Exchange& ex) {
  // The same pictures GET /bg/{name} serves, so that every listed name can be shown.
  auto names = BGImageNames((std::filesystem::path(app::DataDir()) / "bg").string());
  writeJSON(ex.res, OrderedJson{{"images", names}});
}

}  // namespace th::web
