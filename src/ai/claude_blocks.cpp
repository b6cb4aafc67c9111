/*
 * Gathers one Messages reply into content blocks and builds a Result from them. A stream feeds it
 * in order through messageStart, start, delta, finish and messageDelta, then assemble; a reply
 * that arrives whole goes through `whole` in one call. Each block keeps its members as a map from
 * decoded name to compact JSON. Stream deltas grow the block's text, signature and input until
 * `finish` writes them into that map. Both paths end in `claudeResult`, which uses `echoBlocks` to
 * choose which blocks form the assistant message sent back next turn, while events go out as the
 * data is read.
 */
#include "ai/claude_blocks.h"

#include <algorithm>
#include <set>

#include "ai/rawjson.h"
#include "ai/wire.h"
#include "util/text.h"

namespace th::ai {

namespace {

using rawjson::Object;

// Returns the member's raw JSON, or an empty string when it is absent.
std::string Member(const std::map<std::string, std::string>& obj, const std::string& name) {
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : it->second;
}

// Keys are re-quoted and written in the map's sorted order; values are spliced in as raw JSON.
std::string ToJSON(const std::map<std::string, std::string>& obj) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : obj) {
    if (!first) out += ',';
    first = false;
    rawjson::AppendQuoted(&out, k);
    out += ':';
    out += v;
  }
  return out + "}";
}

// The members of an object value, keys decoded, values compacted.
std::map<std::string, std::string> Table(std::string_view v) {
  std::map<std::string, std::string> out;
  Object o(v);
  for (const auto& [key, value] : o.members()) {
    std::string k;
    // The key view is wrapped in quotes so DecodeString can unescape it; when a key repeats, the
    // later value wins.
    rawjson::DecodeString("\"" + std::string(key) + "\"", &k);
    out[k] = rawjson::compactJSON(value);
  }
  return out;
}

// Unknown or empty reasons map to "other"; model_context_window_exceeded counts as max_tokens.
StopReason stopOf(const std::string& raw) {
  static const std::map<std::string, std::string, std::less<>> kStops = {
      {"end_turn", "end"},           {"stop_sequence", "end"},
      {"tool_use", "tool_use"},      {"max_tokens", "max_tokens"},
      {"model_context_window_exceeded", "max_tokens"},
      {"pause_turn", "pause"},       {"refusal", "refusal"}};
  auto it = kStops.find(raw);
  return it == kStops.end() ? "other" : it->second;
}

}  // namespace

// Without a fallback block every block is echoed. Before the last fallback, thinking,
// redacted_thinking, tool_use and connector_text blocks are dropped. Server and MCP tool uses are
// kept only when some *_tool_result block answers their id. For example, [thinking,
// server_tool_use a, fallback, text] with no result for a gives [false, false, true, true].
std::vector<bool> echoBlocks(const std::vector<doneBlock>& blocks) {
  std::vector<bool> echo(blocks.size(), true);
  size_t f = blocks.size();
  for (size_t i = 0; i < blocks.size(); i++) {
    // The loop runs to the end, so f marks the last fallback, not the first.
    if (blocks[i].typ == "fallback") f = i;
  }
  if (f == blocks.size()) return echo;
  std::set<std::string> answered;
  for (const doneBlock& b : blocks) {
    if (b.typ.ends_with("_tool_result")) answered.insert(rawText(Member(b.obj, "tool_use_id")));
  }
  for (size_t i = 0; i < f; i++) {
    const std::string& t = blocks[i].typ;
    if (t == "thinking" || t == "redacted_thinking" || t == "tool_use" || t == "connector_text") {
      echo[i] = false;
    } else if (t == "server_tool_use" || t == "mcp_tool_use") {
      echo[i] = answered.count(rawText(Member(blocks[i].obj, "id"))) > 0;
    }
  }
  return echo;
}

// The event carries the normalized running total, not the increment.
void claudeAcc::mergeUsage(const claudeUsage& u) {
  mergeClaudeUsage(&usage, u);
  emit(Event{.Type = "usage", .Usage = normClaude(usage, nullptr)});
}

void claudeAcc::messageStart(std::string_view message) {
  // Set even when message is not an object, so later failures still come back as partial results.
  started = true;
  if (!rawjson::IsObject(message)) return;
  Object m(message);
  std::string name;
  if (rawjson::ReadString(m.Get("model"), &name)) model = name;
  claudeUsage u;
  std::string_view raw = m.Get("usage");
  if (!rawjson::IsNull(raw) && readClaudeUsage(raw, &u)) mergeUsage(u);
}

