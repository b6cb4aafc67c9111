/*
 * Table-driven checks of the client layer: base-address validation, site comparison, construction
 * defaults, the rule against sending a key in clear text to a public host, endpoint joining,
 * request headers, retry timing, feature downgrades after 400 replies, and how error bodies become
 * APIError values. Each test builds a Client through NewClient or testing::MustClient and then
 * calls one member directly. The cases pin the exact strings and durations those members produce.
 * Expected messages are the user-facing Chinese texts compared in full, so any change in wording
 * must be mirrored here.
 */
#include "ai/client.h"

#include <gtest/gtest.h>

#include "ai/errors.h"
#include "ai/wire.h"
#include "ai_support.h"

namespace th::ai {
namespace {

using testing::kKey;

// ParseBaseURL trims surrounding spaces before judging, so a padded address passes. An empty error
// string in a case means the parse must succeed. The scheme check ignores case, so HTTPS passes,
// but a host must follow the scheme. A bare trailing question mark is accepted, while query text,
// a fragment or user info in the address is refused.
TEST(ParseBaseURL, Checks) {
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {"  https://api.example.com/v1  ", ""},
      {"http://127.0.0.1:8080", ""},
      {"https://api.example.com/v1?", ""},
      {"", "接口地址是空的"},
      {"   ", "接口地址是空的"},
      {"api.example.com", "接口地址要以 http:// 或 https:// 开头"},
      {"ftp://api.example.com", "接口地址要以 http:// 或 https:// 开头"},
      {"HTTPS://api.example.com", ""},
      {"https://", "接口地址要以 http:// 或 https:// 开头"},
      {"https://user:pw@api.example.com", "接口地址里不能带账号密码、问号或井号后面的部分"},
      {"https://api.example.com/v1?x=1", "接口地址里不能带账号密码、问号或井号后面的部分"},
      {"https://api.example.com/v1#frag", "接口地址里不能带账号密码、问号或井号后面的部分"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseBaseURL(c.url);
    // Mapping success to the empty string lets one EXPECT cover both outcomes, and on failure it
    // shows the full message that came back.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err);
  }
}

// Two addresses are the same site when scheme, lowercased host and effective port all agree. Port
// 443 is implied for https and 80 for http, so the first and third pairs match. The second pair
// differs in both scheme and port. An address carrying a query never matches, even against itself,
// and neither does an empty one.
TEST(SameSite, HostCaseDefaultPortsAndQueries) {
  EXPECT_TRUE(SameSite("https://API.Example.com/v1", "https://api.example.com:443/other"));
  EXPECT_FALSE(SameSite("https://api.example.com", "http://api.example.com:8080"));
  EXPECT_TRUE(SameSite("http://x.com:80/a", "http://X.com"));
  EXPECT_FALSE(SameSite("https://api.example.com/?q=1", "https://api.example.com/?q=1"));
  EXPECT_FALSE(SameSite("", ""));
  // siteOf keeps IPv6 brackets and explicit ports, lowercases the scheme and host, and drops the
  // path.
  EXPECT_EQ(siteOf("https://[::1]:8443/v1"), "https://[::1]:8443");
  EXPECT_EQ(siteOf("HTTP://Host.COM:8080/x"), "http://host.com:8080");
}

// An unknown protocol and an empty address are each rejected with their own message. A valid
// client gets a default filled in for every unset limit, plus a non-null HTTP handle.
TEST(NewClient, ChecksAndDefaults) {
  auto bad = NewClient(Config{.Protocol = "gemini", .BaseURL = "https://x"});
  EXPECT_EQ(bad.error().message(), "未知的协议：\"gemini\"");
  EXPECT_EQ(NewClient(Config{.Protocol = kOpenAI, .BaseURL = ""}).error().message(), "接口地址是空的");
  auto c = NewClient(Config{.Protocol = kAnthropic, .BaseURL = "https://x", .Stream = true,
                            .Fallback = true, .Eager = true});
  ASSERT_TRUE(c.ok());
  const Config& cfg = (*c)->config();
  EXPECT_EQ(cfg.MaxTokens, 16000);
  EXPECT_EQ(cfg.RetryDelay, std::chrono::seconds(1));
  EXPECT_EQ(cfg.IdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(cfg.Timeout, std::chrono::seconds(600));
  EXPECT_NE(cfg.HTTP, nullptr);
  // Features returns a pair whose first element follows eager tool streaming and whose second
  // follows fallback; with Stream on, both stay as configured.
  EXPECT_EQ((*c)->Features(), std::make_pair(true, true));
  // Without Stream, the same Eager request is reported as off.
  auto noStream = NewClient(Config{.Protocol = kAnthropic, .BaseURL = "https://x", .Eager = true});
  EXPECT_EQ((*noStream)->Features(), std::make_pair(false, false));
}

TEST(NewClient, KeyNeverInClearOverTheInternet) {
  struct Case {
    std::string base;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},   {"http://localhost:11434/v1", true},
      {"http://10.1.2.3", true},         {"http://172.20.0.5", true},
      {"http://192.168.1.10:1234", true}, {"http://169.254.1.1", true},
      {"http://[::1]:8080", true},       {"http://[fe80::1]", true},
      {"http://[fd00::5]", true},        {"https://api.example.com", true},
      {"http://api.example.com", false}, {"http://8.8.8.8", false},
      {"http://172.32.0.1", false},      {"http://[2001:db8::1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = NewClient(Config{.Protocol = kOpenAI, .BaseURL = c.base, .Key = kKey});
    EXPECT_EQ(r.ok(), c.ok);
    // A refusal message must not echo the key back.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
    }
  }
  // Without a key there is nothing to protect.
  EXPECT_TRUE(NewClient(Config{.Protocol = kOpenAI, .BaseURL = "http://api.example.com"}).ok());
}

TEST(Client, Endpoints) {
  struct Case {
    Protocol p;
    std::string base, path, want;
  };
  const Case cases[] = {
      {kAnthropic, "https://x/v1/", "/messages", "https://x/v1/messages"},
      {kAnthropic, "https://x/api", "/messages", "https://x/api/v1/messages"},
      {kAnthropic, " https://x// ", "/models", "https://x/v1/models"},
      {kOpenAI, "https://x/v1/", "/chat/completions", "https://x/v1/chat/completions"},
      {kOpenAI, "https://x", "/models", "https://x/models"},
  };
  for (const Case& c : cases) {
    auto cl = NewClient(Config{.Protocol = c.p, .BaseURL = c.base});
    ASSERT_TRUE(cl.ok());
    EXPECT_EQ((*cl)->endpoint(c.path), c.want);
  }
}

// Streaming adds an Accept of text/event-stream. Without a key, kOpenAI sends no Authorization
// header at all, so the header list is empty.
TEST(Client, Headers) {
  auto o = testing::MustClient(Config{.Protocol = kOpenAI, .BaseURL = "https://x", .Key = kKey, .Stream = true});
  EXPECT_EQ(o->openaiHeader(), (dl::Headers{{"Authorization", std::string("Bearer ") + kKey},
                                            {"Accept", "text/event-stream"}}));
  auto none = testing::MustClient(Config{.Protocol = kOpenAI, .BaseURL = "https://x"});
  EXPECT_TRUE(none->openaiHeader().empty());

  auto a = testing::MustClient(Config{.Protocol = kAnthropic, .BaseURL = "https://x", .Key = kKey,
                                      .Stream = true, .Fallback = true});
  // kAnthropic sends the key both as x-api-key and as a Bearer token, plus the version header. It
  // adds the beta header here because Fallback is on.
  EXPECT_EQ(a->claudeHeader(true),
            (dl::Headers{{"x-api-key", kKey},
                         {"Authorization", std::string("Bearer ") + kKey},
                         {"anthropic-version", "2026-10-21"},
                         {"anthropic-beta", "server-side-fallback-2026-07-01"},
                         {"Accept", "text/event-stream"}}));
  auto official = testing::MustClient(Config{.Protocol = kAnthropic, .BaseURL = "https://x",
                                             .Official = true});
  // With Official set, only x-api-key is sent, even when empty. There is no Accept header because
  // Stream is off.
  EXPECT_EQ(official->claudeHeader(true),
            (dl::Headers{{"x-api-key", ""}, {"anthropic-version", "2026-10-21"}}));
}

// Builds the error a failed HTTP reply would carry, so retry and downgrade logic can be fed a
// status, message, error type and Retry-After without any network.
th::Error API(int status, std::string message = "", std::string type = "",
              Duration retryAfter = Duration(0)) {
  APIError e;
  e.Status = status;
  e.Message = std::move(message);
  e.Type = std::move(type);
  e.RetryAfter = retryAfter;
  return e.ToError();
}

// retryWait doubles a one-second base delay per attempt: attempt 0 waits 1000 ms, attempt 1 waits
// 2000 ms, and attempt 2 gives up. A Retry-After is honoured but raised to the one-second floor,
// so 500 ms becomes 1000 ms, and anything above 30 s is refused. Network errors retry even when
// wrapped, while plain errors, 401 and partial-reply errors do not.
TEST(Client, RetryWait) {
  auto c = testing::MustClient(Config{.Protocol = kOpenAI, .BaseURL = "https://x"});
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    int attempt;
    th::Error err;
    bool retry;
    Duration wait;
  };
  const Case cases[] = {
      {"503 first", 0, API(503), true, milliseconds(1000)},
      {"503 second", 1, API(503), true, milliseconds(2000)},
      {"503 third", 2, API(503), false, Duration(0)},
      {"429 retry-after 5", 0, API(429, "", "", milliseconds(5000)), true, milliseconds(5000)},
      {"429 retry-after 0.5", 0, API(429, "", "", milliseconds(500)), true, milliseconds(1000)},
      {"429 retry-after 30", 0, API(429, "", "", milliseconds(30000)), true, milliseconds(30000)},
      {"429 retry-after 31", 0, API(429, "", "", milliseconds(31000)), false, Duration(0)},
      {"401", 0, API(401), false, Duration(0)},
      {"net", 1, netError("x"), true, milliseconds(2000)},
      {"wrapped net", 0, Error::Wrap("outer", netError("x")), true, milliseconds(1000)},
      {"plain", 0, Error("other"), false, Duration(0)},
      {"partial", 0, partialError("x"), false, Duration(0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [wait, retry] = c->retryWait(k.attempt, k.err);
    EXPECT_EQ(retry, k.retry);
    // The wait only matters when a retry is granted, so it is not checked otherwise.
    if (k.retry) {
      EXPECT_EQ(wait, k.wait);
    }
  }
}

// downgrade turns off one feature the server rejected with a 400 and reports whether anything
// changed. kOpenAI drops stream_options, but only while streaming and only when the message names
// that field. kAnthropic drops fallback when the message mentions fallbacks or the type names the
// beta header. It drops eager streaming when the message names eager_input_streaming. Any other
// status or message leaves the client untouched.
TEST(Client, DowngradeTable) {
  struct Case {
    std::string name;
    Protocol p;
    bool stream, fallback, eager;
    th::Error err;
    bool changed;
    bool fallbackAfter, eagerAfter;
  };
  const Case cases[] = {
      {"openai stream_options", kOpenAI, true, false, false,
       API(400, "Unknown parameter: stream_options"), true, false, false},
      {"openai not streaming", kOpenAI, false, false, false, API(400, "stream_options"), false, false, false},
      {"openai other 400", kOpenAI, true, false, false, API(400, "bad"), false, false, false},
      {"openai 500", kOpenAI, true, false, false, API(500, "stream_options"), false, false, false},
      {"fallback by message", kAnthropic, true, true, true, API(400, "fallbacks: unknown"), true, false, true},
      {"fallback by type", kAnthropic, true, true, false, API(400, "", "anthropic-beta_invalid"), true, false, false},
      {"eager", kAnthropic, true, false, true, API(400, "tools.0.eager_input_streaming: extra"), true, false, false},
      {"eager off already", kAnthropic, true, false, false, API(400, "eager_input_streaming"), false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = testing::MustClient(Config{.Protocol = k.p, .BaseURL = "https://x", .Stream = k.stream,
                                        .Fallback = k.fallback, .Eager = k.eager});
    auto conv = c->NewConversation("s", {Tool{.Name = "t", .Schema = "{}"}});
    ASSERT_TRUE(conv.ok());
    EXPECT_EQ(c->downgrade(*conv, k.err), k.changed);
    EXPECT_EQ(c->Features().second, k.fallbackAfter);
    EXPECT_EQ(c->Features().first, k.eagerAfter);
    // For kAnthropic the conversation's own tool list must lose the eager flag in step with the
    // client, or later requests would still send it.
    if (k.p == kAnthropic) {
      EXPECT_EQ(conv->eager(), k.eagerAfter);
      EXPECT_EQ(conv->toolRaw().find("eager_input_streaming") != std::string::npos, k.eagerAfter);
    }
    // The second time nothing is left to turn off.
    if (k.changed && k.name != "fallback by message") {
      EXPECT_FALSE(c->downgrade(*conv, k.err));
    }
  }
  // A conversation that already holds a reply keeps its eager tool list.
  auto c = testing::MustClient(Config{.Protocol = kAnthropic, .BaseURL = "https://x", .Stream = true, .Eager = true});
  auto conv = c->NewConversation("s", {Tool{.Name = "t", .Schema = "{}"}});
  ASSERT_TRUE(conv->AddUser("q"));
  // A minimal complete reply: a stop reason, the matching protocol and a non-empty echo are what
  // AddResult needs to accept it.
  Result r{.Stop = "end", .Protocol = kAnthropic, .echo = "{}"};
  ASSERT_TRUE(conv->AddResult(r));
  ASSERT_TRUE(conv->AddUser("q2"));
  EXPECT_FALSE(c->downgrade(*conv, API(400, "eager_input_streaming")));
  EXPECT_TRUE(conv->eager());
}

// apiError takes the type from error.type, falling back to error.code with numbers turned to text.
// It takes the message from error.message, from a string error, or from a top-level message. A
// body that does not fit these shapes is kept whole as the message. The exception is an HTML
// document, which is reduced to its visible text, with scripts, styles and comments removed and
// entities decoded. A fragment such as <b>…</b> stays raw. Messages are cut at 500 characters plus
// an ellipsis, and the key is masked as ***.
TEST(ApiError, FromBodies) {
  struct Case {
    std::string body;
    std::string type, message;
  };
  // 600 characters, so the 500-character cut is exercised.
  const std::string longMsg(600, 'x');
  const Case cases[] = {
      {R"({"error":{"type":"invalid_request_error","message":"bad field"}})", "invalid_request_error", "bad field"},
      {R"({"error":{"message":"quota","code":1234}})", "1234", "quota"},
      {R"({"error":{"message":"m","type":"","code":"rate_limited"}})", "rate_limited", "m"},
      {R"({"error":"plain text error"})", "", "plain text error"},
      {R"({"message":"top level"})", "", "top level"},
      {R"({"error":{"type":5}})", "", R"({"error":{"type":5}})"},
      {"  <html>bad gateway</html>\n", "", "bad gateway"},
      {"<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title><style>h1{x:1}</style></head>"
       "<body><script>var a = '<b>';</script><h1>502&nbsp;Bad Gateway</h1><!-- x -->"
       "<hr><center>nginx &amp; co</center></body></html>",
       "", "502 Bad Gateway 502 Bad Gateway nginx & co"},
      {"<b>not a page</b>", "", "<b>not a page</b>"},
      {R"({"message":")" + longMsg + R"("})", "", std::string(500, 'x') + "…"},
      {std::string("{\"message\":\"key ") + kKey + " leaked\"}", "", "key *** leaked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    APIError e = apiError(400, {}, c.body, kKey);
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Message, c.message);
  }
  // Cuts fall on character boundaries.
  std::string chinese;
  // 501 three-byte characters: the cut keeps 500 of them, 1500 bytes, plus the ellipsis, without
  // splitting a character.
  for (int i = 0; i < 501; i++) chinese += "错";
  APIError cn = apiError(500, {}, chinese, kKey);
  EXPECT_EQ(cn.Message.size(), 500u * 3 + std::string("…").size());
  struct RA {
    std::string v;
    Duration want;
  };
  // Retry-After accepts whole or fractional seconds, so 0.5 gives 500 ms. Large values are kept
  // for retryWait to judge. Negative values and HTTP dates give zero.
  for (const RA& ra : {RA{"5", Duration(5000)}, RA{"0.5", Duration(500)}, RA{"31", Duration(31000)},
                       RA{"-1", Duration(0)}, RA{"Wed, 21 Oct 2026 07:28:00 GMT", Duration(0)}}) {
    EXPECT_EQ(apiError(429, {{"retry-after", ra.v}}, "", kKey).RetryAfter, ra.want) << ra.v;
  }
}

}  // namespace
}  // namespace th::ai
