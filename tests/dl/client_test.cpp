#include "dl/client.h"

#include <gtest/gtest.h>

#include <string>

#include "dl/transfer.h"
#include "support/descriptors.h"
#include "support/fake_http.h"
#include "support/held_socket.h"

namespace th::dl {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;

TEST(ClientTest, PostsJsonAndReturnsStatusHeadersAndBody) {
  FakeHttp fake;
  fake.Handle("POST", "/hook", [](const RecordedRequest& r) {
    return Reply{.status = 201,
                 .body = "echo:" + r.body,
                 .content_type = "application/json",
                 .headers = {{"X-Reply", "yes"}}};
  });
  auto r = SharedClient()->Do(HttpRequest{
      .method = "POST",
      .url = fake.URL("/hook?x=1"),
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
      .body = R"({"event":"instance.start"})",
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(echo:{"event":"instance.start"})");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/hook");
  EXPECT_EQ(reqs[0].params.find("x")->second, "1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string(UserAgent()));
  // Peers see the system the program runs on.
  EXPECT_EQ(UserAgent(), "Tarnhold/1.0 (Minecraft server setup tool; Linux)");
  EXPECT_EQ(fake.Count("POST", "/hook"), 1u);
}

TEST(ClientTest, NonSuccessStatusIsAnAnswerNotAnError) {
  FakeHttp fake;
  fake.Status("/nope", 418, "teapot");
  auto r = SharedClient()->Do(HttpRequest{.url = fake.URL("/nope")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
}

TEST(ClientTest, PlainClientFollowsRedirects) {
  FakeHttp fake;
  fake.Redirect("/old", fake.URL("/new"), 301);
  fake.Serve("/new", "moved here");
  auto r = SharedClient()->Do(HttpRequest{.url = fake.URL("/old")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "moved here");
  EXPECT_EQ(r->url, fake.URL("/new"));
}

TEST(ClientTest, TimeoutAndRefusedConnectionAreRequestErrors) {
  FakeHttp fake;
  fake.Stall("/slow", 5s);
  auto slow = SharedClient()->Do(HttpRequest{.url = fake.URL("/slow"), .timeout = 100ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Get \"" + fake.URL("/slow") + "\": 请求超过 0.1 秒仍未完成，已中断");

  std::string closed_url;
  {
    FakeHttp gone;
    closed_url = gone.URL("/x");
  }
  auto refused = SharedClient()->Do(HttpRequest{.url = closed_url});
  ASSERT_FALSE(refused);
  // Why, in the user's words, and then libcurl's own text.
  EXPECT_TRUE(
      refused.error().message().starts_with(internal::SplitURL(closed_url).host + " 拒绝了连接："))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("（Get \"" + closed_url + "\": "), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("）")) << refused.error().message();
}

TEST(ClientTest, StreamHandsOutChunksAndStopsWhenHeadIsDeclined) {
  FakeHttp fake;
  const int64_t size = 1 << 20;
  fake.Script("/data", {Reply{.pattern_length = size}});
  int64_t got = 0;
  auto r = SharedClient()->Stream(
      HttpRequest{.url = fake.URL("/data")},
      BodySink{.on_head = [](const HttpResponse& h) { return h.status == 200; },
               .on_data = [&](std::string_view c) -> Status {
                 got += int64_t(c.size());
                 return Ok();
               }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content_length, size);
  EXPECT_EQ(got, size);

  got = 0;
  auto declined =
      SharedClient()->Stream(HttpRequest{.url = fake.URL("/data")},
                             BodySink{.on_head = [](const HttpResponse&) { return false; },
                                      .on_data = [&](std::string_view c) -> Status {
                                        got += int64_t(c.size());
                                        return Ok();
                                      }});
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(got, 0);
}

// How the client's own connection to `port` is marked: "close-on-exec", "inherited", or
// "not found".
std::string ClientConnectionTo(int port) {
  for (const testsupport::OwnSocket& s : testsupport::OwnInternetSockets()) {
    if (s.peer_port == port) return s.close_on_exec ? "close-on-exec" : "inherited";
  }
  return "not found";
}

// A program started while a request runs (a browser the opener starts) must not keep
// the connection open.
TEST(ClientTest, ConnectionsAreCloseOnExec) {
  FakeHttp fake;
  fake.Handle("GET", "/self", [&fake](const RecordedRequest&) {
    return Reply{.body = ClientConnectionTo(fake.port())};
  });
  auto r = SharedClient()->Do(HttpRequest{.url = fake.URL("/self")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "close-on-exec");
}

TEST(ShortURLTest, HostAndPortOrWholeText) {
  EXPECT_EQ(ShortURL("https://piston-data.mojang.com/v1/objects/abc/server.jar"),
            "piston-data.mojang.com");
  EXPECT_EQ(ShortURL("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
  EXPECT_EQ(ShortURL("https://host.example"), "host.example");
  EXPECT_EQ(ShortURL("not a url"), "not a url");
}

TEST(ShortURLTest, NamesTheHostWithoutUserOrPassword) {
  EXPECT_EQ(ShortURL("https://alice:S3cretPw@mirror.example:8443/x"), "mirror.example:8443");
  EXPECT_EQ(ShortURL("https://alice@mirror.example"), "mirror.example");
  EXPECT_EQ(ShortURL("alice:S3cretPw@mirror.example"), "***@mirror.example");
}

// A URL written with a user and password: the request's error names it without them.
TEST(ClientTest, ARequestErrorKeepsNoUserOrPasswordOfItsURL) {
  testsupport::HeldSocket refusing(false, /*port=*/0, /*listening=*/false);
  const std::string at = "127.0.0.1:" + std::to_string(refusing.port());
  Client client(ClientOptions{.direct = true});
  auto r = client.Do(HttpRequest{.url = "http://alice:S3cretPw@" + at + "/x"});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_NE(m.find("Get \"http://***@" + at + "/x\""), std::string::npos) << m;
  EXPECT_EQ(m.find("S3cret"), std::string::npos) << m;
  EXPECT_EQ(m.find("alice"), std::string::npos) << m;
}

}  // namespace
}  // namespace th::dl
