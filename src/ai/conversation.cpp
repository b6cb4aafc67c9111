/*
 * Creates, extends, saves and loads Conversation histories kept as pre-encoded provider JSON.
 * newConversation checks the tools and calls encodeFixed, which encodes the system prompt and the
 * tool list into sysRaw_ and toolRaw_. AddUser, AddResult and AddToolResults each append finished
 * message text to msgs_ along with one matching entry in kinds_, which keeps the two vectors the
 * same length. pending_ carries the reply's tool calls from AddResult to AddToolResults, and Save
 * and LoadConversation write and restore every member, encoded parts included.
 */
#include "ai/conversation.h"

#include <fmt/format.h>

#include <istream>
#include <iterator>
#include <ostream>
#include <set>

#include "ai/rawjson.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::ai {

namespace {

using rawjson::AppendQuoted;
using rawjson::Quote;

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens: "get_time-2" passes, while "a.b"
// and an empty name fail.
bool validToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Go-style %q of a text: a double-quoted literal.
std::string QuoteName(std::string_view s) { return Quote(s); }

// Sent in place of an empty tool-result content.
constexpr char kNoOutput[] = "（没有输出）";
// 256 << 20 bytes, or 256 MiB: the most LoadConversation reads before it gives up.
constexpr size_t kMaxFile = 256u << 20;

}  // namespace

th::Result<Conversation> newConversation(ai::Protocol proto, std::string system,
                                         std::vector<Tool> tools, bool eager, bool toolName) {
  std::set<std::string> seen;
  for (const Tool& t : tools) {
    if (!validToolName(t.Name)) {
      return Errorf("工具名 {} 不合法：只能有字母、数字、下划线和横线，最长 64 个",
                    QuoteName(t.Name));
    }
    // A second tool with a name already seen is rejected.
    if (!seen.insert(t.Name).second) return Errorf("工具名 {} 重复", QuoteName(t.Name));
    // After trimming, the schema must be valid JSON and an object, because encodeFixed inserts it
    // with no further checks.
    std::string_view schema = rawjson::Trim(t.Schema);
    if (!rawjson::Valid(schema) || !rawjson::IsObject(schema)) {
      return Errorf("工具 {} 的参数说明不是 JSON 对象", t.Name);
    }
  }
  Conversation c;
  c.proto_ = std::move(proto);
  c.system_ = std::move(system);
  c.tools_ = std::move(tools);
  c.eager_ = eager;
  c.toolName_ = toolName;
  c.encodeFixed();
  return c;
}

// Object keys are written in alphabetical order. The Anthropic system prompt becomes a one-element
// text block array marked for ephemeral caching. An empty system prompt leaves sysRaw_ empty, and
// an empty tool list leaves toolRaw_ empty.
void Conversation::encodeFixed() {
  const bool oai = proto_ == kOpenAI;
  sysRaw_.clear();
  if (!system_.empty()) {
    if (oai) {
      sysRaw_ = "{\"content\":" + Quote(system_) + ",\"role\":\"system\"}";
    } else {
      sysRaw_ = "[{\"cache_control\":{\"type\":\"ephemeral\"},\"text\":" + Quote(system_) +
                ",\"type\":\"text\"}]";
    }
  }
  toolRaw_.clear();
  if (tools_.empty()) return;
  std::string& out = toolRaw_;
  out = "[";
  for (size_t i = 0; i < tools_.size(); i++) {
    const Tool& t = tools_[i];
    if (i > 0) out += ',';
    std::string schema = rawjson::compactJSON(rawjson::Trim(t.Schema));
    if (oai) {
      out += "{\"type\":\"function\",\"function\":{\"name\":";
      AppendQuoted(&out, t.Name);
      if (!t.Description.empty()) {
        out += ",\"description\":";
        AppendQuoted(&out, t.Description);
      }
      out += ",\"parameters\":" + schema + "}}";
    } else {
      out += "{\"name\":";
      AppendQuoted(&out, t.Name);
      if (!t.Description.empty()) {
        out += ",\"description\":";
        AppendQuoted(&out, t.Description);
      }
      out += ",\"input_schema\":" + schema;
      // While eager_ is set, every Anthropic tool carries the eager_input_streaming flag;
      // DisableEager removes it by running this encoding again.
      if (eager_) out += ",\"eager_input_streaming\":true";
      out += "}";
    }
  }
  out += "]";
}

