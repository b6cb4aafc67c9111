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

// The system prompt for a player who may (`exec`) or may not have commands run, with the
// companion rules while the server's companion link is live.
std::string systemPrompt(bool exec, bool companions = false);
// The user message for the (masked) question; it lists the companions while their link
// is live.
std::string userMessage(const Job& job, std::string_view question, const LiveSet& live = {});

inline constexpr int kMaxActions = 4;  // companion actions (but "status") per question
inline constexpr std::string_view kCompanionTool = "companion_";
// The companion tools for the operations the mod announced, in the table's order.
std::vector<ai::Tool> companionToolList(const std::vector<std::string>& ops);
// One item per companion ("小方（1 号，主人 Steve，空闲，血量 20/20，在 overworld 0, 64, 0）"),
// joined by "；".
std::string companionLines(const std::vector<Companion>& comps);
// Whether a tool name is one of the companion tools offered for these operations.
bool offeredTool(const std::string& name, const LiveSet& live);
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
