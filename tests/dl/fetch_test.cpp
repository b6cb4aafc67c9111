#include "dl/fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/eventually.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace th::dl {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttp;
using testsupport::Reply;
using testsupport::ScopedTempDir;
namespace fs = std::filesystem;

class FetchTest : public ::testing::Test {
 protected:
  // A request with test timing: short pauses between rounds, a 2 s idle limit.
  Request Make(std::vector<std::string> urls, const std::string& name = "out/file.jar") {
    Request r;
    r.URLs = std::move(urls);
    r.Dest = (dir_.path() / name).string();
    r.PauseUnit = 5ms;
    r.IdleLimit = 2s;
    return r;
  }
  std::string Read(const std::string& path) { return util::ReadFile(path).value_or("<missing>"); }
  void ExpectNoLeftovers(const Request& r) {
    EXPECT_FALSE(fs::exists(r.Dest)) << r.Dest;
    EXPECT_FALSE(fs::exists(r.Dest + ".part")) << r.Dest << ".part";
  }

  ScopedTempDir dir_;
  FakeHttp fake_;
};

TEST_F(FetchTest, DownloadsBodyAndReportsProgress) {
  const int64_t size = 3 * 256 * 1024 + 17;
  const std::string body = FakeHttp::PatternBytes(0, size);
  fake_.Script("/big.jar", {Reply{.pattern_length = size}});
  Request r = Make({fake_.URL("/big.jar")});
  r.SHA1 = util::HashHex(util::Digest::kSHA1, body);
  r.SHA256 = util::Sha256Hex(body);
  r.MD5 = util::HashHex(util::Digest::kMD5, body);
  r.MinSize = size;
  std::vector<std::pair<int64_t, int64_t>> reports;
  Status st = Fetch(
      {}, [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(r.Dest), body);
  EXPECT_FALSE(fs::exists(r.Dest + ".part"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
  for (auto& [done, total] : reports) EXPECT_EQ(total, size);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Tarnhold/1.0 (Minecraft server setup tool; Linux)");
}

TEST_F(FetchTest, TriesUrlsInRoundsAndCollectsOneReasonPerSource) {
  FakeHttp other;
  fake_.Status("/a", 404);
  other.Status("/b", 500);
  fake_.Status("/c", 404);
  Request r = Make({fake_.URL("/a"), other.URL("/b"), fake_.URL("/c")});
  std::vector<std::string> retries;
  r.OnRetry = [&](const std::string& short_url, const Error& err) {
    retries.push_back(short_url + " " + err.message());
  };
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  // The same short URL with the same reason appears once.
  EXPECT_EQ(st.error().message(), "多次尝试后仍下载失败（" + fake_.HostPort() + ": HTTP 404；" +
                                      other.HostPort() + ": HTTP 500）");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "HTTP 404");  // the latest error of /c

  EXPECT_EQ(fake_.Count("GET", "/a"), 3u);
  EXPECT_EQ(other.Count("GET", "/b"), 3u);
  EXPECT_EQ(fake_.Count("GET", "/c"), 3u);
  ASSERT_EQ(retries.size(), 8u);  // every attempt but the very last
  EXPECT_EQ(retries[0], fake_.HostPort() + " HTTP 404");
  EXPECT_EQ(retries[1], other.HostPort() + " HTTP 500");
  EXPECT_EQ(retries[2], fake_.HostPort() + " HTTP 404");

  auto all = FetchAttempts(st.error());
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[1].message(), "HTTP 500");
  EXPECT_TRUE(AnyFailure(st.error(), [](const Error& e) { return e.message() == "HTTP 500"; }));
  EXPECT_FALSE(AnyFailure(st.error(), [](const Error& e) { return e.message() == "HTTP 403"; }));
  ExpectNoLeftovers(r);
}

TEST_F(FetchTest, AttemptOrderAcrossRoundsEndsAtFirstSuccess) {
  std::vector<std::string> order;
  std::mutex mu;
  auto log = [&](const std::string& name) {
    std::lock_guard lock(mu);
    order.push_back(name);
  };
  fake_.Handle("*", "/a", [&](const auto&) {
    log("a");
    return Reply{.status = 503};
  });
  int b_calls = 0;
  fake_.Handle("*", "/b", [&](const auto&) {
    log("b");
    return ++b_calls < 3 ? Reply{.status = 502} : Reply{.body = "payload"};
  });
  Request r = Make({fake_.URL("/a"), fake_.URL("/b")});
  int retries = 0;
  r.OnRetry = [&](const std::string&, const Error&) { retries++; };
  Status st = Fetch({}, nullptr, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  EXPECT_EQ(retries, 5);
  EXPECT_EQ(Read(r.Dest), "payload");
}

TEST_F(FetchTest, ShortBodyFailsWithIncompleteMessageAndLeavesNoPartFile) {
  fake_.ShortBody("/cut", std::string(600, 'x'), 1000);
  Request r = Make({fake_.URL("/cut")});
  std::vector<std::string> reasons;
  r.OnRetry = [&](const std::string&, const Error& e) { reasons.push_back(e.message()); };
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "多次尝试后仍下载失败（" + fake_.HostPort() + ": 下载不完整 (600/1000 字节)）");
  EXPECT_EQ(reasons, std::vector<std::string>(2, "下载不完整 (600/1000 字节)"));
  ExpectNoLeftovers(r);
}

// A chunked body (no declared length) that ends before its last chunk is as incomplete
// as one shorter than its length: never a finished file.
TEST_F(FetchTest, ChunkedBodyCutBeforeItsLastChunkFails) {
  fake_.Script("/chunked-cut",
               {Reply{.body = std::string(600, 'x'), .declared_length = 1000, .no_length = true}});
  Request r = Make({fake_.URL("/chunked-cut")});
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "多次尝试后仍下载失败（" + fake_.HostPort() +
                                      ": 下载不完整（收到 600 字节后连接断开））");
  ExpectNoLeftovers(r);

  // The same body ended properly is a success.
  fake_.Script("/chunked", {Reply{.body = std::string(600, 'x'), .no_length = true}});
  Request whole = Make({fake_.URL("/chunked")}, "out/whole.jar");
  ASSERT_TRUE(Fetch({}, nullptr, whole));
  EXPECT_EQ(Read(whole.Dest), std::string(600, 'x'));
}