// Replaces any earlier block at the same index. Only tool_use blocks take the next tool number,
// which their tool_delta and tool_done events carry.
void claudeAcc::start(int64_t index, std::string_view block) {
  claudeBlock b;
  if (rawjson::IsObject(block)) {
    b.obj = Table(block);
    rawjson::ReadString(Object(block).Get("type"), &b.typ);
  }
  if (b.typ == "fallback") {
    std::string to = Member(b.obj, "to"), name;
    if (rawjson::IsObject(to)) rawjson::ReadString(Object(to).Get("model"), &name);
    emit(Event{.Type = "fallback", .Model = name});
  } else if (b.typ == "tool_use") {
    b.tool = nextTool++;
    b.call = ToolCall{.ID = rawText(Member(b.obj, "id")), .Name = rawText(Member(b.obj, "name"))};
    emit(Event{.Type = "tool_start", .Index = b.tool, .Tool = ToolCall{.ID = b.call->ID, .Name = b.call->Name}});
  }
  blocks[index] = std::move(b);
}

void claudeAcc::delta(int64_t index, std::string_view d) {
  auto it = blocks.find(index);
  // Deltas for unknown indices are dropped, as is any delta where one of the string members below
  // fails to read.
  if (it == blocks.end() || !rawjson::IsObject(d)) return;
  claudeBlock& b = it->second;
  Object o(d);
  std::string type, text, thinking, signature, partial;
  if (!rawjson::ReadString(o.Get("type"), &type) || !rawjson::ReadString(o.Get("text"), &text) ||
      !rawjson::ReadString(o.Get("thinking"), &thinking) ||
      !rawjson::ReadString(o.Get("signature"), &signature) ||
      !rawjson::ReadString(o.Get("partial_json"), &partial)) {
    return;
  }
  if (type == "text_delta") {
    b.text += text;
    // `bytes` counts streamed text, thinking and input, and backs the output estimate of a partial
    // result.
    bytes += int64_t(text.size());
    emit(Event{.Type = "text", .Text = std::move(text)});
  } else if (type == "thinking_delta") {
    b.text += thinking;
    bytes += int64_t(thinking.size());
    if (!thinking.empty()) emit(Event{.Type = "reasoning", .Text = std::move(thinking)});
  } else if (type == "citations_delta") {
    std::string_view c = o.Get("citation");
    if (!c.empty()) b.cites.push_back(rawjson::compactJSON(c));
  } else if (type == "signature_delta") {
    b.sig += signature;
  } else if (type == "input_json_delta") {
    b.input += partial;
    bytes += int64_t(partial.size());
    if (b.typ == "tool_use" && !partial.empty()) {
      emit(Event{.Type = "tool_delta", .Text = std::move(partial), .Index = b.tool});
    }
  }
}

// Writes the gathered text, citations, signature or input into the member map once; `closed` makes
// later calls, such as assemble's, do nothing. When parseArgs finds the input bad, the raw text is
// kept on the call. A tool_use with no streamed input takes its arguments from the input member
// given at start.
void claudeAcc::finish(int64_t index) {
  auto it = blocks.find(index);
  if (it == blocks.end() || it->second.closed) return;
  claudeBlock& b = it->second;
  b.closed = true;
  if (b.typ == "text") {
    if (!b.text.empty()) b.obj["text"] = rawjson::Quote(b.text);
    if (!b.cites.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < b.cites.size(); i++) list += (i ? "," : "") + b.cites[i];
      b.obj["citations"] = list + "]";
    }
  } else if (b.typ == "thinking") {
    if (!b.text.empty()) b.obj["thinking"] = rawjson::Quote(b.text);
    if (!b.sig.empty()) b.obj["signature"] = rawjson::Quote(b.sig);
  } else if (b.typ == "tool_use" || b.typ == "server_tool_use" || b.typ == "mcp_tool_use") {
    if (!b.input.empty()) {
      auto [args, bad] = parseArgs(b.input);
      b.obj["input"] = args;
      if (b.call) {
        b.call->Args = args;
        b.call->Bad = bad;
        if (!bad.empty()) b.call->Raw = b.input;
      }
    } else if (b.call) {
      b.call->Args = jsonObjectOr(Member(b.obj, "input"));
    }
  }
  if (b.typ == "tool_use" && b.call) emit(Event{.Type = "tool_done", .Index = b.tool, .Tool = *b.call});
}

void claudeAcc::messageDelta(std::string_view d, const std::optional<claudeUsage>& u) {
  if (rawjson::IsObject(d)) {
    Object o(d);
    std::string reason;
    // An empty or unreadable stop_reason keeps the earlier value.
    if (rawjson::ReadString(o.Get("stop_reason"), &reason) && !reason.empty()) stopReason = reason;
    std::string_view details = o.Get("stop_details");
    if (!rawjson::IsNull(details)) stopDetails = rawjson::compactJSON(details);
  }
  if (u) mergeUsage(*u);
}

Result claudeAcc::assemble(bool partial) {
  std::vector<doneBlock> done;
  for (auto& [index, b] : blocks) {
    // Closes any block still open, so a cut stream still yields its text and tool input.
    finish(index);
    done.push_back(doneBlock{.typ = b.typ, .json = ToJSON(b.obj), .obj = b.obj, .call = b.call});
  }
  return claudeResult(done, partial);
}

