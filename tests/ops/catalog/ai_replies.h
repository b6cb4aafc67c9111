// Streamed replies of the scripted AI provider (OpenAI style) for the catalog's chat AI
// tests: a text answer, or one tool call.
#pragma once

#include <string>

#include "support/fake_ai.h"
#include "util/json.h"

namespace th::ops::catalog::testing {

inline std::string SSEText(const std::string& text) {
  using testsupport::SSE;
  return SSE(util::Dump(
             OrderedJson{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}})) +
         SSE(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
         SSE(R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":10}})") +
         SSE("[DONE]");
}

// One call of the tool `name` with the arguments `args` (JSON text).
inline std::string SSECall(const std::string& name, const std::string& args) {
  using testsupport::SSE;
  OrderedJson call = {{"index", 0},
                      {"id", "call_1"},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", args}}}};
  return SSE(util::Dump(
             OrderedJson{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}})) +
         SSE(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
         SSE(R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":10}})") +
         SSE("[DONE]");
}

inline testsupport::AIReply Reply(std::string body) {
  return testsupport::AIReply{.steps = {{.raw = std::move(body)}}};
}

}  // namespace th::ops::catalog::testing