void Conversation::DisableEager() {
  eager_ = false;
  encodeFixed();
}

bool Conversation::NeedsReply() const {
  return !kinds_.empty() && (kinds_.back() == msgKind::kUser || kinds_.back() == msgKind::kResults);
}

bool Conversation::HasReply() const {
  for (msgKind k : kinds_) {
    if (k == msgKind::kReply) return true;
  }
  return false;
}

bool Conversation::UndoUser() {
  // Only a trailing user message can be removed, and msgs_ and kinds_ are popped together so they
  // stay aligned.
  if (kinds_.empty() || kinds_.back() != msgKind::kUser) return false;
  kinds_.pop_back();
  msgs_.pop_back();
  return true;
}

std::string Conversation::encodeUser(std::string_view text) const {
  if (proto_ == kOpenAI) return "{\"content\":" + Quote(text) + ",\"role\":\"user\"}";
  return "{\"content\":[{\"text\":" + Quote(text) + ",\"type\":\"text\"}],\"role\":\"user\"}";
}

Status Conversation::AddUser(std::string_view text) {
  // Blank text is rejected, but accepted text is stored untrimmed. A user message is refused while
  // tool calls are pending or right after another user message.
  if (util::TrimSpace(text).empty()) return Error("消息是空的");
  if (!pending_.empty()) return Error("上一条回复里的工具调用还没交回结果");
  if (!kinds_.empty() && kinds_.back() == msgKind::kUser) return Error("还没收到上一条消息的回复");
  msgs_.push_back(encodeUser(text));
  kinds_.push_back(msgKind::kUser);
  return Ok();
}

Status Conversation::AddResult(const Result& r) {
  if (r.Protocol != proto_) return Error("回复和会话的协议对不上");
  if (r.Partial) return Error("不完整的回复不能追加进历史");
  if (r.Stop == "refusal") {
    return Error("被拒答的回复不能追加进历史（可以用 UndoUser 撤回这条提问）");
  }
  if (r.echo.empty()) return Error("回复是空的");
  if (!NeedsReply()) return Error("没有等着回复的消息");
  // The reply's echo text goes into the history unchanged, and only the ID and Name of each tool
  // call become pending, replacing any earlier ones.
  msgs_.push_back(r.echo);
  kinds_.push_back(msgKind::kReply);
  pending_.clear();
  for (const ToolCall& c : r.ToolCalls) pending_.push_back(ToolCall{.ID = c.ID, .Name = c.Name});
  return Ok();
}

