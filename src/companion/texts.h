// The short Chinese texts people see about companion work: the title of an action or a
// running task ("采集 oak_log ×16"), a place ("overworld 10, 64, -3") and the one
// sentence that tells how a finished task ended ("采集 oak_log ×16 做完了：…，用时 42 秒。").
//
// An argument is shown only when it has the kind it should have: names only as text,
// counts, durations and coordinates only as JSON numbers (a quoted "3" is not a count).
// Pure functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "companion/records.h"
#include "util/json.h"

namespace th::companion {

// The six result words the mod reports; NormalResult reads every other word as "failed".
std::string NormalResult(std::string_view word);
// Whether a normalised result is a problem (its event is a warning).
bool ProblemResult(std::string_view result);

// The value as a floating number when it is a JSON number; nothing for anything else.
std::optional<double> num(const OrderedJson& v);
// A whole number without a decimal point, anything else with exactly one decimal place.
std::string fmtNum(double f);

// The task's arguments as an object; an empty object without a task, without arguments
// or when they are not an object.
OrderedJson TaskArgs(const Task* t);
// "任务" without a task, else the action title of the task's action and arguments.
std::string TaskTitle(const Task* t);
// The title of an action with its arguments (an object; anything else counts as none).
std::string ActionTitle(std::string_view action, const OrderedJson& args);
// "overworld 10, 64.5, -3": the dimension without "minecraft:" and the coordinates.
std::string posText(std::string_view dim, double x, double y, double z);
// The sentence of a task-finished event, ending in "。".
std::string ResultText(const Event& e);

}  // namespace th::companion
