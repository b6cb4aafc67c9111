// The assistant's tools and system prompt.
//
// The assistant acts only through the operation registry: every operation its caller
// may run, directly or as a proposal, is one tool, and nothing else is. The tool list,
// the map from tool name back to operation and the prompt are fixed when a session is
// made. The MCP server builds its own tool list with ToolOps and ToolDesc.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"
#include "ops/level.h"

namespace th::ops {
class Registry;
struct Op;
}  // namespace th::ops

namespace th::assistant {

// Operations never offered as tools, whoever asks.
const std::set<std::string, std::less<>>& hiddenOps();

inline constexpr std::string_view kWriteNote = "（写操作：调用后先生成确认卡片，用户确认后才执行）";
inline constexpr std::string_view kDangerNote =
    "（危险操作：调用后先生成确认卡片，用户确认时还要再勾选一次）";

// The operations the caller may use as tools, in registration order, hidden ones left out.
std::vector<std::shared_ptr<const ops::Op>> ToolOps(const ops::Registry& reg, const ops::Caller& caller);

// The tools offered to the model and the map tool name → operation name.
struct ToolSet {
  std::vector<ai::Tool> list;
  std::map<std::string, std::string> map;
};
ToolSet tools(const ops::Registry& reg, const ops::Caller& caller);

// The title, "。", the description with one trailing "。", and the level's note.
std::string ToolDesc(const ops::Op& op, std::string_view writeNote, std::string_view dangerNote);

// The fixed prompt; with `inst` the sentence that names the session's server.
std::string systemPrompt(std::string_view inst);

// The tool names the prompt mentions (they must exist as operations).
const std::vector<std::string>& promptToolNames();

}  // namespace th::assistant
