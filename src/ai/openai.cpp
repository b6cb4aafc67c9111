// The OpenAI-style chat-completions protocol: one request, its streamed or whole reply,
// events while it arrives, and the Result with its echo message.
#include <algorithm>
#include <map>
#include <set>

#include "ai/client.h"
#include "ai/rawjson.h"
#include "ai/usage.h"
#include "ai/wire.h"
#include "util/text.h"

namespace th::ai {

namespace {

using rawjson::Object;

// The members of one reply or chunk that this protocol reads (raw JSON where any
// JSON is allowed). Reading fails as a whole when a member has the wrong type.
struct oaiToolCall {
  // When the index is absent or null, addCalls keys the call by its position in the list.
  std::optional<int64_t> index;
  std::string id, name;
  // The arguments and the message strings are raw JSON slices of the text being read, so a parsed
  // record must be used before that text goes away.
  std::string_view arguments;
};
struct oaiMsg {
  std::string_view content, reasoning_content, reasoning;
  std::vector<oaiToolCall> tool_calls;
};
struct oaiChoice {
  std::optional<oaiMsg> message, delta;
  std::string finish_reason;
  std::optional<oaiUsage> usage;
};
struct oaiResponse {
  std::string model;
  std::vector<oaiChoice> choices;
  std::optional<oaiUsage> usage;
  std::string_view error;
};

bool ObjOrNull(std::string_view v) { return rawjson::IsNull(v) || rawjson::IsObject(v); }
bool ListOrNull(std::string_view v) { return rawjson::IsNull(v) || rawjson::IsArray(v); }

bool readUsageOpt(std::string_view v, std::optional<oaiUsage>* out) {
  if (rawjson::IsNull(v)) return true;
  oaiUsage u;
  if (!readOaiUsage(v, &u)) return false;
  *out = u;
  return true;
}

// Content and reasoning stay raw. The tool-call list and each call's index, id, function and name
// are type-checked, and any mismatch fails the whole message.
bool readMsg(std::string_view v, std::optional<oaiMsg>* out) {
  if (rawjson::IsNull(v)) return true;
  if (!rawjson::IsObject(v)) return false;
  Object o(v);
  oaiMsg m;
  m.content = o.Get("content");
  m.reasoning_content = o.Get("reasoning_content");
  m.reasoning = o.Get("reasoning");
  std::string_view calls = o.Get("tool_calls");
  if (!ListOrNull(calls)) return false;
  for (std::string_view c : rawjson::Elements(calls)) {
    oaiToolCall t;
    if (!ObjOrNull(c)) return false;
    Object co(c);
    int64_t index = 0;
    std::string_view idx = co.Get("index"), fn = co.Get("function");
    if (!rawjson::IsNull(idx)) {
      if (!rawjson::ReadInt(idx, &index)) return false;
      t.index = index;
    }
    if (!rawjson::ReadString(co.Get("id"), &t.id) || !ObjOrNull(fn)) return false;
    Object fo(fn);
    if (!rawjson::ReadString(fo.Get("name"), &t.name)) return false;
    t.arguments = fo.Get("arguments");
    m.tool_calls.push_back(std::move(t));
  }
  *out = std::move(m);
  return true;
}

bool readResponse(std::string_view data, oaiResponse* r) {
  // The whole text is validated first, so the member lookups below work on well-formed JSON.
  if (!rawjson::Valid(data)) return false;
  data = rawjson::Trim(data);
  if (!rawjson::IsObject(data)) return false;
  Object o(data);
  std::string_view choices = o.Get("choices");
  if (!rawjson::ReadString(o.Get("model"), &r->model) || !ListOrNull(choices) ||
      !readUsageOpt(o.Get("usage"), &r->usage)) {
    return false;
  }
  r->error = o.Get("error");
  for (std::string_view c : rawjson::Elements(choices)) {
    if (!ObjOrNull(c)) return false;
    Object co(c);
    oaiChoice ch;
    if (!readMsg(co.Get("message"), &ch.message) || !readMsg(co.Get("delta"), &ch.delta) ||
        !rawjson::ReadString(co.Get("finish_reason"), &ch.finish_reason) ||
        !readUsageOpt(co.Get("usage"), &ch.usage)) {
      return false;
    }
    r->choices.push_back(std::move(ch));
  }
  return true;
}

struct oaiCall {
  std::string id, name, args;
};

// The accumulator of one request.
struct oaiAcc {
  const Config& cfg;
  const EventFunc& on;
  std::string model, text, reasoning;
  std::vector<oaiCall> calls;
  // Maps the provider's call index, or the call's position when no index is given, to its slot in
  // calls.
  std::map<int64_t, size_t> byKey;
  // The last non-empty finish_reason seen.
  std::string finish;
  // The latest usage report; each report replaces the one before.
  std::optional<oaiUsage> usage;