TEST_F(FetchTest, StatusOtherThan200FailsEveryAttempt) {
  fake_.Status("/missing", 404, "<html>not here</html>");
  Request r = Make({fake_.URL("/missing")});
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "多次尝试后仍下载失败（" + fake_.HostPort() + ": HTTP 404）");
  EXPECT_EQ(fake_.Count("GET", "/missing"), 3u);
  ExpectNoLeftovers(r);
}

TEST_F(FetchTest, StallPastIdleLimitAbortsTheAttempt) {
  fake_.Script("/slow", {Reply{.body = std::string(1000, 'y'), .stall = 5s, .stall_after = 100}});
  Request r = Make({fake_.URL("/slow")});
  r.IdleLimit = 200ms;
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "多次尝试后仍下载失败（" + fake_.HostPort() + ": 超过 0.2 秒没有收到数据，已中断）");
  // An attempt may give up before the busy fake has read its request; the request is
  // still there to be read.
  EXPECT_TRUE(testsupport::Eventually([&] { return fake_.Count("GET", "/slow") >= 3; }));
  EXPECT_EQ(fake_.Count("GET", "/slow"), 3u);
  ExpectNoLeftovers(r);
}

TEST_F(FetchTest, PauseShorterThanIdleLimitIsTolerated) {
  fake_.Script("/pause", {Reply{.body = "abcdef", .stall = 50ms, .stall_after = 3}});
  Request r = Make({fake_.URL("/pause")});
  r.IdleLimit = 2s;
  Status st = Fetch({}, nullptr, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(r.Dest), "abcdef");
}

