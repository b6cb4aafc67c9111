// Conversation: the history of one chat with a model, kept in the provider's own JSON
// message form.
//
// Each message is encoded once, when it is added, and re-sent byte for byte in every
// later request; the fixed part (system prompt and tool list) is encoded once per
// conversation. So the provider's prompt cache can match the growing prefix. The
// conversation enforces the order of turns: a user message, the model's reply, then
// (when the reply asked for tools) exactly one result per call, then the next reply.
// Any error leaves the conversation unchanged.
//
// No lock: one owner uses it from one thread at a time (Client::Chat may turn its
// eager flag off and encode the fixed part again during a call).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"
#include "util/result.h"

namespace th::ai {

class Client;

enum class msgKind : uint8_t { kUser = 1, kReply = 2, kResults = 3 };

class Conversation {
 public:
  const ai::Protocol& proto() const { return proto_; }
  bool eager() const { return eager_; }

  // The number of history messages (the fixed part not counted).
  size_t Len() const { return msgs_.size(); }
  // True when the last message is a user message or tool results.
  bool NeedsReply() const;
  // Removes the last message when it is a user message; whether it did.
  bool UndoUser();

  // Appends `text` (untrimmed) as a user message.
  Status AddUser(std::string_view text);
  // Appends the reply's echo message; the reply's tool calls become the pending ones.
  Status AddResult(const Result& r);
  // Appends the results in the order of the pending calls and clears them.
  Status AddToolResults(const std::vector<ToolResult>& results);

  // Writes the conversation as one JSON object and a line feed.
  Status Save(std::ostream& w) const;

  // The encoded parts as sent (see the protocol request builders).
  const std::string& sysRaw() const { return sysRaw_; }
  const std::string& toolRaw() const { return toolRaw_; }
  const std::vector<std::string>& msgs() const { return msgs_; }
  // Whether the history already holds a model reply.
  bool HasReply() const;

  // Turns eager tool-input streaming off and encodes the fixed part again.
  void DisableEager();

 private:
  friend th::Result<Conversation> newConversation(ai::Protocol proto, std::string system,
                                                  std::vector<Tool> tools, bool eager,
                                                  bool toolName);
  friend th::Result<Conversation> LoadConversation(std::istream& r);

  void encodeFixed();
  std::string encodeUser(std::string_view text) const;

  ai::Protocol proto_;
  bool eager_ = false;
  bool toolName_ = false;
  std::string system_;
  std::vector<Tool> tools_;
  std::string sysRaw_;
  std::string toolRaw_;
  std::vector<std::string> msgs_;
  std::vector<msgKind> kinds_;
  std::vector<ToolCall> pending_;  // ID and Name only
};

// A new empty conversation; checks every tool's name and schema.
th::Result<Conversation> newConversation(ai::Protocol proto, std::string system,
                                         std::vector<Tool> tools, bool eager, bool toolName);

// Reads a conversation written by Save. Every member is taken as stored.
th::Result<Conversation> LoadConversation(std::istream& r);

}  // namespace th::ai
