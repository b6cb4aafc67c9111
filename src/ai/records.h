// The records shared by everything that talks to an AI provider: protocols, tools and
// tool calls, one model reply (`Result`) with its token counts (`Usage`), the streaming
// events passed to a caller while a reply arrives (`Event`), listed models and the
// options of a provider client (`Config`).
//
// Plain values; safe to copy and to hand between threads. Raw JSON members hold text
// that is already valid JSON and is written into other JSON without quoting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace th::dl {
class Client;
}

namespace th::ai {

using Protocol = std::string;  // "openai" or "anthropic"
inline constexpr char kOpenAI[] = "openai";
inline constexpr char kAnthropic[] = "anthropic";
bool validProtocol(std::string_view p);

using Feature = std::string;  // "assistant", "gamechat" or "companion"
// Every feature, in the order the pages show them.
inline constexpr const char* kFeatures[] = {"assistant", "gamechat", "companion"};
bool validFeature(std::string_view f);

// A tool offered to the model.
struct Tool {
  std::string Name;
  std::string Description;  // may be empty
  std::string Schema;       // raw JSON; must be an object
};

// A tool call made by the model.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args = "{}";  // raw JSON, always a compact object
  std::string Raw;          // the argument text as received, only when not usable
  std::string Bad;          // why the arguments were not usable; empty when good
};

struct ToolResult {
  std::string ID;
  std::string Content;
  bool IsError = false;
};

// The token counts of one reply.
struct Usage {
  int64_t Input = 0;       // prompt tokens neither read from nor written to the cache
  int64_t Output = 0;      // reply tokens, reasoning included
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;   // the part of Output spent on reasoning (display only)
  bool Estimated = false;  // estimated from byte lengths

  int64_t Prompt() const { return Input + CacheRead + CacheWrite; }
  int64_t Total() const { return Prompt() + Output; }
};

// The normalised reason a reply ended: "end", "tool_use", "max_tokens", "refusal",
// "pause" or "other".
using StopReason = std::string;

struct Refusal {
  std::string Category;
  std::string Explanation;
};

// One server-side attempt inside one Anthropic-style reply.
struct Attempt {
  std::string Model;
  bool Fallback = false;
  ai::Usage Usage;
};

// One model reply.
struct Result {
  std::string Text;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  StopReason Stop;
  std::string StopRaw;
  std::optional<ai::Refusal> Refusal;
  std::string Model;
  ai::Usage Usage;
  std::vector<Attempt> Attempts;
  bool Partial = false;

  // Not serialised: the protocol that produced the reply, and the assistant message
  // in the provider's own JSON form that Conversation::AddResult appends (empty for a
  // partial reply, a refusal, or a reply with nothing to append).
  ai::Protocol Protocol;
  std::string echo;
};

// One streaming event.
using EventType = std::string;
struct Event {
  EventType Type;  // "text", "reasoning", "tool_start", "tool_delta", "tool_done",
                   // "usage", "fallback", "retry"
  std::string Text;
  int Index = 0;
  std::optional<ToolCall> Tool;
  std::optional<ai::Usage> Usage;
  std::string Model;
  int Attempt = 0;
  std::string Err;
};
using EventFunc = std::function<void(const Event&)>;

// One entry of a model list.
struct Model {
  std::string ID;
  std::string Name;       // the provider's display name; may be empty
  int64_t MaxOutput = 0;  // the provider's largest reply size; 0 = unknown
};

using Duration = std::chrono::milliseconds;

// The options of one provider Client. Defaults for values of 0 are applied by
// NewClient.
struct Config {
  ai::Protocol Protocol;
  std::string BaseURL;
  std::string Key;  // may be empty
  std::string Model;
  bool Stream = false;
  int64_t MaxTokens = 0;       // Anthropic-style only. Default: 16000
  std::string Effort;          // Anthropic-style only, sent when not empty
  bool Fallback = false;       // Anthropic-style server-side fallback
  bool Eager = false;          // Anthropic-style eager tool-input streaming (with Stream)
  bool Official = false;       // the base URL is the official Anthropic host
  bool EchoReasoning = false;  // OpenAI-style: send reasoning back in the history
  bool ToolResultName = false; // OpenAI-style: tool results carry the tool's name
  std::shared_ptr<dl::Client> HTTP;  // optional; NewClient makes one when absent
  Duration RetryDelay{0};   // base wait between attempts. Default: 1 s
  Duration IdleTimeout{0};  // longest silence of a streamed reply. Default: 60 s
  Duration Timeout{0};      // longest wait of an unstreamed reply. Default: 600 s
  // Test seam: how Chat waits between attempts; false when `stop` ended the wait.
  // Default: a sleep that ends early on stop.
  std::function<bool(std::stop_token stop, Duration d)> Sleep;
};

// JSON forms with the keys of the records (members left out when empty as documented).
OrderedJson ToJson(const ToolCall& c);
OrderedJson ToJson(const ai::Usage& u);
OrderedJson ToJson(const Result& r);
OrderedJson ToJson(const Event& e);
OrderedJson ToJson(const Model& m);

}  // namespace th::ai
