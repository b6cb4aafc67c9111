// The Modrinth client against a local fake: retries, limits, batches, search pages.
#include <gtest/gtest.h>

#include <thread>

#include "modcart_fixture.h"
#include "support/eventually.h"
#include "support/free_port.h"

namespace th::modcart {
namespace {

using testing::Fixture;
using testsupport::Eventually;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;
using namespace std::chrono_literals;

// Each test gets a fresh temporary folder for the service and a fake HTTP server that records
// every request it receives.
class ClientTest : public ::testing::Test {
 protected:
  // Builds a service on the temporary folder that talks to the fake's /v2 root unless `api` is
  // given; an empty `api` means "use the fake". The short default pause keeps retrying tests fast,
  // and tests that time the retry pass their own.
  std::shared_ptr<Service> Client(std::chrono::milliseconds pause = 20ms, std::string api = "") {
    return New(tmp_.str(), api.empty() ? http_.URL("/v2") : api, Options{.retry_pause = pause});
  }
  // Sets only the body and the JSON content type, leaving the status at Reply's default.
  Reply Json200(std::string body) {
    return Reply{.body = std::move(body), .content_type = "application/json"};
  }
  // Copies the recorded requests into `requests_` so the returned reference outlives this call,
  // and expects exactly one request for `path`. If there is none, it falls back to the first
  // recorded request, and `at(0)` throws when nothing was recorded at all. The next call replaces
  // the copy, so earlier references must be used first.
  const RecordedRequest& Only(const std::string& path) {
    requests_ = http_.Requests();
    EXPECT_EQ(http_.Count("", path), 1u);
    for (const auto& r : requests_) {
      if (r.path == path) return r;
    }
    return requests_.at(0);
  }
  // Returns "(none)" for a missing key, so a test can tell an absent parameter from one sent
  // empty.
  std::string Param(const RecordedRequest& r, const std::string& key) {
    auto it = r.params.find(key);
    return it == r.params.end() ? "(none)" : it->second;
  }

  testsupport::ScopedTempDir tmp_;
  FakeHttp http_;
  // Backing store for the references that Only returns; it is valid only until Only is called
  // again.
  std::vector<RecordedRequest> requests_;
};

// The script answers 503 first and then the real reply. An elapsed time of at least 1500ms shows
// that the pause was waited out, and two GETs show that exactly one retry was made.
TEST_F(ClientTest, RetriesOnceAfterThePauseWhenModrinthIsBusy) {
  http_.Script("/v2/version/abc", {{.status = 503}, Json200(R"({"id":"abc"})")});
  auto svc = Client(1500ms);
  auto start = std::chrono::steady_clock::now();
  auto v = svc->version({}, "abc");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->ID, "abc");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(http_.Count("GET", "/v2/version/abc"), 2u);
}

// 503 and 429 count as passing faults: they are reported as 502 and retried once, for 2 requests.
// 404 keeps its own code, and 400 and 302 become 502; none of these three is retried.
TEST_F(ClientTest, StatusesGiveTheirMessagesAndOnlyPassingFaultsAreRetried) {
  struct Case {
    int status;
    int code;
    const char* message;
    size_t requests;
  };
  const Case cases[] = {
      {503, 502, "Modrinth 暂时不可用（HTTP 503），稍后再试", 2},
      {429, 502, "Modrinth 暂时不可用（HTTP 429），稍后再试", 2},
      {404, 404, "Modrinth 上没有这个（HTTP 404）", 1},
      {400, 502, "Modrinth 返回了 HTTP 400", 1},
      {302, 502, "Modrinth 返回了 HTTP 302", 1},  // a redirect without a target
  };
  auto svc = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // One service serves every case, so the request log is cleared for each case to keep the
    // counts per case.
    http_.ClearRequests();
    http_.Status("/v2/version/x", c.status);
    auto v = svc->version({}, "x");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), c.code);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(http_.Count("GET", "/v2/version/x"), c.requests);
  }
}