Status Conversation::AddToolResults(const std::vector<ToolResult>& results) {
  if (pending_.empty()) return Error("没有等着结果的工具调用");
  std::map<std::string, const ToolResult*> byID;
  for (const ToolResult& r : results) {
    // Duplicates are caught before the count. For pending [A, B], results [A, A] report A given
    // twice, [A, B, C] report 3 against 2, and [A, C] pass the count and then report B missing.
    if (!byID.emplace(r.ID, &r).second) return Errorf("工具调用 {} 的结果交了两次", r.ID);
  }
  if (results.size() != pending_.size()) {
    return Errorf("要交回 {} 个工具调用的结果，实际 {} 个", pending_.size(), results.size());
  }
  for (const ToolCall& p : pending_) {
    if (!byID.count(p.ID)) return Errorf("缺少工具调用 {} 的结果", p.ID);
  }
  const bool oai = proto_ == kOpenAI;
  std::vector<std::string> add;
  std::string claude = "{\"content\":[";
  // Results are encoded in pending order, not in the order given. OpenAI gets one tool message per
  // call, marks an error by prefixing the content, and adds the name only when toolName_ is set.
  // Anthropic gets one user message holding a tool_result block per call.
  for (size_t i = 0; i < pending_.size(); i++) {
    const ToolCall& p = pending_[i];
    const ToolResult& r = *byID[p.ID];
    std::string content = r.Content.empty() ? kNoOutput : r.Content;
    if (oai) {
      if (r.IsError) content = "工具执行出错：" + content;
      std::string m = "{\"content\":" + Quote(content);
      if (toolName_) m += ",\"name\":" + Quote(p.Name);
      m += ",\"role\":\"tool\",\"tool_call_id\":" + Quote(p.ID) + "}";
      add.push_back(std::move(m));
    } else {
      if (i > 0) claude += ',';
      claude += "{\"content\":" + Quote(content);
      if (r.IsError) claude += ",\"is_error\":true";
      claude += ",\"tool_use_id\":" + Quote(p.ID) + ",\"type\":\"tool_result\"}";
    }
  }
  if (!oai) add.push_back(claude + "],\"role\":\"user\"}");
  // Each appended message is tagged kResults, so three OpenAI calls add three history messages
  // while the Anthropic form adds one.
  for (std::string& m : add) {
    msgs_.push_back(std::move(m));
    kinds_.push_back(msgKind::kResults);
  }
  pending_.clear();
  return Ok();
}

Status Conversation::Save(std::ostream& w) const {
  // This is format version 1. The eager and toolName members appear only when true, and empty
  // tools, msgs and kinds are written as null.
  std::string out = "{\"v\":1,\"proto\":" + Quote(proto_);
  if (eager_) out += ",\"eager\":true";
  if (toolName_) out += ",\"toolName\":true";
  out += ",\"system\":" + Quote(system_) + ",\"tools\":";
  if (tools_.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < tools_.size(); i++) {
      if (i > 0) out += ',';
      out += "{\"name\":" + Quote(tools_[i].Name);
      if (!tools_[i].Description.empty()) out += ",\"description\":" + Quote(tools_[i].Description);
      out += ",\"schema\":" + rawjson::compactJSON(rawjson::Trim(tools_[i].Schema)) + "}";
    }
    out += "]";
  }
  if (!sysRaw_.empty()) out += ",\"sysRaw\":" + sysRaw_;
  if (!toolRaw_.empty()) out += ",\"toolRaw\":" + toolRaw_;
  out += ",\"msgs\":";
  if (msgs_.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < msgs_.size(); i++) {
      if (i > 0) out += ',';
      out += msgs_[i];
    }
    out += "]";
  }
  out += ",\"kinds\":";
  if (kinds_.empty()) {
    out += "null";
  } else {
    // kinds_ is stored as base64 of one byte per message that holds the enum value, 1 to 3.
    std::string bytes(kinds_.size(), '\0');
    for (size_t i = 0; i < kinds_.size(); i++) bytes[i] = char(kinds_[i]);
    out += Quote(util::Base64Encode(bytes));
  }
  if (!pending_.empty()) {
    out += ",\"pending\":[";
    for (size_t i = 0; i < pending_.size(); i++) {
      if (i > 0) out += ',';
      out += "{\"id\":" + Quote(pending_[i].ID) + ",\"name\":" + Quote(pending_[i].Name) +
             ",\"args\":null}";
    }
    out += "]";
  }
  out += "}\n";
  // The whole object is written in one call and flushed, so a failure anywhere shows in the single
  // state check after it.
  w.write(out.data(), std::streamsize(out.size()));
  w.flush();
  if (!w) return Error("写入会话失败");
  return Ok();
}

