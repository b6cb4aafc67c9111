// What the chat AI sees of the companions: the companion service reaches it only
// through the `Companions` interface, which the composition root implements over that
// service. Players address a live companion by writing "@" and its name instead of the
// AI's prefix; `addressed` tells which companion a typed prefix names.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::chatai {

// One companion in the game world.
struct Companion {
  int64_t ID = 0;
  std::string Name;
  std::string Owner;
  std::string Dim;
  double X = 0, Y = 0, Z = 0;
  double Health = 0, MaxHealth = 0;
  std::string State;  // "idle", "starting", "busy", ...
  std::string Task;   // the title of its current task; empty when it has none
};

// Who asked for an action: the player and the companion the player addressed.
struct Origin {
  std::string Player;
  std::string Companion;
};

// A task a companion started.
struct TaskRef {
  int64_t ID = 0;
  int64_t Timeout = 0;  // seconds, 0 for none
  std::string Title;    // "采集 oak_log ×16"
};

// What the companion mod answered to one action.
struct ActResult {
  OrderedJson Reply = OrderedJson::object();  // the mod's whole reply
  bool OK = false;
  std::string Code;
  std::string Error;
  std::optional<chatai::Companion> Companion;  // the companion that acted
  std::optional<TaskRef> Task;                 // the task started
  OrderedJson Sent = OrderedJson::object();    // the arguments really sent
};

// A task that ended, to be told to the player who asked for it.
struct Finished {
  std::string Inst;
  chatai::Origin Origin;
  std::string Companion;  // its name
  int64_t TaskID = 0;
  std::string Op;
  std::string Result;  // "done" for success, other words otherwise
  std::string Text;    // the sentence that tells how it ended
};

// The live companions of one server.
struct LiveSet {
  std::vector<Companion> Companions;  // by id
  std::vector<std::string> Ops;       // the operations the mod announced
  bool Live = false;                  // the link to the mod is up
};

class Companions {
 public:
  virtual ~Companions() = default;
  // One action for `origin`; an error only when it could not be asked (the mod's
  // refusal is a result with OK false).
  virtual Result<ActResult> Act(std::stop_token stop, const std::string& inst,
                                const std::string& op, const OrderedJson& args,
                                const Origin& origin) = 0;
  virtual LiveSet Live(const std::string& inst) = 0;
};

// The name of the companion that the typed prefix names ("@" and its name, compared as
// prefixes are), as the mod spells it; empty when the prefix is one of the AI's own or
// names no live companion.
std::string addressed(std::string_view typed, const std::vector<std::string>& own,
                      const std::vector<Companion>& live);

}  // namespace th::chatai
