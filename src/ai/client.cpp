/*
 * Builds a Client from a Config, filling unset limits with defaults, and runs Chat as a loop of
 * single attempts sent by claudeOnce or openaiOnce according to the protocol. A failed attempt
 * goes first to downgrade, which may switch off an optional feature and resend without counting an
 * attempt, and then to retryWait. Concurrent calls share eager_, fallback_ and noUsage_ under mu_;
 * downgrade only clears eager_ and fallback_ and only sets noUsage_.
 */
#include "ai/client.h"

#include "ai/errors.h"
#include "ai/rawjson.h"
#include "dl/client.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::ai {

const char kClearTextKey[] =
    "接口地址是 http:// 开头，Key 会以明文经过网络；请改用 https://"
    "（只有本机、局域网和链路本地地址可以用 http://）";

th::Result<std::shared_ptr<Client>> NewClient(Config cfg) {
  if (!validProtocol(cfg.Protocol)) return Errorf("未知的协议：{}", rawjson::Quote(cfg.Protocol));
  auto base = ParseBaseURL(cfg.BaseURL);
  if (!base) return base.error();
  // A key is refused over plain http unless clearTextAllowed accepts the host; with no key, http
  // is accepted for any host.
  if (!cfg.Key.empty() && base->scheme == "http" && !clearTextAllowed(*base)) {
    return Error(kClearTextKey);
  }
  if (!cfg.HTTP) {
    // No limit on the wait for headers (the idle watchdog covers it) and no redirects:
    // a redirect could carry the key to another host or over plain http.
    cfg.HTTP = std::make_shared<dl::Client>(dl::ClientOptions{
        .connect_timeout = std::chrono::seconds(15),
        .header_timeout = std::chrono::milliseconds(0),
        .max_redirects = 0,
        .max_idle = 4,
    });
  }
  if (cfg.MaxTokens <= 0) cfg.MaxTokens = 16000;
  if (cfg.RetryDelay.count() <= 0) cfg.RetryDelay = std::chrono::seconds(1);
  if (cfg.IdleTimeout.count() <= 0) cfg.IdleTimeout = std::chrono::seconds(60);
  if (cfg.Timeout.count() <= 0) cfg.Timeout = std::chrono::seconds(600);
  if (!cfg.Sleep) cfg.Sleep = [](std::stop_token st, Duration d) { return util::SleepFor(st, d); };
  std::shared_ptr<Client> c(new Client(std::move(cfg)));
  // Eager tool-input streaming is kept only when replies are streamed.
  c->eager_ = c->cfg_.Eager && c->cfg_.Stream;
  c->fallback_ = c->cfg_.Fallback;
  return c;
}

std::pair<bool, bool> Client::Features() const {
  std::lock_guard lock(mu_);
  return {eager_, fallback_};
}

th::Result<Conversation> Client::NewConversation(std::string system,
                                                 std::vector<Tool> tools) const {
  return newConversation(cfg_.Protocol, std::move(system), std::move(tools), Features().first,
                         cfg_.ToolResultName);
}

std::string Client::endpoint(std::string_view path) const {
  std::string_view base = util::TrimSpace(cfg_.BaseURL);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  if (cfg_.Protocol == kAnthropic && !base.ends_with("/v1")) url += "/v1";
  return url + std::string(path);
}

std::pair<Duration, bool> Client::retryWait(int attempt, const th::Error& err) const {
  // Attempts count from 0, so only failures of attempts 0 and 1 are retried. With the default 1 s
  // delay the waits are 1 s and then 2 s, and a third failure is final. An API error's Retry-After
  // can lengthen the wait, but one above 30 s ends the retries.
  if (attempt > 1) return {Duration(0), false};
  Duration base = cfg_.RetryDelay * (int64_t(1) << attempt);
  if (const APIError* a = err.DetailOf<APIError>()) {
    if (!a->Retryable() || a->RetryAfter > std::chrono::seconds(30)) return {Duration(0), false};
    return {std::max(base, a->RetryAfter), true};
  }
  if (err.DetailOf<NetError>() != nullptr) return {base, true};
  return {Duration(0), false};
}

bool Client::downgrade(Conversation& conv, const th::Error& err) {
  const APIError* a = err.DetailOf<APIError>();
  if (a == nullptr || a->Status != 400) return false;
  std::string probe = util::ToLowerASCII(a->Message + " " + a->Type);
  auto has = [&](std::string_view s) { return probe.find(s) != std::string::npos; };
  std::lock_guard lock(mu_);
  if (cfg_.Protocol == kOpenAI) {
    if (cfg_.Stream && !noUsage_ && has("stream_options")) {
      noUsage_ = true;
      return true;
    }
    return false;
  }
  if (fallback_ && (has("fallback") || has("anthropic-beta"))) {
    fallback_ = false;
    return true;
  }
  // Eager streaming is dropped only while the history holds no reply, and the Client flag and the
  // conversation's encoded tool list both change.
  if (has("eager_input_streaming") && conv.eager() && !conv.HasReply()) {
    eager_ = false;
    conv.DisableEager();
    return true;
  }
  return false;
}

Outcome Client::Chat(std::stop_token stop, Conversation& conv, const EventFunc& onEvent) {
  if (conv.proto() != cfg_.Protocol) {
    return {.err = Error("会话和客户端的协议对不上（换了服务商要开新会话）")};
  }
  if (util::TrimSpace(cfg_.Model).empty()) return {.err = Error("还没选模型")};
  if (!conv.NeedsReply()) return {.err = Error("会话里没有等着回复的消息")};
  for (int n = 0;;) {
    bool passed = false;
    EventFunc relay = [&](const Event& e) {
      if (e.Type != "usage") passed = true;
      if (onEvent) onEvent(e);
    };
    Outcome out = cfg_.Protocol == kAnthropic ? claudeOnce(stop, conv, relay)
                                              : openaiOnce(stop, conv, relay);
    // A partial reply is returned with its result and its error and is never retried.
    if (out.ok() || out.result) return out;
    if (downgrade(conv, *out.err)) continue;
    auto [wait, again] = retryWait(n, *out.err);
    // Once any event other than usage has reached the caller, the attempt is not repeated, so the
    // caller never sees content twice.
    if (!again || passed || stop.stop_requested()) return {.err = out.err};
    if (onEvent) onEvent(Event{.Type = "retry", .Attempt = n + 1, .Err = out.err->message()});
    // A false return from Sleep counts as cancellation.
    if (!cfg_.Sleep(stop, wait) || stop.stop_requested()) return {.err = ErrCanceled};
    n++;
  }
}

th::Result<std::vector<ai::Model>> Client::ListModels(std::stop_token stop) {
  util::Deadline limit(stop, std::chrono::seconds(30));
  if (!limit.started()) return limit.started().error();
  auto r = cfg_.Protocol == kAnthropic ? claudeModels(limit.token()) : openaiModels(limit.token());
  // The Deadline's own 30 s expiry comes back as ErrCanceled; when the caller did not ask to stop,
  // it is reported as a network timeout instead.
  if (!r && r.error().Is(ErrCanceled) && !stop.stop_requested()) return netError("等待响应超时");
  return r;
}

}  // namespace th::ai
