// The hooks through which feature services take part in a server's life without this
// package knowing them: a start hook just before a stopped server starts, a line hook
// for every console line, and an automation hook for every automatic action (crash
// restarts, schedules). The Manager holds them (see manager.h); a hook is never called
// with a lock held, so it may call back into the manager.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace th::inst {

// One automatic action, as handed to the automation hook.
struct AutoAction {
  std::string Op;                   // the operation name the action stands for
  std::string Actor;                // who did it ("崩溃自动重启", "定时任务")
  Json Args = Json::object();       // the action's arguments
  std::optional<Error> Err;         // the action's error, none on success
  std::chrono::nanoseconds Dur{0};  // how long it took
};

using StartHook = std::function<void(const std::string& name)>;
// The lines of one read of a server's output, in order; the views are valid only during
// the call. One call per read, not per line: a flood is a million lines.
using LineHook =
    std::function<void(const std::string& name, std::span<const std::string_view> lines)>;
using AutoHook = std::function<void(const AutoAction& action)>;

}  // namespace th::inst
