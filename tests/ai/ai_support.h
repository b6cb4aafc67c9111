// Helpers of the AI client tests: a client on a FakeAI, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/client.h"
#include "support/fake_ai.h"

namespace th::ai::testing {

// Every test client sends this key; the tests check that it never appears in errors or events,
// where it shows as ***.
inline constexpr char kKey[] = "sk-test-secret-12345";

// Waits recorded instead of slept, so retries run at once.
struct Waits {
  std::vector<Duration> seen;
  std::function<bool(std::stop_token, Duration)> fn() {
    // Each wait is recorded and returns at once, true unless the token's stop was requested, so a
    // cancel still ends a wait.
    return [this](std::stop_token st, Duration d) {
      seen.push_back(d);
      return !st.stop_requested();
    };
  }
};

inline Config BaseConfig(const testsupport::FakeAI& fake, const Protocol& p, bool stream) {
  Config c;
  c.Protocol = p;
  // The kAnthropic protocol gets /v1/ after the fake's base; every other protocol uses the base as
  // it is.
  c.BaseURL = p == kAnthropic ? fake.base() + "/v1/" : fake.base();
  c.Key = kKey;
  c.Model = "m-1";
  c.Stream = stream;
  c.IdleTimeout = std::chrono::seconds(20);
  c.Timeout = std::chrono::seconds(20);
  return c;
}

inline std::shared_ptr<Client> MustClient(Config c) {
  auto r = NewClient(std::move(c));
  // A failed client fails the test with its message, but the helper returns nullptr instead of
  // aborting.
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

struct Recorder {
  std::vector<Event> events;
  EventFunc fn() {
    return [this](const Event& e) { events.push_back(e); };
  }
  // "type:text" lines for compact comparison.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Event& e : events) {
      std::string l = e.Type;
      if (!e.Text.empty()) l += ":" + e.Text;
      // Tool events add their index, as in tool_delta:1}#0, and an event with a call adds
      // [id,name,args].
      if (e.Type.starts_with("tool_")) l += "#" + std::to_string(e.Index);
      if (e.Tool) l += "[" + e.Tool->ID + "," + e.Tool->Name + "," + e.Tool->Args + "]";
      if (!e.Model.empty()) l += ":" + e.Model;
      if (e.Attempt != 0) l += ":" + std::to_string(e.Attempt);
      out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view type) const {
    size_t n = 0;
    // Each true comparison adds 1, counting the events of that type.
    for (const Event& e : events) n += e.Type == type;
    return n;
  }
};

// A conversation with one user message, ready for Chat.
inline Conversation Asking(Client& c, std::string text = "你好", std::vector<Tool> tools = {}) {
  // The conversation gets the system prompt and the tools, then text as its one user message.
  auto conv = c.NewConversation("系统提示", std::move(tools));
  EXPECT_TRUE(conv.ok());
  EXPECT_TRUE(conv->AddUser(text));
  return std::move(*conv);
}

inline std::string OaiDelta(std::string_view content) {
  return testsupport::SSE(R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})");
}

}  // namespace th::ai::testing