TEST_F(FetchTest, DigestMismatchWrapsErrChecksum) {
  const std::string good = "the real server jar";
  fake_.Serve("/x.jar", "other bytes from a wrong mirror");
  struct Case {
    std::string name;
    void (*set)(Request&, const std::string&);
    std::string message;
  };
  const Case cases[] = {
      {"sha1",
       [](Request& r, const std::string& b) { r.SHA1 = util::HashHex(util::Digest::kSHA1, b); },
       "哈希校验失败：SHA-1 校验失败"},
      {"sha256", [](Request& r, const std::string& b) { r.SHA256 = util::Sha256Hex(b); },
       "哈希校验失败：SHA-256 校验失败"},
      {"md5",
       [](Request& r, const std::string& b) { r.MD5 = util::HashHex(util::Digest::kMD5, b); },
       "哈希校验失败：MD5 校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Make({fake_.URL("/x.jar")}, c.name + ".jar");
    c.set(r, good);
    Status st = Fetch({}, nullptr, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "多次尝试后仍下载失败（" + fake_.HostPort() + ": " + c.message + "）");
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.message);
    EXPECT_TRUE(st.error().Is(ErrChecksum));
    ExpectNoLeftovers(r);
  }
}

TEST_F(FetchTest, DigestsMatchWithoutRegardToCase) {
  const std::string body = "jar bytes";
  fake_.Serve("/ok.jar", body);
  Request r = Make({fake_.URL("/ok.jar")});
  r.SHA256 = util::ToUpperASCII(util::Sha256Hex(body));
  r.MD5 = util::ToUpperASCII(util::HashHex(util::Digest::kMD5, body));
  Status st = Fetch({}, nullptr, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(r.Dest), body);
}

TEST_F(FetchTest, ExistingFileThatPassesIsKeptWithoutRequest) {
  const std::string body = "already downloaded";
  fake_.Serve("/f.jar", "newer bytes");
  Request r = Make({fake_.URL("/f.jar")});
  fs::create_directories(fs::path(r.Dest).parent_path());
  ASSERT_TRUE(util::WriteFile(r.Dest, body));
  r.SHA256 = util::Sha256Hex(body);
  std::vector<std::pair<int64_t, int64_t>> reports;
  Status st = Fetch(
      {}, [&](int64_t d, int64_t t) { reports.emplace_back(d, t); }, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fake_.Count(""), 0u);
  const int64_t n = int64_t(body.size());
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{n, n}}));
  EXPECT_EQ(Read(r.Dest), body);
}

TEST_F(FetchTest, ExistingFileThatFailsACheckIsReplaced) {
  struct Case {
    std::string name;
    std::string existing;
    int64_t min_size;
    bool hash;
  };
  const std::string fresh = "fresh download of the file";
  fake_.Serve("/f.jar", fresh);
  const Case cases[] = {
      {.name = "empty file never passes", .existing = "", .min_size = 0, .hash = false},
      {.name = "below MinSize", .existing = "tiny", .min_size = 10, .hash = false},
      {.name = "wrong digest", .existing = "stale content here", .min_size = 0, .hash = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    Request r = Make({fake_.URL("/f.jar")}, "replace.jar");
    fs::create_directories(fs::path(r.Dest).parent_path());
    ASSERT_TRUE(util::WriteFile(r.Dest, c.existing));
    r.MinSize = c.min_size;
    if (c.hash) r.SHA1 = util::HashHex(util::Digest::kSHA1, fresh);
    Status st = Fetch({}, nullptr, r);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fake_.Count("GET"), 1u);
    EXPECT_EQ(Read(r.Dest), fresh);
  }
}

TEST_F(FetchTest, BodyBelowMinSizeIsRejected) {
  fake_.Serve("/err", "<html>error</html>");
  Request r = Make({fake_.URL("/err")});
  r.MinSize = 1024;
  Status st = Fetch({}, nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "多次尝试后仍下载失败（" + fake_.HostPort() + ": 文件过小 (18 字节)，疑似为错误页面）");
  ExpectNoLeftovers(r);
}

