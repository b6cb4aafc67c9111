// The operations of the registry as MCP tools: the list per protocol version and one
// call. Reads run at once; writes become proposals that a person confirms in the
// interface, and the outside AI follows them with the extra tool "proposal_status".
#include <fmt/format.h>

#include "assistant/redact.h"
#include "assistant/service.h"
#include "assistant/tools.h"
#include "mcp/service.h"
#include "ops/raw_json.h"
#include "ops/registry.h"

namespace th::mcp {

namespace {

// callTool checks for this name before any registry lookup, and toolOps skips any operation whose
// tool name equals it, so the name always reaches statusTool.
constexpr char kStatusTool[] = "proposal_status";
// Passed to assistant::ToolDesc alongside kDangerNote; the text tells the outside AI that the call
// only creates a confirmation card and returns a proposal number to follow with proposal_status.
constexpr std::string_view kWriteNote =
    "（写操作：调用后不会马上执行，而是在 Tarnhold 的界面上生成一张确认卡片，用户在 Tarnhold 里确认后才执行；"
    "结果里有提案编号，用 proposal_status 查是否已执行）";
// Same as kWriteNote, except the text adds that the person must tick once more when confirming.
constexpr std::string_view kDangerNote =
    "（危险操作：调用后不会马上执行，而是在 Tarnhold 的界面上生成一张确认卡片，用户确认时还要再勾选一次；"
    "结果里有提案编号，用 proposal_status 查是否已执行）";

// The caller of every registry call made for an MCP client.
ops::Caller MCPCaller(std::string actor) {
  // Source is what reserveSlot counts pending proposals by and what CanDecide checks; Local is
  // always true here.
  return ops::Caller{.Source = std::string(ops::kSourceMCP), .Actor = std::move(actor), .Local = true};
}

// Input of proposal_status: an optional id of at most 40 characters (absent lists recent
// proposals) and a wait in seconds from 0 to 30.
OrderedJson StatusSchema() {
  return OrderedJson::parse(
      R"({"type":"object","properties":{"id":{"type":"string","description":"提案编号，如 p_8f2c1a9e3b7d；不填就列出最近一小时的提案","maxLength":40},"wait":{"type":"integer","description":"最多等几秒（0 到 30，默认 0：马上返回）","minimum":0,"maximum":30}}})");
}

// title and annotations are added only from certain protocol versions on, compared as text; a
// client on an older version gets neither, and an absent annotations value is never written.
OrderedJson ToolDef(std::string name, std::string title, std::string description,
                    OrderedJson schema, std::optional<OrderedJson> annotations,
                    std::string_view version) {
  OrderedJson d = OrderedJson::object();
  d["name"] = std::move(name);
  if (version >= "2025-06-18" && !title.empty()) d["title"] = std::move(title);
  d["description"] = std::move(description);
  d["inputSchema"] = std::move(schema);
  if (version >= "2025-03-26" && annotations) d["annotations"] = std::move(*annotations);
  return d;
}

// Level R gets readOnlyHint alone, D gets destructiveHint true, and every other level gets both
// hints false.
OrderedJson Annotations(ops::Level level) {
  switch (level) {
    case ops::Level::R:
      return {{"readOnlyHint", true}};
    case ops::Level::D:
      return {{"readOnlyHint", false}, {"destructiveHint", true}};
    default:
      return {{"readOnlyHint", false}, {"destructiveHint", false}};
  }
}

}  // namespace

OrderedJson ToolResult(const std::string& text, bool is_error, std::string_view version) {
  OrderedJson r = {{"content", OrderedJson::array({{{"type", "text"}, {"text", text}}})},
                   {"isError", is_error}};
  // Tested by equality, so resultType appears for exactly this one protocol version and not for
  // any later one.
  if (version == "2026-07-28") r["resultType"] = "complete";
  return r;
}

// Returns an empty list when there is no registry. When byName is given, it is filled keyed by
// tool name, and a later operation with the same tool name replaces an earlier one.
std::vector<std::shared_ptr<const ops::Op>> Service::toolOps(
    std::map<std::string, std::shared_ptr<const ops::Op>>* byName) const {
  std::vector<std::shared_ptr<const ops::Op>> out;
  if (!reg_) return out;
  // Listing has no client identity, so a fixed actor label is used; callTool passes the real actor
  // to Do.
  for (auto& op : assistant::ToolOps(*reg_, MCPCaller("MCP 客户端"))) {
    std::string name = ops::ToolName(op->Name);
    if (name == kStatusTool) continue;
    if (byName) (*byName)[name] = op;
    out.push_back(std::move(op));
  }
  return out;
}

OrderedJson Service::toolDefs(std::string_view version) const {
  OrderedJson list = OrderedJson::array();
  for (const auto& op : toolOps(nullptr)) {
    // An operation whose schema text does not parse is still listed, with an empty object as its
    // schema.
    auto schema = util::ParseOrderedJSON(ops::AISchema(*op));
    list.push_back(ToolDef(ops::ToolName(op->Name), op->Title,
                           assistant::ToolDesc(*op, kWriteNote, kDangerNote),
                           schema ? *schema : OrderedJson::object(), Annotations(op->Level), version));
  }
  // proposal_status is always appended last, even when there is no registry and the list is
  // otherwise empty.
  list.push_back(ToolDef(
      kStatusTool, "查看提案的处理结果",
      "查看写操作、危险操作的提案现在怎么样了：还在等用户在 Tarnhold 里确认、已确认并执行（带执行结果）、"
      "执行失败、被拒绝（带理由）、过期或作废。id 是调用写操作的工具后得到的提案编号；不填就列出最近的提案。"
      "wait 可以等最多 30 秒，提案在这期间处理完就马上返回。",
      StatusSchema(), OrderedJson{{"readOnlyHint", true}}, version));
  return list;
}

// A missing, non-string or empty name is answered as a protocol error through err; failures of the
// tool itself come back as results with isError, so the AI can read them.
ToolAnswer Service::callTool(std::stop_token stop, const Identity& id, std::string_view version,
                             const ops::RawValue& params) {
  const ops::RawValue* name = params.Find("name");
  if (name == nullptr || !name->is_string() || name->text.empty()) {
    return ToolAnswer{.err = std::make_pair(-32602, std::string("tools/call 缺少工具名 name"))};
  }
  ops::RawValue args = ops::RawValue::Object();
  // Absent or null arguments become an empty object before they are encoded for Do.
  if (const ops::RawValue* a = params.Find("arguments"); a != nullptr && !a->is_null()) args = *a;

  if (name->text == kStatusTool) {
    auto [text, is_error] = statusTool(stop, args);
    return ToolAnswer{.result = ToolResult(text, is_error, version)};
  }
  std::map<std::string, std::shared_ptr<const ops::Op>> byName;
  // The map is rebuilt on every call, so the callable tools follow whatever assistant::ToolOps
  // returns at that moment.
  toolOps(&byName);
  auto it = byName.find(name->text);
  if (it == byName.end()) {
    return ToolAnswer{.err = std::make_pair(-32602, "没有这个工具：" + name->text)};
  }
  const ops::Op& op = *it->second;
  const bool write = op.Level == ops::Level::W || op.Level == ops::Level::D;
  // Only levels W and D take a slot. For example, if kMaxWaiting were 3 with two MCP proposals
  // pending and one other call reserved, 2 + 1 >= 3 refuses this call.
  if (write && !reserveSlot()) {
    return ToolAnswer{.result = ToolResult(
                          fmt::format("已经有 {} 个提案在等用户在 Tarnhold 里确认，先等用户处理完（可以用 "
                                      "proposal_status 查），再提新的。",
                                      kMaxWaiting),
                          true, version)};
  }
  ops::Context ctx;
  ctx.stop = stop;
  ops::DoResult r = reg_->Do(ctx, op.Name, ops::EncodeRaw(args), MCPCaller(id.actor()));
  // Released once Do returns, whatever its result, so the reservation covers the whole time Do
  // runs.
  if (write) releaseSlot();
  if (!r.ok()) {
    // The error message goes through assistant::Text with redact_ before it reaches the client.
    return ToolAnswer{.result = ToolResult("执行失败：" + assistant::Text(redact_.get(), r.err->message()),
                                           true, version)};
  }
  if (r.proposal) {
    track(*r.proposal);
    return ToolAnswer{.result = ToolResult(proposalText(*r.proposal), false, version)};
  }
  return ToolAnswer{.result = ToolResult(assistant::FormatResult(redact_.get(), r.value), false, version)};
}

bool Service::reserveSlot() {
  // The registry's lock is taken under ours, never the other way round.
  std::lock_guard lock(mu_);
  size_t waiting = 0;
  // Adds the bool comparison as 0 or 1 for each pending proposal whose caller source is MCP.
  for (const ops::Proposal& p : reg_->Pending("")) waiting += p.Caller.Source == ops::kSourceMCP;
  // reserved_ counts calls already admitted but not yet back from Do, so concurrent calls cannot
  // all pass on the same count.
  if (waiting + reserved_ >= static_cast<size_t>(kMaxWaiting)) return false;
  ++reserved_;
  return true;
}

// Must follow exactly one successful reserveSlot.
void Service::releaseSlot() {
  std::lock_guard lock(mu_);
  --reserved_;
}

th::Status Service::CanDecide(const ops::Caller& by, const ops::Proposal& p) const {
  // Only a Local caller may decide a proposal raised through MCP; proposals from any other source
  // always pass this check.
  if (p.Caller.Source == ops::kSourceMCP && !by.Local) {
    return Error("外部 AI（MCP）提出的操作只能在运行 Tarnhold 的那台电脑上确认或拒绝", 403);
  }
  return Ok();
}

}  // namespace th::mcp
