// Assembling an Anthropic-style reply from its content blocks: the accumulator of a
// streamed reply, the reading of a whole reply, which blocks go back into the history
// (echoBlocks), and the Result (claudeResult). Internal to src/ai.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "ai/usage.h"

namespace th::ai {

// One content block being assembled from a stream.
struct claudeBlock {
  std::map<std::string, std::string> obj;  // member name -> compact raw JSON
  std::string typ;
  std::string text;   // text and thinking fragments
  std::string sig;    // signature fragments
  std::string input;  // tool-input JSON fragments
  std::vector<std::string> cites;
  int tool = -1;  // position among the reply's tool_use blocks
  std::optional<ToolCall> call;
  bool closed = false;
};

// A finished block as claudeResult reads it.
struct doneBlock {
  std::string typ;
  std::string json;  // the block as a compact JSON object
  std::map<std::string, std::string> obj;
  std::optional<ToolCall> call;
};

// Which of the blocks go back into the history.
std::vector<bool> echoBlocks(const std::vector<doneBlock>& blocks);

struct claudeAcc {
  claudeAcc(const EventFunc& on, size_t body_len) : on(on), bodyLen(body_len) {}

  void messageStart(std::string_view message);
  void start(int64_t index, std::string_view block);
  void delta(int64_t index, std::string_view d);
  void finish(int64_t index);
  void messageDelta(std::string_view d, const std::optional<claudeUsage>& usage);
  // Finishes every open block and builds the Result.
  Result assemble(bool partial);
  // A whole (unstreamed) reply.
  Outcome whole(std::string_view body, std::string_view key);

  const EventFunc& on;
  size_t bodyLen;
  int64_t bytes = 0;  // text, thinking and tool-input fragments received
  std::string model;
  std::map<int64_t, claudeBlock> blocks;
  int nextTool = 0;
  std::string stopReason;
  std::string stopDetails;  // raw JSON
  claudeUsage usage;
  bool started = false;  // message_start arrived

 private:
  void emit(Event e) const {
    if (on) on(e);
  }
  void mergeUsage(const claudeUsage& u);
  Result claudeResult(const std::vector<doneBlock>& done, bool partial) const;
};

}  // namespace th::ai
