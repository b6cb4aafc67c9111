// The model list of a provider that may not be saved yet, and the connection test.
#include <chrono>

#include "ai/client.h"
#include "ai/errors.h"
#include "ai/service.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::ai {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both probes of one connection test must finish within this limit, enforced by the Deadline
// started in Test.
constexpr auto kTestLimit = 90s;
// Test lowers a larger configured MaxOutput to this value for the Anthropic-style probe; a smaller
// configured value is kept through std::min.
constexpr int64_t kTestMaxTokens = 4096;
// The reply in the result is cut to this many runes, and an ellipsis is appended when it was cut.
constexpr size_t kReplyRunes = 200;

// The only tool offered in the first probe. A tool call with this name in the reply is what lets
// tools stay "yes"; the schema requires one boolean member, ok.
Tool pingTool() {
  return Tool{.Name = "tarnhold_ping",
              .Description = "连接测试用的工具。收到连接测试的请求时调用它。",
              .Schema = R"({"type":"object","properties":{"ok":{"type":"boolean",)"
                        R"("description":"固定填 true"}},"required":["ok"]})"};
}

// A provider's 400 that names tools: the model or relay cannot take them.
bool toolRefusal(const th::Error& e) {
  // Only an APIError detail with status 400 counts. Example: a 400 whose message is "Tools are not
  // supported" lowercases to contain "tool", so this returns true. Any other status or error is
  // treated as an ordinary failure, with no retry.
  const APIError* api = e.DetailOf<APIError>();
  return api != nullptr && api->Status == 400 &&
         util::ToLowerASCII(api->Message).find("tool") != std::string::npos;
}