  void emit(Event e) const {
    if (on) on(e);
  }
  // True once any text, reasoning or tool call has arrived; this decides whether a failure still
  // yields a partial result.
  bool content() const { return !text.empty() || !reasoning.empty() || !calls.empty(); }

  void addChoice(const oaiChoice& c) {
    // A whole reply carries message and a stream chunk carries delta; message wins when both are
    // present.
    const std::optional<oaiMsg>& m = c.message ? c.message : c.delta;
    if (m) {
      // Both reasoning fields are joined, and each non-empty piece is added and emitted as it
      // arrives.
      std::string r = rawText(m->reasoning_content) + rawText(m->reasoning);
      if (!r.empty()) {
        reasoning += r;
        emit(Event{.Type = "reasoning", .Text = std::move(r)});
      }
      std::string t = rawText(m->content);
      if (!t.empty()) {
        text += t;
        emit(Event{.Type = "text", .Text = std::move(t)});
      }
      addCalls(m->tool_calls);
    }
    if (!c.finish_reason.empty()) finish = c.finish_reason;
    if (c.usage) setUsage(*c.usage);
  }

  void addCalls(const std::vector<oaiToolCall>& list) {
    for (size_t pos = 0; pos < list.size(); pos++) {
      const oaiToolCall& f = list[pos];
      int64_t key = f.index ? *f.index : int64_t(pos);
      auto it = byKey.find(key);
      size_t at;
      // A new slot opens when the key is unseen, or when both ids are set and differ. For example,
      // index 0 with id a opens slot 0, and index 0 with no id appends to slot 0. Index 0 with id
      // b then opens slot 1 and repoints key 0 to it.
      if (it == byKey.end() ||
          (!f.id.empty() && !calls[it->second].id.empty() && f.id != calls[it->second].id)) {
        at = calls.size();
        calls.push_back(oaiCall{.id = f.id, .name = f.name});
        byKey[key] = at;
        emit(Event{.Type = "tool_start", .Index = int(at), .Tool = ToolCall{.ID = f.id, .Name = f.name}});
      } else {
        at = it->second;
        // Later fragments may fill in an id or name the first fragment lacked, but never overwrite
        // one.
        if (calls[at].id.empty()) calls[at].id = f.id;
        if (calls[at].name.empty()) calls[at].name = f.name;
      }
      std::string frag;
      // String arguments are appended as their text and object arguments as raw JSON; any other
      // type adds nothing. Event indexes are slots in calls, not the provider's index.
      if (rawjson::IsString(f.arguments)) {
        frag = rawText(f.arguments);
      } else if (rawjson::IsObject(f.arguments)) {
        frag = std::string(f.arguments);
      }
      if (!frag.empty()) {
        calls[at].args += frag;
        emit(Event{.Type = "tool_delta", .Text = std::move(frag), .Index = int(at)});
      }
    }
  }

  void setUsage(const oaiUsage& u) {
    usage = u;
    emit(Event{.Type = "usage", .Usage = normOpenAI(u)});
  }