// No source can fill the disk: a body past MaxSize fails, whether its length is
// declared (before anything is written) or only found while it arrives.
TEST_F(FetchTest, BodyAboveMaxSizeIsRejected) {
  fake_.Serve("/len", std::string(2000, 'a'));
  fake_.Script("/chunked", {Reply{.body = std::string(300000, 'b'), .no_length = true}});
  for (const char* path : {"/len", "/chunked"}) {
    SCOPED_TRACE(path);
    Request r = Make({fake_.URL(path)});
    r.MaxSize = 1000;
    Status st = Fetch({}, nullptr, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "多次尝试后仍下载失败（" + fake_.HostPort() + ": 文件过大（超过 1000 字节上限））");
    ExpectNoLeftovers(r);
  }
  // A body of exactly MaxSize is whole; a file already there above it is fetched again.
  fake_.Serve("/fits", std::string(1000, 'c'));
  Request fits = Make({fake_.URL("/fits")}, "out/fits.jar");
  fits.MaxSize = 1000;
  fs::create_directories(fs::path(fits.Dest).parent_path());
  ASSERT_TRUE(util::WriteFileAtomic(fits.Dest, std::string(1001, 'c')));
  Status st = Fetch({}, nullptr, fits);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(fits.Dest), std::string(1000, 'c'));
}