Result claudeAcc::claudeResult(const std::vector<doneBlock>& done, bool partial) const {
  Result r;
  r.Protocol = kAnthropic;
  r.Model = model;
  r.StopRaw = stopReason;
  r.Partial = partial;
  for (const doneBlock& b : done) {
    if (b.typ == "text") r.Text += rawText(Member(b.obj, "text"));
    if (b.typ == "thinking") r.Reasoning += rawText(Member(b.obj, "thinking"));
  }
  std::vector<bool> echo = echoBlocks(done);
  std::string list;
  size_t echoed = 0;
  // Only echoed blocks give tool calls, so a tool_use before a fallback is neither echoed nor
  // returned.
  for (size_t i = 0; i < done.size(); i++) {
    if (!echo[i]) continue;
    if (echoed++ > 0) list += ',';
    list += done[i].json;
    if (done[i].call) r.ToolCalls.push_back(*done[i].call);
  }
  r.Stop = stopOf(stopReason);
  if (r.Stop == "refusal") {
    Refusal ref;
    if (rawjson::IsObject(stopDetails)) {
      Object o(stopDetails);
      rawjson::ReadString(o.Get("category"), &ref.Category);
      rawjson::ReadString(o.Get("explanation"), &ref.Explanation);
    }
    r.Refusal = ref;
    // A refusal returns no tool calls, even ones from echoed blocks.
    r.ToolCalls.clear();
  }
  r.Usage = normClaude(usage, &r.Attempts);
  // Token counts missing from a cut stream are estimated from the body size and streamed bytes,
  // and output never drops below the count reported.
  if (partial) {
    if (!usage.input_tokens) r.Usage.Input = ceilThird(int64_t(bodyLen));
    r.Usage.Output = std::max(r.Usage.Output, ceilThird(bytes));
    r.Usage.Estimated = true;
  }
  // Partial results, refusals and replies with nothing to echo carry no assistant message.
  if (partial || r.Stop == "refusal" || echoed == 0) return r;
  r.echo = "{\"role\":\"assistant\",\"content\":[" + list + "]}";
  return r;
}

// Parses a reply that arrives whole. The type, model and stop_reason members must read as strings,
// and content must be null or an array. On failure, util::ParseJSON tells bad JSON apart from
// wrong field types, and the key is masked in the message.
Outcome claudeAcc::whole(std::string_view body, std::string_view key) {
  std::string_view doc = rawjson::Trim(body);
  std::string type, stop;
  std::string_view content, details, usageRaw;
  bool reads = rawjson::Valid(doc) && rawjson::IsObject(doc);
  if (reads) {
    Object o(doc);
    content = o.Get("content");
    details = o.Get("stop_details");
    usageRaw = o.Get("usage");
    reads = rawjson::ReadString(o.Get("type"), &type) && rawjson::ReadString(o.Get("model"), &model) &&
            rawjson::ReadString(o.Get("stop_reason"), &stop) &&
            (rawjson::IsNull(content) || rawjson::IsArray(content));
    claudeUsage u;
    if (reads && !rawjson::IsNull(usageRaw)) {
      reads = readClaudeUsage(usageRaw, &u);
      // Reported usage replaces the running total here instead of being merged.
      usage = u;
    }
  }
  if (!reads) {
    auto parsed = util::ParseJSON(body);
    std::string why = parsed ? "字段类型不对" : parsed.error().message();
    return {.err = Errorf("服务商返回的内容看不懂：{}", maskKey(why, key))};
  }
  // An error-typed body is reported with status 500, whatever the HTTP status was.
  if (type == "error") return {.err = apiError(500, {}, body, key).ToError()};
  stopReason = stop;
  if (!rawjson::IsNull(details)) stopDetails = rawjson::compactJSON(details);
  std::vector<doneBlock> done;
  int tools = 0;
  for (std::string_view raw : rawjson::Elements(content)) {
    doneBlock b;
    // Each block keeps its compact JSON unchanged, whereas assemble rebuilds it from the member
    // map.
    b.json = rawjson::compactJSON(raw);
    if (rawjson::IsObject(raw)) {
      b.obj = Table(raw);
      Object o(raw);
      rawjson::ReadString(o.Get("type"), &b.typ);
      if (b.typ == "text") {
        emit(Event{.Type = "text", .Text = rawText(o.Get("text"))});
      } else if (b.typ == "fallback") {
        std::string_view to = o.Get("to");
        std::string name;
        if (rawjson::IsObject(to)) rawjson::ReadString(Object(to).Get("model"), &name);
        emit(Event{.Type = "fallback", .Model = name});
      } else if (b.typ == "tool_use") {
        b.call = ToolCall{.ID = rawText(o.Get("id")), .Name = rawText(o.Get("name")),
                          .Args = jsonObjectOr(o.Get("input"))};
        // Tool numbers here count only tool_use blocks, matching the stream path.
        emit(Event{.Type = "tool_done", .Index = tools++, .Tool = *b.call});
      }
    }
    done.push_back(std::move(b));
  }
  Result r = claudeResult(done, false);
  // Usage is emitted once, after all blocks, as the final normalized total.
  emit(Event{.Type = "usage", .Usage = r.Usage});
  return {.result = std::move(r)};
}

}  // namespace th::ai
