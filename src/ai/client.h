// Client: one configured connection to an AI provider (protocol, base URL, key, model
// and limits) over its own HTTP client.
//
// `Chat` sends a Conversation and streams the reply's events to the caller, with up to
// three counted attempts, waits between them (Retry-After honoured up to 30 s), and
// automatic downgrades of optional request features that the provider rejects (these
// stick for the Client's life). `ListModels` lists the provider's models.
//
// A Client may serve calls from several threads at once; a Conversation must not be
// given to two calls at once. Every error text made from outside text has the key
// replaced by "***"; request and reply bodies are never logged.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/conversation.h"
#include "ai/records.h"
#include "util/result.h"

namespace th::ai {

// What one Chat call (or one attempt) gives: a complete reply (result, no error), a
// reply that broke off after content had arrived (result with Partial, and the
// partial-reply error), or no result and an error.
struct Outcome {
  std::optional<Result> result;
  std::optional<th::Error> err;

  bool ok() const { return !err.has_value(); }
};

// A parsed base URL.
struct BaseURL {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without brackets
  std::string port;    // as written; empty when none
  std::string path;
};

// Checks a provider base URL (trimmed first).
th::Result<BaseURL> ParseBaseURL(std::string_view text);
// "scheme://host[:port]" with the scheme's default port left out; "" when the URL
// does not pass ParseBaseURL.
std::string siteOf(std::string_view base);
// Whether two base URLs name the same site (the first one's site is not empty).
bool SameSite(std::string_view a, std::string_view b);
// Whether a key may travel to `b` in clear: the host is this computer ("localhost"
// included), a private network or a link-local address.
bool clearTextAllowed(const BaseURL& b);
// The refusal of a key bound for plain http anywhere else.
extern const char kClearTextKey[];

class Client;
th::Result<std::shared_ptr<Client>> NewClient(Config cfg);

class Client {
 public:
  // Anthropic-style eager tool-input streaming and server-side fallback, as still
  // asked for.
  std::pair<bool, bool> Features() const;
  const std::string& Model() const { return cfg_.Model; }
  const Config& config() const { return cfg_; }

  // A new conversation in this client's protocol (tool checks of newConversation).
  th::Result<Conversation> NewConversation(std::string system, std::vector<Tool> tools) const;

  // Sends the conversation, which must await a reply. `onEvent` (may be empty) gets
  // the events on the calling thread, in order. Cancelled through `stop`.
  Outcome Chat(std::stop_token stop, Conversation& conv, const EventFunc& onEvent);

  // The provider's models (30 s limit).
  th::Result<std::vector<ai::Model>> ListModels(std::stop_token stop);

  // The URL of `path` under the base ("/v1" added for the Anthropic style).
  std::string endpoint(std::string_view path) const;

  // Request builders, exposed for tests of the exact bytes sent.
  std::string openaiBody(const Conversation& conv) const;
  std::string claudeBody(const Conversation& conv) const;
  std::vector<std::pair<std::string, std::string>> openaiHeader() const;
  std::vector<std::pair<std::string, std::string>> claudeHeader(bool beta) const;

  // How long to wait before retrying after attempt `attempt` failed with `err`, and
  // whether to retry at all.
  std::pair<Duration, bool> retryWait(int attempt, const th::Error& err) const;
  // Turns off an optional request feature that the 400 in `err` names; whether it did.
  bool downgrade(Conversation& conv, const th::Error& err);

 private:
  friend th::Result<std::shared_ptr<Client>> NewClient(Config cfg);
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}

  Outcome openaiOnce(std::stop_token stop, const Conversation& conv, const EventFunc& on);
  Outcome claudeOnce(std::stop_token stop, const Conversation& conv, const EventFunc& on);
  th::Result<std::vector<ai::Model>> openaiModels(std::stop_token stop);
  th::Result<std::vector<ai::Model>> claudeModels(std::stop_token stop);

  Config cfg_;
  mutable std::mutex mu_;  // guards the three flags
  bool eager_ = false;
  bool fallback_ = false;
  bool noUsage_ = false;
};

}  // namespace th::ai
