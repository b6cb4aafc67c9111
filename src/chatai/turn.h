// The answering turn's pure parts (inside the package): the fixed errors of a turn, the
// player's failure texts, the prompts, the tools offered to the model, the data wrapper
// and what a command's captured console output is reduced to. Any thread.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"
#include "chatai/service.h"
#include "chatai/settings.h"
#include "chatai/state.h"
#include "util/error.h"

namespace th::chatai {

inline constexpr int kMaxRequests = 4;   // model requests per question
inline constexpr int kMaxToolCalls = 6;  // tool calls run per question
inline constexpr int kMaxCommands = 3;   // commands sent per question
inline constexpr size_t kMaxCommandRecord = 220;
inline constexpr size_t kMaxOutputBytes = 2000;
inline constexpr std::chrono::milliseconds kSettle{300};

// The model refused, and the model gave nothing usable.
extern const Error errRefusal;
extern const Error errEmptyReply;
// The fourth reply still asked for tools.
extern const Error errTooManyRequests;
inline constexpr char kTooComplex[] = "这个问题有点复杂，AI 没答完，换个问法试试。";

// What the player is told when the turn failed with `err`.
std::string failText(const Error& err);
// A reply made from the commands and actions done and not done.
std::string summary(const std::vector<CmdRecord>& cmds, const std::vector<ActionRecord>& acts);

// The system prompt for a player who may (`exec`) or may not have commands run.
std::string systemPrompt(bool exec);
// The user message for the (masked) question.
std::string userMessage(const Job& job, std::string_view question);
// The ids of the templates the settings open.
std::set<std::string> enabledTemplates(const Settings& set);
// The `game_info` tool, and `run_command` listing the opened templates in table order.
ai::Tool gameInfoTool();
ai::Tool runCommandTool(const std::set<std::string>& enabled);

// Text handed back by a tool, fenced so that the model takes it as data.
std::string wrapData(std::string_view text);

// Whether the command's answer comes late (a locate).
bool slowCmd(std::string_view command);
// The messages of the captured console lines (no chat or echo lines), one a line, at
// most 2000 bytes ("……" marks a cut).
std::string outputOf(const std::vector<std::string>& lines);

}  // namespace th::chatai