th::Result<Conversation> LoadConversation(std::istream& r) {
  const Error bad("会话文件坏了：格式不对");
  auto broken = [](std::string_view why) { return Errorf("会话文件坏了：{}", why); };
  std::string text;
  char buf[65536];
  // Reads 64 KiB at a time. The last short read fails but still has a positive gcount, so its
  // bytes are appended before the loop ends, and reading stops once the text passes kMaxFile.
  while (r.read(buf, sizeof buf) || r.gcount() > 0) {
    text.append(buf, size_t(r.gcount()));
    if (text.size() > kMaxFile) return broken("文件太大");
  }
  if (r.bad()) return broken("读取失败");
  std::string_view all = rawjson::Trim(text);
  std::string_view doc = all.substr(0, rawjson::ValueLength(all));
  if (doc.empty()) return broken("没有内容");
  if (!rawjson::Valid(doc)) return broken("不是合法的 JSON");
  if (!rawjson::IsObject(doc)) return broken("不是 JSON 对象");
  rawjson::Object o(doc);
  auto field = [&](std::string_view name) { return o.GetExact(name); };
  Conversation c;
  int64_t v = 0;
  std::string kinds64;
  const auto typeErr = broken("字段类型不对");
  // Save leaves out eager and toolName when they are false, so for such conversations these reads
  // meet absent members.
  if (!rawjson::ReadInt(field("v"), &v) || !rawjson::ReadString(field("proto"), &c.proto_) ||
      !rawjson::ReadBool(field("eager"), &c.eager_) ||
      !rawjson::ReadBool(field("toolName"), &c.toolName_) ||
      !rawjson::ReadString(field("system"), &c.system_) ||
      !rawjson::ReadString(field("kinds"), &kinds64)) {
    return typeErr;
  }
  std::string_view tools = field("tools"), msgs = field("msgs"), pending = field("pending");
  for (std::string_view list : {tools, msgs, pending}) {
    if (!rawjson::IsNull(list) && !rawjson::IsArray(list)) return typeErr;
  }
  for (std::string_view t : rawjson::Elements(tools)) {
    if (!rawjson::IsObject(t) && !rawjson::IsNull(t)) return typeErr;
    rawjson::Object to(t);
    Tool tool;
    if (!rawjson::ReadString(to.GetExact("name"), &tool.Name) ||
        !rawjson::ReadString(to.GetExact("description"), &tool.Description)) {
      return typeErr;
    }
    // The schema is kept as raw text, and none of newConversation's tool checks run here.
    tool.Schema = std::string(to.GetExact("schema"));
    c.tools_.push_back(std::move(tool));
  }
  for (std::string_view m : rawjson::Elements(msgs)) c.msgs_.emplace_back(m);
  for (std::string_view p : rawjson::Elements(pending)) {
    if (!rawjson::IsObject(p) && !rawjson::IsNull(p)) return typeErr;
    rawjson::Object po(p);
    ToolCall call{.Args = ""};
    if (!rawjson::ReadString(po.GetExact("id"), &call.ID) ||
        !rawjson::ReadString(po.GetExact("name"), &call.Name)) {
      return typeErr;
    }
    c.pending_.push_back(std::move(call));
  }
  auto raw = [&](std::string_view name) {
    std::string_view x = field(name);
    return rawjson::IsNull(x) ? std::string() : std::string(x);
  };
  // The encoded fixed parts are restored as saved rather than rebuilt from system_ and tools_, so
  // later requests resend the stored bytes.
  c.sysRaw_ = raw("sysRaw");
  c.toolRaw_ = raw("toolRaw");
  auto kinds = util::Base64Decode(kinds64);
  if (!kinds) return broken(kinds.error().message());
  for (char k : *kinds) c.kinds_.push_back(msgKind(uint8_t(k)));
  // The version, the protocol and the match between kinds and messages are checked only after
  // everything is read; for example, three messages with a two-byte kinds value fail.
  if (v != 1 || !validProtocol(c.proto_) || c.kinds_.size() != c.msgs_.size()) return bad;
  return c;
}

}  // namespace th::ai