TEST_F(FetchTest, EmptyUrlListFails) {
  Status st = Fetch({}, nullptr, Make({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "没有可用下载源");
}

TEST_F(FetchTest, StopDuringPauseReturnsCollectedStopError) {
  fake_.Status("/a", 500);
  std::stop_source stop;
  Request r = Make({fake_.URL("/a")});
  r.PauseUnit = 10s;  // the stop must end the pause, not its end
  r.OnRetry = [&](const std::string&, const Error&) { stop.request_stop(); };
  Status st = Fetch(stop.get_token(), nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), ErrCanceled.message());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(st.error().cause()->Is(ErrCanceled));
  EXPECT_EQ(FetchAttempts(st.error()).size(), 1u);
  EXPECT_EQ(fake_.Count("GET", "/a"), 1u);
}

TEST_F(FetchTest, StopDuringTransferEndsAtOnceWithoutLeftovers) {
  fake_.Script("/slow", {Reply{.body = std::string(100, 'z'), .stall = 10s, .stall_after = 10}});
  std::stop_source stop;
  Request r = Make({fake_.URL("/slow")});
  r.IdleLimit = 60s;
  std::jthread stopper([&] {
    while (fake_.Count("GET", "/slow") == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  Status st = Fetch(stop.get_token(), nullptr, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(st.error().message(), ErrCanceled.message());
  ExpectNoLeftovers(r);
}

TEST_F(FetchTest, ParallelFetchesOfOneDestinationDoNotShareAPartFile) {
  const int64_t size = 2 << 20;
  fake_.Script("/same.jar", {Reply{.pattern_length = size}});
  const std::string body = FakeHttp::PatternBytes(0, size);
  std::vector<Status> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& res : results) {
      threads.emplace_back([&, r = Make({fake_.URL("/same.jar")}, "same.jar")] {
        Request req = r;
        req.SHA256 = util::Sha256Hex(body);
        res = Fetch({}, nullptr, req);
      });
    }
  }
  for (auto& res : results) EXPECT_TRUE(res) << res.error().message();
  EXPECT_EQ(Read((dir_.path() / "same.jar").string()), body);
  // Later callers found the finished file and made no request of their own.
  EXPECT_EQ(fake_.Count("GET"), 1u);
}

TEST_F(FetchTest, TlsSourceIsTrustedThroughTheClientsCaFile) {
  FakeHttp tls(FakeHttp::kTLS);
  tls.Serve("/secure.jar", "over tls");
  Request r = Make({tls.URL("/secure.jar")});
  r.Client = std::make_shared<Client>(ClientOptions{.ca_file = tls.ca_file()});
  Status st = Fetch({}, nullptr, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(r.Dest), "over tls");

  // A client that does not trust the test CA refuses the server.
  Request untrusted = Make({tls.URL("/secure.jar")}, "untrusted.jar");
  untrusted.Client = std::make_shared<Client>(ClientOptions{.ca_file = "/nonexistent-ca.pem"});
  EXPECT_FALSE(Fetch({}, nullptr, untrusted));
  ExpectNoLeftovers(untrusted);
}

TEST(GHMirrorsTest, PutsTwoProxiesBeforeTheUrl) {
  const std::string url = "https://github.com/o/r/releases/download/v1/f.zip";
  EXPECT_EQ(GHMirrors(url), (std::vector<std::string>{std::string(kGHProxy1) + url,
                                                      std::string(kGHProxy2) + url, url}));
}

TEST(FetchBytesTest, ReturnsFirstBodyAnswered200AndSendsHeaders) {
  FakeHttp fake;
  fake.Status("/a", 503);
  fake.Serve("/b", R"({"latest":"1.21"})", "application/json");
  auto r = FetchBytes({}, {fake.URL("/a"), fake.URL("/b")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"latest":"1.21"})");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json, text/html;q=0.9, */*;q=0.8");
  EXPECT_EQ(reqs[1].Header("User-Agent"), std::string(UserAgent()));
}

TEST(FetchBytesTest, TwoPassesThenLastFailureNamesItsSource) {
  FakeHttp first, second;
  first.Status("/v.json", 404);
  second.Stall("/v.json", 60s);
  // The limit applies to the quick 404 too: long enough that a busy machine answers it
  // within the limit, as the test counts that answer.
  BytesOptions opts{.read_limit = 1500ms};
  auto r = FetchBytes({}, {first.URL("/v.json"), second.URL("/v.json")}, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(first.Count("GET"), 2u);
  EXPECT_EQ(second.Count("GET"), 2u);
  EXPECT_TRUE(r.error().message().starts_with(second.HostPort() + ": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("请求超过 1.5 秒仍未完成，已中断"), std::string::npos)
      << r.error().message();
}

TEST(FetchBytesTest, DocumentOverTheLimitFailsInsteadOfBeingCut) {
  FakeHttp fake;
  fake.Serve("/len", std::string(2000, 'a'));
  fake.Script("/chunked", {Reply{.body = std::string(2000, 'b'), .no_length = true}});
  fake.Serve("/fits", std::string(1000, 'c'));
  BytesOptions opts{.max_size = 1000};
  for (const char* path : {"/len", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = FetchBytes({}, {fake.URL(path)}, opts);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("响应内容超过 1000 字节上限"), std::string::npos)
        << r.error().message();
  }
  auto ok = FetchBytes({}, {fake.URL("/fits")}, opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 1000u);
}

TEST(FetchBytesTest, EmptyListAndStatusErrors) {
  auto empty = FetchBytes({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "没有可用下载源");
  FakeHttp fake;
  fake.Status("/x", 500);
  auto r = FetchBytes({}, {fake.URL("/x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fake.HostPort() + ": HTTP 500");
  EXPECT_EQ(fake.Count("GET"), 2u);
}

TEST(FetchBytesTest, StoppedCallReturnsCanceledAtOnce) {
  FakeHttp fake;
  fake.Stall("/x", 10s);
  std::stop_source stop;
  std::jthread stopper([&] {
    while (fake.Count("GET") == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = FetchBytes(stop.get_token(), {fake.URL("/x"), fake.URL("/x")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(fake.Count("GET"), 1u);
}

TEST(FetchJSONTest, ParsesDocumentOrReportsDecodeError) {
  FakeHttp fake;
  fake.Serve("/ok", R"({"versions":[{"id":"1.20.1"}]})");
  fake.Serve("/bad", "<html>");
  auto ok = FetchJSON({}, {fake.URL("/ok")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["versions"][0]["id"], "1.20.1");
  EXPECT_FALSE(FetchJSON({}, {fake.URL("/bad")}));
}

}  // namespace
}  // namespace th::dl