// Truncates toward zero, so 1999 microseconds becomes 1 ms.
int64_t millis(Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// One probe's outcome: the reply, the timings in ms, whether the ping tool was called, and the
// client's Features pair, which Test reads as (eager, fallback).
struct Service::probeResult {
  Result reply;
  int64_t latencyMs = 0, totalMs = 0;
  bool pinged = false;
  std::pair<bool, bool> features;
};

th::Result<std::vector<ai::Model>> Service::Models(std::stop_token stop,
                                                   const std::string& presetID,
                                                   const std::string& protocol,
                                                   const std::string& baseURL,
                                                   const std::string& givenKey) {
  // Builds throwaway settings from the arguments without touching st_. Only the custom preset
  // takes the given protocol, a blank base URL falls back to the preset's, and the URL must parse
  // before any traffic.
  const Preset* p = findPreset(presets_, presetID);
  if (p == nullptr) return th::Error("先选择服务商");
  Settings s{.Preset = p->ID, .Protocol = p->Protocol};
  if (p->ID == kCustomPreset && validProtocol(protocol)) s.Protocol = protocol;
  s.BaseURL = std::string(util::TrimSpace(baseURL));
  if (s.BaseURL.empty()) s.BaseURL = p->BaseURL;
  if (auto b = ParseBaseURL(s.BaseURL); !b) return b.error();
  std::string k(util::TrimSpace(givenKey));
  if (k.empty()) {
    // A blank key borrows the saved key only when the saved preset matches and the two base URLs
    // pass SameSite, so the stored key is not sent to a different site typed into the form.
    auto [saved, stored] = currentLocked();
    if (saved.Preset == p->ID && SameSite(saved.BaseURL, s.BaseURL)) k = stored;
  }
  // The NoKey presets and the custom preset may list models without a key; every other preset
  // needs one.
  if (k.empty() && !p->NoKey && p->ID != kCustomPreset) return th::Error("先填写 Key");
  auto client = NewClient(config(s, k, false));
  if (!client) return client.error();
  return (*client)->ListModels(stop);
}

th::Result<Service::probeResult> Service::probe(std::stop_token stop, std::vector<Tool> tools,
                                                Config cfg) {
  // Each probe builds its own client from the config, so the tool-less retry starts fresh.
  auto client = NewClient(std::move(cfg));
  if (!client) return client.error();
  bool withTools = !tools.empty();
  auto conv =
      (*client)->NewConversation("这是 Tarnhold 的连接测试，请按用户的要求做。", std::move(tools));
  if (!conv) return conv.error();
  th::Status added = conv->AddUser(
      withTools ? "这是连接测试。请调用 tarnhold_ping 工具，参数 ok 设为 true，不用回复其他内容。"
                : "这是连接测试。请回复「连接正常」四个字。");
  if (!added) return added.error();
  // Timing starts after the conversation is built, so only the Chat call is measured.
  const Steady::time_point start = Steady::now();
  std::optional<Steady::time_point> first;
  Outcome out = (*client)->Chat(stop, *conv, [&](const Event& e) {
    // Latency is the time to the first event that is not a retry notice. Example: first event at
    // 350 ms and done at 1200 ms gives latencyMs 350 and totalMs 1200; with no such event, latency
    // equals the total.
    if (!first && e.Type != "retry") first = Steady::now();
  });
  if (!out.ok()) return *out.err;
  probeResult r;
  r.reply = std::move(*out.result);
  r.totalMs = millis(Steady::now() - start);
  r.latencyMs = first ? millis(*first - start) : r.totalMs;
  for (const ToolCall& c : r.reply.ToolCalls) r.pinged = r.pinged || c.Name == "tarnhold_ping";
  r.features = (*client)->Features();
  return r;
}

th::Result<TestResult> Service::Test(std::stop_token stop) {
  // Settings and key are read together; the lock is released before any traffic.
  auto [s, k] = currentLocked();
  if (!missingWithKey(k, s, presets_).empty()) return ErrDisabled;
  // One deadline covers both probes; limit.token() stops on the caller's stop or at 90 s,
  // whichever comes first.
  util::Deadline limit(stop, kTestLimit);
  if (!limit.started()) return limit.started().error();
  Config cfg = config(s, k, true);
  const bool anthropic = s.Protocol == kAnthropic;
  // For the Anthropic-style protocol both streaming options are forced on, so Features can show
  // which of them the endpoint accepted.
  if (anthropic) {
    cfg.Fallback = true;
    cfg.Eager = true;
    cfg.MaxTokens = std::min(cfg.MaxTokens, kTestMaxTokens);
  }
  std::string tools = "yes";
  auto got = probe(limit.token(), {pingTool()}, cfg);
  // Only a 400 naming tools triggers the tool-less probe, whose result replaces the first. If that
  // probe also fails, the failure branch below reports tools as "unknown".
  if (!got && toolRefusal(got.error())) {
    got = probe(limit.token(), {}, cfg);
    tools = "no";
  }
  TestResult r;
  if (!got) {
    r.ok = false;
    r.error = got.error().message();
    r.hint = hintOf(got.error());
    r.tools = "unknown";
    return r;
  }
  r.ok = true;
  // A successful tool-offering probe that never called the ping tool proves nothing about tool
  // support.
  if (tools == "yes" && !got->pinged) tools = "unknown";
  r.tools = tools;
  r.latencyMs = got->latencyMs;
  r.totalMs = got->totalMs;
  r.model = got->reply.Model.empty() ? s.Model : got->reply.Model;
  std::string_view text = util::TrimSpace(got->reply.Text);
  r.reply = std::string(util::TruncateRunes(text, kReplyRunes));
  // TruncateRunes returns a prefix, so a shorter byte size means the text was cut.
  if (r.reply.size() < text.size()) r.reply += "…";
  r.usage = got->reply.Usage;
  r.stop = got->reply.Stop;
  if (anthropic) {
    auto [eager, fallback] = got->features;
    r.eager = eager;
    r.fallback = fallback;
    // A relay learns which of the two options it accepts, unless the settings moved on
    // while the test ran.
    if (!officialClaude(s.BaseURL, official_)) {
      std::lock_guard lock(mu_);
      if (st_.Preset == s.Preset && st_.BaseURL == s.BaseURL) {
        Settings n = st_;
        n.Eager = eager;
        n.Fallback = fallback;
        if (save(n)) st_ = n;
      }
    }
  }
  // The cost uses the snapshot s taken at the start, not any settings saved meanwhile.
  r.cost = estimate(got->reply, s);
  return r;
}

}  // namespace th::ai