// The POST body keeps the hashes in the given order with no spaces. The answer map holds only the
// hashes the server knew, so "bbbb" is absent and the size is 1.
TEST_F(ClientTest, SendsItsHeadersAndPostsCompactJSON) {
  http_.Serve("/v2/version_files", R"({"aaaa":{"id":"v1","project_id":"p1"}})", "application/json");
  auto svc = Client();
  auto got = svc->versionFiles({}, {"aaaa", "bbbb"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("aaaa").ProjectID, "p1");
  const RecordedRequest& r = Only("/v2/version_files");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"algorithm":"sha1","hashes":["aaaa","bbbb"]})");
  EXPECT_EQ(r.Header("User-Agent"), "Tarnhold/1.0 (Minecraft server setup tool; Linux)");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  http_.ClearRequests();
  // An empty hash list gives an empty map without sending any request.
  auto none = svc->versionFiles({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(http_.Count(""), 0u);
}

// The 60s pause would hang the test unless a cancel interrupts it. The canceller waits until the
// first GET has arrived and then stops, so cancellation lands inside the pause and no second
// request is made.
TEST_F(ClientTest, ACancelDuringThePauseReturnsTheCancellation) {
  http_.Status("/v2/version/x", 503);
  auto svc = Client(60s);
  std::stop_source stop;
  std::thread canceller([&] {
    Eventually([&] { return http_.Count("GET", "/v2/version/x") == 1; });
    stop.request_stop();
  });
  auto v = svc->version(Ctx(stop.get_token()), "x");
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrCanceled)) << v.error().message();
  EXPECT_EQ(http_.Count("GET", "/v2/version/x"), 1u);
}

// The fake holds the reply for 30s, well past the 300ms deadline. The deadline comes back as a 502
// with a "took too long" message rather than as a cancellation.
TEST_F(ClientTest, APassedDeadlineSaysModrinthTookTooLong) {
  http_.Stall("/v2/version/slow", 30s, "{}");
  auto svc = Client();
  auto v = svc->version(Ctx(std::stop_token(), 300ms), "slow");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), 502);
  EXPECT_EQ(v.error().message(), "连不上 Modrinth：等了太久没有回应");
}

// FreePort gives a port with no listener, so the connection is refused. Only the 502 code and the
// message prefix are checked.
TEST_F(ClientTest, NoConnectionIsRetriedAndSaysSo) {
  auto svc = Client(20ms, "http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto v = svc->version({}, "x");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), 502);
  EXPECT_TRUE(v.error().message().starts_with("连不上 Modrinth：")) << v.error().message();
}

// Each of these replies is broken in a way a retry cannot mend: truncated JSON, an id of the wrong
// type, 65 nested arrays inside an object, and a body one byte over the 16777216-byte cap. The cap
// is tested both with and without an announced length. Every case must cost exactly one request.
TEST_F(ClientTest, AnswersThatCannotBeReadAreNotRetried) {
  struct Case {
    Reply reply;
    const char* message_start;
  };
  const Case cases[] = {
      {Json200("{\"id\":"), "Modrinth 的回复看不懂："},
      {Json200(R"({"id":["x"]})"), "Modrinth 的回复看不懂：版本的 \"id\" 应为文本"},
      {Json200("{\"x\":" + std::string(65, '[') + std::string(65, ']') + "}"),
       "Modrinth 的回复看不懂：JSON 嵌套太深"},
      {Reply{.pattern_length = (16 << 20) + 1},
       "Modrinth 的回复看不懂：回复超过了 16777216 字节的上限"},
      {Reply{.pattern_length = (16 << 20) + 1, .no_length = true},
       "Modrinth 的回复看不懂：回复超过了 16777216 字节的上限"},
  };
  auto svc = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    http_.ClearRequests();
    http_.Script("/v2/version/x", {c.reply});
    auto v = svc->version({}, "x");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), 502);
    EXPECT_TRUE(v.error().message().starts_with(c.message_start)) << v.error().message();
    EXPECT_EQ(http_.Count("GET", "/v2/version/x"), 1u);
  }
}