  // Applies one whole reply or one chunk (all choices, or only the first).
  void apply(const oaiResponse& r, bool first_only) {
    if (!r.model.empty()) model = r.model;
    for (const oaiChoice& c : r.choices) {
      addChoice(c);
      // A whole reply uses only its first choice; stream chunks apply every choice.
      if (first_only) break;
    }
    // A top-level usage is applied after the choices' usages, so it wins when both are present.
    if (r.usage) setUsage(*r.usage);
  }

  Result result(bool partial, size_t body_len) const {
    Result res;
    res.Protocol = kOpenAI;
    res.Text = text;
    res.Reasoning = reasoning;
    res.Model = model;
    res.StopRaw = finish;
    res.Partial = partial;
    int64_t argBytes = 0;
    for (size_t i = 0; i < calls.size(); i++) {
      // A call without an id gets call_<slot> here, and the echo below reuses that same id.
      ToolCall tc{.ID = calls[i].id.empty() ? "call_" + std::to_string(i) : calls[i].id,
                  .Name = calls[i].name};
      auto [args, bad] = parseArgs(calls[i].args);
      tc.Args = std::move(args);
      tc.Bad = std::move(bad);
      // The raw argument text is kept only when parseArgs reported a problem.
      if (!tc.Bad.empty()) tc.Raw = calls[i].args;
      argBytes += int64_t(calls[i].args.size());
      res.ToolCalls.push_back(tc);
      // tool_done events fire only for a complete result, so a partial reply never announces
      // finished calls.
      if (!partial) emit(Event{.Type = "tool_done", .Index = int(i), .Tool = std::move(tc)});
    }
    static const std::map<std::string, std::string, std::less<>> kStops = {
        {"", "end"},           {"stop", "end"},
        {"length", "max_tokens"}, {"tool_calls", "tool_use"},
        {"function_call", "tool_use"}, {"content_filter", "refusal"},
        {"sensitive", "refusal"}};
    auto s = kStops.find(finish);
    // An absent finish reason maps to end and an unknown one to other. Tool calls upgrade either
    // to tool_use; for example, finish stop with one call gives tool_use.
    res.Stop = s == kStops.end() ? "other" : s->second;
    if (!res.ToolCalls.empty() && (res.Stop == "end" || res.Stop == "other")) res.Stop = "tool_use";
    if (usage) {
      res.Usage = normOpenAI(*usage);
    } else {
      // Without a usage report the counts are estimated from byte lengths through ceilThird. The
      // request body is used for input, and the text, reasoning and argument bytes for output.
      res.Usage = Usage{.Input = ceilThird(int64_t(body_len)),
                        .Output = ceilThird(int64_t(text.size() + reasoning.size()) + argBytes),
                        .Estimated = true};
    }
    // There is no echo for a partial or refused reply, nor for one that holds only reasoning.
    if (partial || res.Stop == "refusal") return res;
    if (text.empty() && calls.empty()) return res;
    // The echo rebuilds the reply as an assistant chat message with content, optional
    // reasoning_content, role and tool_calls.
    std::string& e = res.echo;
    e = "{\"content\":";
    // content is null only when there are calls and no text.
    if (calls.empty() || !text.empty()) {
      rawjson::AppendQuoted(&e, text);
    } else {
      e += "null";
    }
    if (cfg.EchoReasoning && !reasoning.empty()) {
      e += ",\"reasoning_content\":";
      rawjson::AppendQuoted(&e, reasoning);
    }
    e += ",\"role\":\"assistant\"";
    if (!calls.empty()) {
      e += ",\"tool_calls\":[";
      for (size_t i = 0; i < calls.size(); i++) {
        if (i > 0) e += ',';
        e += "{\"function\":{\"arguments\":";
        // Arguments are echoed as the accumulated text, even when they failed to parse.
        rawjson::AppendQuoted(&e, calls[i].args);
        e += ",\"name\":";
        rawjson::AppendQuoted(&e, calls[i].name);
        e += "},\"id\":";
        rawjson::AppendQuoted(&e, res.ToolCalls[i].ID);
        e += ",\"type\":\"function\"}";
      }
      e += "]";
    }
    e += "}";
    return res;
  }
};

Outcome partialOr(const oaiAcc& acc, size_t body_len, const th::Error& err) {
  // With nothing received, the error passes through unchanged. Otherwise the partial result comes
  // with the partial-reply error, whose text ends with the cause's message.
  if (!acc.content()) return {.err = err};
  return {.result = acc.result(true, body_len), .err = partialError(err.message())};
}

}  // namespace

std::string Client::openaiBody(const Conversation& conv) const {
  std::string b = "{\"model\":" + rawjson::Quote(cfg_.Model);
  // Tools and the system message are spliced in as raw JSON only when present; the system message
  // comes before the conversation's messages.
  if (!conv.toolRaw().empty()) b += ",\"tools\":" + conv.toolRaw();
  b += ",\"messages\":[";
  bool first = true;
  if (!conv.sysRaw().empty()) {
    b += conv.sysRaw();
    first = false;
  }
  for (const std::string& m : conv.msgs()) {
    if (!first) b += ',';
    b += m;
    first = false;
  }
  b += "]";
  if (cfg_.Stream) {
    b += ",\"stream\":true";
    std::lock_guard lock(mu_);
    // noUsage_ is read under mu_; while it is unset, streaming asks for a final usage chunk.
    if (!noUsage_) b += ",\"stream_options\":{\"include_usage\":true}";
  }
  b += "}";
  return b;
}

dl::Headers Client::openaiHeader() const {
  dl::Headers h;
  if (!cfg_.Key.empty()) h.emplace_back("Authorization", "Bearer " + cfg_.Key);
  if (cfg_.Stream) h.emplace_back("Accept", "text/event-stream");
  return h;
}

Outcome Client::openaiOnce(std::stop_token stop, const Conversation& conv, const EventFunc& on) {
  const std::string body = openaiBody(conv);
  // A stream is timed by its idle gap, and a whole reply by the overall timeout.
  attempt at(stop, cfg_.Stream ? cfg_.IdleTimeout : cfg_.Timeout);
  if (!at.wd->started()) return {.err = noWatchdog(at.wd->started().error())};
  dl::HttpRequest req{.method = "POST", .url = endpoint("/chat/completions"),
                      .headers = openaiHeader(), .body = body, .stop = at.src.get_token()};
  req.headers.emplace_back("Content-Type", "application/json");
  oaiAcc acc{.cfg = cfg_, .on = on};
  std::optional<th::Error> inStream;
  bool done = false;
  std::string whole;
  std::function<Status(std::string_view)> consume;
  std::optional<sseBody> sse;
  if (cfg_.Stream) {
    sse.emplace(*at.wd, [&](const sseEvent& ev) -> Status {
      std::string_view data = rawjson::Trim(ev.data);
      // Blank data lines are ignored, and [DONE] marks a complete stream and stops the read.
      // Chunks that cannot be read are skipped rather than failing the stream.
      if (data.empty()) return Ok();
      if (data == "[DONE]") {
        done = true;
        return errStopRead;
      }
      oaiResponse r;
      if (!readResponse(data, &r)) return Ok();
      if (!rawjson::IsNull(r.error)) {
        // An error object inside the stream is kept and reading stops. It is reported after the
        // exchange, as a partial reply if content came first.
        inStream = oaiStreamError(r.error, cfg_.Key).ToError();
        return errStopRead;
      }
      acc.apply(r, false);
      return Ok();
    });
    consume = [&](std::string_view chunk) { return (*sse)(chunk); };
  } else {
    // Without streaming, the body is gathered into whole and parsed after the exchange.
    consume = kickReader{&*at.wd, readAll{&whole}};
  }
  exchangeResult x = exchange(*cfg_.HTTP, req, cfg_.Key, consume);
  // A failure before a 2xx head is a plain error; if the watchdog fired, it is reported as a wait
  // timeout instead.
  if (x.err && !x.head2xx) {
    if (at.wd->Fired()) return {.err = netError("等待响应超时")};
    return {.err = x.err};
  }
  // A failure after a 2xx head cut the body short, and whatever was accumulated becomes a partial
  // result.
  if (x.err) return partialOr(acc, body.size(), cutErr(at.src.get_token(), *at.wd, *x.err, cfg_.Key));
  if (!cfg_.Stream) {
    oaiResponse r;
    if (!readResponse(whole, &r)) {
      auto parsed = util::ParseJSON(whole);
      // The reason says whether the text was not JSON at all or only had members of the wrong
      // type; the key is masked out of it.
      std::string why = parsed ? "字段类型不对" : parsed.error().message();
      return {.err = Errorf("服务商返回的内容看不懂：{}", maskKey(why, cfg_.Key))};
    }
    if (!rawjson::IsNull(r.error)) return {.err = oaiStreamError(r.error, cfg_.Key).ToError()};
    if (r.choices.empty()) return {.err = Error("服务商返回的内容看不懂：没有 choices")};
    acc.apply(r, true);
    return {.result = acc.result(false, body.size())};
  }
  if (inStream) return partialOr(acc, body.size(), *inStream);
  if (!done) {
    // Finishing the SSE reader may deliver a last event, which can set inStream, so it is checked
    // again below.
    if (Status st = sse->finish(); !st) {
      return partialOr(acc, body.size(), cutErr(at.src.get_token(), *at.wd, st.error(), cfg_.Key));
    }
  }
  if (inStream) return partialOr(acc, body.size(), *inStream);
  // A stream with neither [DONE] nor a finish reason was closed early. It gives a partial result
  // if content came. Otherwise documentError and notEventsError are tried on what was received
  // before a network error is reported.
  if (!done && acc.finish.empty()) {
    if (acc.content()) return {.result = acc.result(true, body.size()), .err = partialError("连接被关闭")};
    if (auto e = documentError(x.status, sse->head, cfg_.Key)) return {.err = e->ToError()};
    if (auto e = notEventsError(sse->head, cfg_.Key)) return {.err = *e};
    return {.err = netError("连接被关闭，没有收到回复")};
  }
  // A network_error finish reason is treated as a provider failure. Without content it becomes a
  // status 500 APIError, which Retryable accepts.
  if (acc.finish == "network_error") {
    if (acc.content()) {
      return {.result = acc.result(true, body.size()), .err = partialError("服务商推理出错")};
    }
    APIError e{};
    e.Status = 500;
    e.Type = "network_error";
    e.Message = "服务商推理出错";
    return {.err = e.ToError()};
  }
  return {.result = acc.result(false, body.size())};
}

th::Result<std::vector<ai::Model>> Client::openaiModels(std::stop_token stop) {
  dl::Headers h;
  if (!cfg_.Key.empty()) h.emplace_back("Authorization", "Bearer " + cfg_.Key);
  dl::HttpRequest req{.method = "GET", .url = endpoint("/models"), .headers = h, .stop = stop};
  auto body = getAll(*cfg_.HTTP, req, cfg_.Key);
  if (!body) return body.error();
  // Any malformed list or item fails the whole call with this one message.
  const Error unreadable("服务商返回的模型列表看不懂，请手动填写模型名");
  std::string_view doc = rawjson::Trim(*body);
  if (!rawjson::Valid(doc) || !rawjson::IsObject(doc)) return unreadable;
  std::string_view data = Object(doc).Get("data");
  if (!ListOrNull(data)) return unreadable;
  std::vector<ai::Model> out;
  std::set<std::string> seen;
  std::vector<std::string_view> items = rawjson::Elements(data);
  for (std::string_view item : items) {
    if (!ObjOrNull(item)) return unreadable;
    std::string id;
    if (!rawjson::ReadString(Object(item).Get("id"), &id)) return unreadable;
    // Empty and duplicate ids are skipped, and at most 2000 models are kept; the survivors are
    // then sorted by id ascending.
    if (id.empty() || out.size() >= 2000 || !seen.insert(id).second) continue;
    out.push_back(ai::Model{.ID = std::move(id)});
  }
  std::sort(out.begin(), out.end(), [](const ai::Model& a, const ai::Model& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace th::ai
