// The Anthropic-style messages protocol: one request, its streamed reply of typed
// content blocks (or a whole reply), events while it arrives, and the Result with the
// assistant message that goes back into the history.
#include <map>
#include <set>

#include "ai/claude_blocks.h"
#include "ai/client.h"
#include "ai/rawjson.h"
#include "ai/wire.h"
#include "util/text.h"

namespace th::ai {

namespace {

using rawjson::Object;

// The members of one stream event's data that this protocol reads.
struct claudeEvent {
  // When the data carries no type, the stream callback fills this from the event's own name.
  std::string type;
  // The content-block index that start, delta and stop events share; it keys the accumulator's
  // blocks.
  int64_t index = 0;
  // Unparsed views into the event data, so they are only usable while that data lives, within the
  // same callback.
  std::string_view message, content_block, delta, error;
  std::optional<claudeUsage> usage;
};

// Returns false unless the data is a JSON object whose type, index and usage members read; the
// stream callback then skips the event instead of failing the reply.
bool readEvent(std::string_view data, claudeEvent* ev) {
  if (!rawjson::Valid(data)) return false;
  data = rawjson::Trim(data);
  if (!rawjson::IsObject(data)) return false;
  Object o(data);
  std::string_view usage = o.Get("usage");
  if (!rawjson::ReadString(o.Get("type"), &ev->type) ||
      !rawjson::ReadInt(o.Get("index"), &ev->index)) {
    return false;
  }
  // Usage is optional, but a present value that does not read rejects the whole event.
  if (!rawjson::IsNull(usage)) {
    claudeUsage u;
    if (!readClaudeUsage(usage, &u)) return false;
    ev->usage = std::move(u);
  }
  // The nested objects are kept raw; the accumulator decides how to read each one.
  ev->message = o.Get("message");
  ev->content_block = o.Get("content_block");
  ev->delta = o.Get("delta");
  ev->error = o.Get("error");
  return true;
}

// The query of one model-list page, keys in sorted order, form-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so isalnum gets a valid value, and each byte of a multi-byte
  // character is escaped alone; for example a slash becomes %2F and a space becomes '+'.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The body is built by concatenation: system, tools and each message are spliced in as
// already-serialized JSON and must be valid JSON. Stream, effort and fallbacks are added only when
// configured or enabled.
std::string Client::claudeBody(const Conversation& conv) const {
  std::string b = "{\"model\":" + rawjson::Quote(cfg_.Model);
  b += ",\"max_tokens\":" + std::to_string(cfg_.MaxTokens);
  if (!conv.sysRaw().empty()) b += ",\"system\":" + conv.sysRaw();
  if (!conv.toolRaw().empty()) b += ",\"tools\":" + conv.toolRaw();
  b += ",\"messages\":[";
  for (size_t i = 0; i < conv.msgs().size(); i++) {
    if (i > 0) b += ',';
    b += conv.msgs()[i];
  }
  b += "]";
  if (cfg_.Stream) b += ",\"stream\":true";
  if (!cfg_.Effort.empty()) b += ",\"output_config\":{\"effort\":" + rawjson::Quote(cfg_.Effort) + "}";
  if (Features().second) b += ",\"fallbacks\":\"default\"";
  b += "}";
  return b;
}

// The key always goes in x-api-key, and also as a Bearer token for non-official endpoints that
// have a key. The beta header needs both the caller's request and the feature; claudeModels asks
// without beta.
dl::Headers Client::claudeHeader(bool beta) const {
  dl::Headers h;
  h.emplace_back("x-api-key", cfg_.Key);
  if (!cfg_.Key.empty() && !cfg_.Official) h.emplace_back("Authorization", "Bearer " + cfg_.Key);
  h.emplace_back("anthropic-version", "2026-10-21");
  if (beta && Features().second) h.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  if (cfg_.Stream) h.emplace_back("Accept", "text/event-stream");
  return h;
}

// Sends one request and turns the reply into an Outcome. A stream that breaks after message_start
// yields the partial Result together with an error rather than the error alone.
Outcome Client::claudeOnce(std::stop_token stop, const Conversation& conv, const EventFunc& on) {
  const std::string body = claudeBody(conv);
  // For streams the watchdog guards the gap between reads; otherwise it guards the whole request.
  attempt at(stop, cfg_.Stream ? cfg_.IdleTimeout : cfg_.Timeout);
  if (!at.wd->started()) return {.err = noWatchdog(at.wd->started().error())};
  dl::HttpRequest req{.method = "POST", .url = endpoint("/messages"), .headers = claudeHeader(true),
                      .body = body, .stop = at.src.get_token()};
  req.headers.emplace_back("Content-Type", "application/json");
  // The body size is kept so a partial result can estimate input tokens.
  claudeAcc acc(on, body.size());
  std::optional<th::Error> inStream;
  bool complete = false;
  std::string whole;
  std::function<Status(std::string_view)> consume;
  std::optional<sseBody> sse;
  if (cfg_.Stream) {
    // Unreadable events are ignored. message_stop and error return errStopRead to end the read
    // early, and `complete` or `inStream` records which one it was.
    sse.emplace(*at.wd, [&](const sseEvent& sev) -> Status {
      claudeEvent ev;
      if (!readEvent(sev.data, &ev)) return Ok();
      if (ev.type.empty()) ev.type = std::string(sev.name);
      if (ev.type == "message_start") {
        acc.messageStart(ev.message);
      } else if (ev.type == "content_block_start") {
        acc.start(ev.index, ev.content_block);
      } else if (ev.type == "content_block_delta") {
        acc.delta(ev.index, ev.delta);
      } else if (ev.type == "content_block_stop") {
        acc.finish(ev.index);
      } else if (ev.type == "message_delta") {
        acc.messageDelta(ev.delta, ev.usage);
      } else if (ev.type == "message_stop") {
        complete = true;
        return errStopRead;
      } else if (ev.type == "error") {
        inStream = claudeStreamError(ev.error, cfg_.Key).ToError();
        return errStopRead;
      }
      return Ok();
    });
    consume = [&](std::string_view chunk) { return (*sse)(chunk); };
  } else {
    consume = kickReader{&*at.wd, readAll{&whole}};
  }
  exchangeResult x = exchange(*cfg_.HTTP, req, cfg_.Key, consume);
  // A transport error before any 2xx head is returned as it is, or as a timeout when the watchdog
  // fired.
  if (x.err && !x.head2xx) {
    if (at.wd->Fired()) return {.err = netError("等待响应超时")};
    return {.err = x.err};
  }
  // Once message_start has arrived, an error still returns what was gathered, as a partial Result.
  auto failed = [&](const th::Error& err) -> Outcome {
    if (!acc.started) return {.err = err};
    return {.result = acc.assemble(true), .err = partialError(err.message())};
  };
  if (x.err) return failed(cutErr(at.src.get_token(), *at.wd, *x.err, cfg_.Key));
  if (!cfg_.Stream) return acc.whole(whole, cfg_.Key);
  // The parser is flushed only when the stream ended without a stop or error event; a flush error
  // counts as a cut stream.
  if (!complete && !inStream) {
    if (Status st = sse->finish(); !st) {
      return failed(cutErr(at.src.get_token(), *at.wd, st.error(), cfg_.Key));
    }
  }
  if (inStream) return failed(*inStream);
  if (complete) return {.result = acc.assemble(false)};
  if (acc.started) return {.result = acc.assemble(true), .err = partialError("没有收到 message_stop")};
  // Nothing was parsed, so the status and head are checked for an error document or a non-event
  // body before the generic closed-connection error.
  if (auto e = documentError(x.status, sse->head, cfg_.Key)) return {.err = e->ToError()};
  if (auto e = notEventsError(sse->head, cfg_.Key)) return {.err = *e};
  return {.err = netError("连接被关闭，没有收到回复")};
}

// Follows after_id cursors for at most five pages of up to 1000 models each. Any page of
// unexpected shape fails the whole call, so no partial list is returned.
th::Result<std::vector<ai::Model>> Client::claudeModels(std::stop_token stop) {
  dl::Headers h;
  // Drops the event-stream Accept header that streaming configs add, since this is a plain GET.
  for (auto& kv : claudeHeader(false)) {
    if (kv.first != "Accept") h.push_back(std::move(kv));
  }
  const Error unreadable("服务商返回的模型列表看不懂，请手动填写模型名");
  std::vector<ai::Model> out;
  std::string after;
  for (int page = 0; page < 5; page++) {
    std::string query = after.empty() ? "limit=1000" : "after_id=" + QueryEscape(after) + "&limit=1000";
    dl::HttpRequest req{.method = "GET", .url = endpoint("/models") + "?" + query, .headers = h,
                        .stop = stop};
    auto body = getAll(*cfg_.HTTP, req, cfg_.Key);
    if (!body) return body.error();
    std::string_view doc = rawjson::Trim(*body);
    if (!rawjson::Valid(doc) || !rawjson::IsObject(doc)) return unreadable;
    Object o(doc);
    bool more = false;
    std::string last;
    std::string_view data = o.Get("data");
    if ((!rawjson::IsNull(data) && !rawjson::IsArray(data)) ||
        !rawjson::ReadBool(o.Get("has_more"), &more) || !rawjson::ReadString(o.Get("last_id"), &last)) {
      return unreadable;
    }
    for (std::string_view item : rawjson::Elements(data)) {
      if (!rawjson::IsNull(item) && !rawjson::IsObject(item)) return unreadable;
      Object io(item);
      ai::Model m;
      if (!rawjson::ReadString(io.Get("id"), &m.ID) ||
          !rawjson::ReadString(io.Get("display_name"), &m.Name) ||
          !rawjson::ReadInt(io.Get("max_tokens"), &m.MaxOutput)) {
        return unreadable;
      }
      // Entries with an empty ID are skipped.
      if (!m.ID.empty()) out.push_back(std::move(m));
    }
    // Stops when the server reports no more, gives no cursor, or repeats the previous cursor,
    // which would otherwise loop.
    if (!more || last.empty() || last == after) break;
    after = last;
  }
  return out;
}

}  // namespace th::ai