// The body is "[" plus 16777214 spaces plus "]", which is exactly 16777216 bytes. The cap is
// therefore inclusive, and the body parses to an empty list.
TEST_F(ClientTest, AnAnswerOfExactlySixteenMiBIsRead) {
  std::string body = "[" + std::string((16 << 20) - 2, ' ') + "]";
  http_.Serve("/v2/project/p/version", body, "application/json");
  auto got = Client()->versions({}, "p", {"fabric"}, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// The 150 ids are sent as one batch of 100 and one of 50, in order. Only two ids are known; the
// results follow the order of `ids`, so "SODIUM" at index 3 (slug "sodium") comes before "lithium"
// at index 120.
TEST_F(ClientTest, ProjectsGoInBatchesOfAHundred) {
  testing::FakeModrinth modrinth;
  auto svc = New(tmp_.str(), modrinth.api(), Options{});
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back("id" + std::to_string(i));
  ids[120] = "lithium";
  ids[3] = "SODIUM";
  auto got = svc->projects({}, ids);
  ASSERT_TRUE(got) << got.error().message();
  auto batches = modrinth.projectRequests();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<std::string>(ids.begin(), ids.begin() + 100));
  EXPECT_EQ(batches[1], std::vector<std::string>(ids.begin() + 100, ids.end()));
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Slug, "sodium");
  EXPECT_EQ((*got)[1].Slug, "lithium");

  modrinth.http.ClearRequests();
  // No ids means no request.
  auto none = svc->projects({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(modrinth.http.Count(""), 0u);
}

// The first batch of 100 succeeds and the second batch, holding the 101st id, gets a 404. The
// whole lookup then fails as not found instead of returning the first batch.
TEST_F(ClientTest, AFailingBatchEndsTheLookup) {
  int n = 0;
  http_.Handle("GET", "/v2/projects", [&n](const RecordedRequest&) {
    return ++n == 1 ? Reply{.body = "[]"} : Reply{.status = 404};
  });
  std::vector<std::string> ids(101, "x");
  auto got = Client()->projects({}, ids);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error()));
}

// Pages hold 20 hits, so the offset is floored to a multiple of 20 and capped at 80, the fifth
// page. -5 becomes 0, 45 becomes 40, and 95 becomes 80. The page at 80 has More false even though
// the total is 1000.
TEST_F(ClientTest, SearchPagesAreWholeAndEndAtTheFifth) {
  http_.Serve("/v2/search", R"({"hits":[{"project_id":"a"}],"total_hits":1000})",
              "application/json");
  auto svc = Client();
  struct Case {
    int asked;
    int sent;
    bool more;
  };
  const Case cases[] = {{-5, 0, true}, {45, 40, true}, {95, 80, false}, {80, 80, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    http_.ClearRequests();
    auto page = svc->Search({}, "", "plugin", {"paper"}, "", "", c.asked);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(Param(Only("/v2/search"), "offset"), std::to_string(c.sent));
    EXPECT_EQ(page->Offset, c.sent);
    EXPECT_EQ(page->More, c.more);
    EXPECT_EQ(page->Total, 1000);
  }
  // More is also false when a page comes back empty, or when the total of 20 is already covered by
  // the first page.
  http_.Serve("/v2/search", R"({"hits":[],"total_hits":1000})", "application/json");
  EXPECT_FALSE(svc->Search({}, "", "mod", {"fabric"}, "", "", 0)->More);
  http_.Serve("/v2/search", R"({"hits":[{"project_id":"a"}],"total_hits":20})", "application/json");
  EXPECT_FALSE(svc->Search({}, "", "mod", {"fabric"}, "", "", 0)->More);
}

// The facets go in a fixed order: kind, then all loaders OR-ed within one inner list, then game
// version, server side and category. The limit is 20 and the sort index is "downloads".
TEST_F(ClientTest, SearchAsksWithFacetsInOrder) {
  http_.Serve("/v2/search", Fixture("search.json"), "application/json");
  auto svc = Client();
  auto page = svc->Search({}, "fast render", "mod", {"fabric", "quilt"}, "1.20.1", "magic", 0);
  ASSERT_TRUE(page) << page.error().message();
  const RecordedRequest& r = Only("/v2/search");
  EXPECT_EQ(Param(r, "facets"),
            R"([["project_type:mod"],["categories:fabric","categories:quilt"],)"
            R"(["versions:1.20.1"],["server_side!=unsupported"],["categories:magic"]])");
  EXPECT_EQ(Param(r, "query"), "fast render");
  EXPECT_EQ(Param(r, "limit"), "20");
  EXPECT_EQ(Param(r, "index"), "downloads");
  // Keys in sorted order, blanks as "+".
  EXPECT_TRUE(r.target.starts_with("/v2/search?facets=")) << r.target;
  EXPECT_NE(r.target.find("&query=fast+render"), std::string::npos) << r.target;

  // A plugin search with no loaders sends an empty inner list and no version or server-side
  // facets. The query is still sent, as an empty string.
  http_.ClearRequests();
  ASSERT_TRUE(svc->Search({}, "", "plugin", {}, "", "", 0));
  EXPECT_EQ(Param(Only("/v2/search"), "facets"), R"([["project_type:plugin"],[]])");
  EXPECT_EQ(Param(Only("/v2/search"), "query"), "");
}

// The fixture's client-only hit is dropped from the mod search, leaving two hits. The serialized
// page never carries "server_side".
TEST_F(ClientTest, ModSearchDropsClientOnlyHitsAndNoHitCarriesItsSide) {
  http_.Serve("/v2/search", Fixture("search.json"), "application/json");
  auto page = Client()->Search({}, "", "mod", {"fabric"}, "1.20.1", "", 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Hits.size(), 2u);
  EXPECT_EQ(page->Hits[0].Slug, "sodium");
  EXPECT_EQ(page->Hits[1].Slug, "lithium");
  EXPECT_EQ(util::Dump(OrderedJson(*page)).find("server_side"), std::string::npos);
  EXPECT_FALSE(page->More);

  // A plugin search keeps what Modrinth sent, still without the side.
  auto plugins = Client()->Search({}, "", "plugin", {"paper"}, "", "", 0);
  ASSERT_TRUE(plugins);
  EXPECT_EQ(plugins->Hits.size(), 3u);
  EXPECT_TRUE(plugins->Hits[1].ServerSide.empty());
}

// 25 hits come back and only 20 are kept. More stays true because the total of 25 exceeds the
// page.
TEST_F(ClientTest, SearchKeepsAtMostTwentyHits) {
  Json hits = Json::array();
  for (int i = 0; i < 25; ++i) hits.push_back({{"project_id", "p" + std::to_string(i)}});
  http_.Serve("/v2/search", Json{{"hits", hits}, {"total_hits", 25}}.dump(), "application/json");
  auto page = Client()->Search({}, "", "plugin", {"paper"}, "", "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Hits.size(), 20u);
  EXPECT_TRUE(page->More);
}

// The category is checked against the kind before any request is made. "magic" is refused with a
// 400 for plugins but allowed for mods, and "economy" passes for plugins.
TEST_F(ClientTest, ACategoryMustBelongToTheKind) {
  auto svc = Client();
  auto refused = svc->Search({}, "", "plugin", {"paper"}, "", "magic", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "没有「magic」这个类别");
  EXPECT_EQ(http_.Count(""), 0u);
  http_.Serve("/v2/search", R"({"hits":[],"total_hits":0})", "application/json");
  EXPECT_TRUE(svc->Search({}, "", "mod", {"fabric"}, "", "magic", 0));
  EXPECT_TRUE(svc->Search({}, "", "plugin", {"paper"}, "", "economy", 0));
}

// Loaders and the game version are sent as JSON arrays.
TEST_F(ClientTest, VersionsAskWithLoadersAndTheGameVersion) {
  http_.Serve("/v2/project/gvQqBUqZ/version", Fixture("versions.json"), "application/json");
  auto svc = Client();
  auto got = svc->versions({}, "gvQqBUqZ", {"fabric", "quilt"}, "1.20.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  const RecordedRequest& r = Only("/v2/project/gvQqBUqZ/version");
  EXPECT_EQ(Param(r, "loaders"), R"(["fabric","quilt"])");
  EXPECT_EQ(Param(r, "game_versions"), R"(["1.20.1"])");

  http_.ClearRequests();
  // An empty game version leaves the game_versions parameter out entirely.
  ASSERT_TRUE(svc->versions({}, "gvQqBUqZ", {"paper"}, ""));
  EXPECT_EQ(Param(Only("/v2/project/gvQqBUqZ/version"), "game_versions"), "(none)");
}

// Ids such as "../x" or ".." are refused as not found (404) before any request is built.
TEST_F(ClientTest, BadIdsAreRefusedWithoutARequest) {
  auto svc = Client();
  auto p = svc->versions({}, "../x", {"fabric"}, "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), 404);
  EXPECT_EQ(p.error().message(), "项目 ID「../x」不对");
  auto v = svc->version({}, "..");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "版本 ID「..」不对");
  EXPECT_TRUE(IsNotFound(v.error()));
  EXPECT_EQ(http_.Count(""), 0u);
}

}  // namespace
}  // namespace th::modcart
