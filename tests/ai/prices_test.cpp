/*
 * Tests the model price list. ParsePrices turns a downloaded JSON object keyed by model name into
 * Price entries, Price::Cost charges a Usage, and a compact cache format round-trips those
 * entries. PriceBook downloads, caches and looks up prices, and these tests run it against a local
 * HTTP server and a settable clock. A cache file in a temporary directory carries one book's
 * download over to the next. Background refreshes start with MaybeRefresh and are joined with Wait
 * before requests are counted.
 */
#include "ai/prices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dl/client.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::ai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttp;
using testsupport::Reply;

// A list with `n` plain chat models ("m0".."m<n-1>", provider "openai") and `extra`
// members spliced in.
std::string List(int n, const std::string& extra = "") {
  // Twenty such entries is exactly the smallest list ParsePrices accepts, so tests build on
  // List(20).
  Json doc = Json::object();
  for (int i = 0; i < n; ++i) {
    doc["m" + std::to_string(i)] = {{"mode", "chat"},
                                    {"litellm_provider", "openai"},
                                    {"input_cost_per_token", 1e-6},
                                    {"output_cost_per_token", 2e-6}};
  }
  std::string text = util::Dump(doc);
  // Cuts off the dumped object's final character and appends the extra members, so extra must be
  // comma-separable members without surrounding braces.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// Each case adds one member to 20 valid ones, so a kept member raises the count to 21. Rejected
// members are skipped alone and never fail the file. Mode must be chat or responses, prices must
// be numbers (1 is kept, 2 and negatives are not), and provider and key must have no capitals or
// spaces. A bad optional price does not drop the entry.
TEST(ParsePrices, SkipsUnusableEntriesOneByOne) {
  struct Case {
    std::string name, member;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"chat",
       R"("x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       true},
      {"responses",
       R"("x":{"mode":"responses","litellm_provider":"p","input_cost_per_token":0,"output_cost_per_token":1})",
       true},
      {"embedding",
       R"("x":{"mode":"embedding","litellm_provider":"p","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       false},
      {"no mode",
       R"("x":{"litellm_provider":"p","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       false},
      {"string price",
       R"("x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":"0.1","output_cost_per_token":0.2})",
       false},
      {"price 2",
       R"("x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":2,"output_cost_per_token":0.2})",
       false},
      {"negative",
       R"("x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":-0.1,"output_cost_per_token":0.2})",
       false},
      {"capital provider",
       R"("x":{"mode":"chat","litellm_provider":"OpenAI","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       false},
      {"space provider",
       R"("x":{"mode":"chat","litellm_provider":"a b","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       false},
      {"key with space",
       R"("x y":{"mode":"chat","litellm_provider":"p","input_cost_per_token":0.1,"output_cost_per_token":0.2})",
       false},
      {"not an object", R"("x":[1,2])", false},
      {"bad optional price",
       R"("x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":0.1,"output_cost_per_token":0.2,"cache_read_input_token_cost":"a"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePrices(List(20, c.member));
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The key-with-space case is the only one whose member is not named x.
    EXPECT_EQ(got->count(c.name == "key with space" ? "x y" : "x") == 1, c.kept);
    EXPECT_EQ(got->size(), c.kept ? 21u : 20u);
  }
}

// Whole-file limits: fewer than 20 usable chat models, more than 10 MiB (10 × 1024 × 1024 + 1 =
// 10485761 bytes is refused), a top level that is not a JSON object, and more than 50000 members.
TEST(ParsePrices, RefusesWholeFilesByTheirLimits) {
  EXPECT_EQ(ParsePrices(List(19)).error().message(), "价格文件里有效的对话模型太少（19 个）");
  EXPECT_TRUE(ParsePrices(List(20)).ok());
  EXPECT_EQ(ParsePrices(std::string(10485761, ' ')).error().message(),
            "价格文件太大（10485761 字节）");
  EXPECT_TRUE(ParsePrices("[1]").error().message().starts_with("价格文件不是合法的 JSON："));
  EXPECT_TRUE(ParsePrices("{").error().message().starts_with("价格文件不是合法的 JSON："));
  Json many = Json::object();
  for (int i = 0; i < 50001; ++i) many["k" + std::to_string(i)] = 0;
  EXPECT_EQ(ParsePrices(util::Dump(many)).error().message(), "价格文件的条目太多（50001）");
}

// An _above_Nk_tokens member opens a tier at N × 1000 + 1, so 128k gives 128001. Each tier takes
// the unset side from the price below it: the first tier keeps base input 1e-6, and the 200k tier
// inherits output 4e-6. The cache-read threshold member adds no tier here.
TEST(ParsePrices, ThresholdMembersMakeTiers) {
  auto got = ParsePrices(List(20, R"("t":{"mode":"chat","litellm_provider":"p",
      "input_cost_per_token":1e-6,"output_cost_per_token":2e-6,
      "input_cost_per_token_above_200k_tokens":3e-6,
      "output_cost_per_token_above_128k_tokens":4e-6,
      "cache_read_input_token_cost_above_0k_tokens":0.5})"));
  ASSERT_TRUE(got.ok());
  const Price& p = got->at("t");
  ASSERT_EQ(p.Tiers.size(), 2u);
  EXPECT_EQ(p.Tiers[0], (Tier{.From = 128001, .Input = 1e-6, .Output = 4e-6}));
  EXPECT_EQ(p.Tiers[1], (Tier{.From = 200001, .Input = 3e-6, .Output = 4e-6}));
  // A prompt of exactly 200,000 tokens is priced below the 200k tier.
  EXPECT_DOUBLE_EQ(p.Cost(Usage{.Input = 200000}), 200000 * 1e-6);
  EXPECT_DOUBLE_EQ(p.Cost(Usage{.Input = 200001}), 200001 * 3e-6);
}

// When tiered_pricing is present it alone sets the prices, so the entry's own string input price
// does not reject it. The range starting at 0 becomes the base and later ranges become tiers
// regardless of array order. Missing cache-read prices come from the entry, and reasoning is
// carried from the base range.
TEST(ParsePrices, TieredPricingDecidesAlone) {
  auto entry = [](const std::string& tiers) {
    return R"("t":{"mode":"chat","litellm_provider":"p","input_cost_per_token":"bad",)"
           R"("cache_read_input_token_cost":1e-7,"tiered_pricing":)" +
           tiers + "}";
  };
  auto good = ParsePrices(List(20, entry(R"([
      {"range":[1000,5000],"input_cost_per_token":3e-6,"output_cost_per_token":4e-6},
      {"range":[0,1000],"input_cost_per_token":1e-6,"output_cost_per_token":2e-6,
       "output_cost_per_reasoning_token":5e-6}])")));
  ASSERT_TRUE(good.ok());
  const Price& p = good->at("t");
  EXPECT_EQ(p.Input, 1e-6);
  EXPECT_EQ(p.CacheRead, 1e-7);  // the base's, the first tier has none
  EXPECT_EQ(p.Reasoning, 5e-6);
  ASSERT_EQ(p.Tiers.size(), 1u);
  EXPECT_EQ(
      p.Tiers[0],
      (Tier{.From = 1000, .Input = 3e-6, .Output = 4e-6, .CacheRead = 1e-7, .Reasoning = 5e-6}));

  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) {
    seventeen +=
        (i ? "," : "") +
        fmt::format(R"({{"range":[{},{}],"input_cost_per_token":0,"output_cost_per_token":0}})",
                    i * 10, i * 10 + 10);
  }
  seventeen += "]";
  // Each array here drops the entry, never the file: ranges not starting at 0, 17 ranges, an empty
  // range, an empty array, an object instead of an array, and a range without an output price.
  for (const std::string& bad :
       {std::string(
            R"([{"range":[1000,2000],"input_cost_per_token":0,"output_cost_per_token":0}])"),
        seventeen,
        std::string(R"([{"range":[5,5],"input_cost_per_token":0,"output_cost_per_token":0}])"),
        std::string(R"([])"), std::string(R"({"range":[0,1]})"),
        std::string(R"([{"range":[0,10],"input_cost_per_token":0}])")}) {
    SCOPED_TRACE(bad);
    auto got = ParsePrices(List(20, entry(bad)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->count("t"), 0u);
  }
}

// Cache writes are charged at the input price, and reasoning tokens are a part of Output: 5 output
// with 2 reasoning costs 2 × 20 + 3 × 10. When Reasoning exceeds Output, the whole output is
// charged at the output price (1 × 10).
TEST(PriceCost, ChargesEachKindOfToken) {
  Price p{.Input = 1, .Output = 10, .CacheRead = 0.1, .Reasoning = 20};
  struct Case {
    std::string name;
    Usage u;
    double want;
  } cases[] = {
      {"plain", {.Input = 3, .Output = 2}, 3 + 20},
      {"cache write at input price", {.Input = 1, .CacheWrite = 4}, 1 + 4},
      {"cache read", {.CacheRead = 10}, 1},
      {"reasoning", {.Output = 5, .Reasoning = 2}, 2 * 20 + 3 * 10},
      {"reasoning above output", {.Output = 1, .Reasoning = 2}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(p.Cost(c.u), c.want);
  }
}

TEST(PriceCache, RoundTripsAndDropsBadEntries) {
  // The encoding is one line ending in a newline, and decoding gives back equal entries and fetch
  // time. In the mixed cache, entries that fail the download checks (price too large, capital
  // provider, string price, negative tier start) are dropped one by one. A version other than 1 or
  // unparseable text rejects the whole cache.
  priceCache c{.fetched = std::chrono::system_clock::from_time_t(1700000000)};
  c.entries["a/b"] = Price{.Provider = "a",
                           .Input = 0.5,
                           .Output = 1,
                           .CacheWrite = 0.25,
                           .Tiers = {Tier{.From = 10, .Input = 1, .Output = 1}}};
  std::string text = encodePriceCache(c);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto back = decodePriceCache(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->entries, c.entries);
  EXPECT_EQ(back->fetched, c.fetched);

  auto mixed = decodePriceCache(
      R"({"v":1,"fetched":"2024-01-02T03:04:05Z","entries":{
        "ok":{"p":"x","i":0.1,"o":0.2},
        "big":{"p":"x","i":1.5,"o":0.2},
        "caps":{"p":"X","i":0.1,"o":0.2},
        "str":{"p":"x","i":"0.1","o":0.2},
        "tier":{"p":"x","i":0.1,"o":0.2,"t":[{"f":-1,"i":0,"o":0}]}}})");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->entries.size(), 1u);
  EXPECT_EQ(mixed->entries.count("ok"), 1u);
  EXPECT_FALSE(decodePriceCache(R"({"v":2,"entries":{}})").ok());
  EXPECT_FALSE(decodePriceCache("nonsense").ok());
}

class PriceBookTest : public ::testing::Test {
 protected:
  // Every book uses the same cache path, so a later book reads what an earlier one saved.
  std::unique_ptr<PriceBook> Book(std::vector<std::string> urls) {
    return std::make_unique<PriceBook>(dir_.path() / "prices.json", std::make_shared<dl::Client>(),
                                       std::move(urls), clock_);
  }
  testsupport::ScopedTempDir dir_;
  util::FakeClock clock_{std::chrono::system_clock::from_time_t(1750000000)};
  FakeHttp fake_;
};

// A provider and model match a provider/model key first. Without a provider, the exact key wins
// (gpt-x gives 0.2), otherwise a suffix after a slash is used only when one key has it (solo yes,
// twin no). A provider not matching the entry's finds nothing, and matching is case-sensitive.
TEST_F(PriceBookTest, LookupByProviderAndSuffix) {
  fake_.Serve("/list", List(20, R"(
      "openai/gpt-x":{"mode":"chat","litellm_provider":"openai","input_cost_per_token":0.1,"output_cost_per_token":0.1},
      "gpt-x":{"mode":"chat","litellm_provider":"azure","input_cost_per_token":0.2,"output_cost_per_token":0.2},
      "a/twin":{"mode":"chat","litellm_provider":"a","input_cost_per_token":0.3,"output_cost_per_token":0.3},
      "b/twin":{"mode":"chat","litellm_provider":"b","input_cost_per_token":0.4,"output_cost_per_token":0.4},
      "c/solo":{"mode":"chat","litellm_provider":"c","input_cost_per_token":0.5,"output_cost_per_token":0.5})"));
  auto book = Book({fake_.URL("/list")});
  EXPECT_FALSE(book->Lookup("", "m1"));  // nothing loaded yet
  ASSERT_TRUE(book->Refresh({}).ok());
  struct Case {
    std::string provider, model;
    std::optional<double> input;
  } cases[] = {
      {"openai", "gpt-x", 0.1},         {"", "gpt-x", 0.2},     {"azure", "gpt-x", 0.2},
      {"", "twin", std::nullopt},       {"a", "twin", 0.3},     {"", "solo", 0.5},
      {"openai", "solo", std::nullopt}, {"", "", std::nullopt}, {"", "GPT-X", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.model);
    auto p = book->Lookup(c.provider, c.model);
    ASSERT_EQ(p.has_value(), c.input.has_value());
    if (p) {
      EXPECT_EQ(p->Input, *c.input);
    }
  }
  // The cache file serves a new book without a download.
  auto again = Book({});
  EXPECT_TRUE(again->Lookup("a", "twin"));
  PriceStatus st = again->Status();
  // 20 list entries plus the 5 spliced in.
  EXPECT_EQ(st.count, 25);
  EXPECT_FALSE(st.updated.empty());
}

// The first URL answers 404 and the second serves, so the first refresh succeeds. The second gets
// only 19 models: the error names the host of the last URL tried, the old 20 entries stay, and
// Status reports the error with a prefix.
TEST_F(PriceBookTest, FailedDownloadKeepsOldListAndNamesLastHost) {
  fake_.Script("/list", {Reply{.body = List(20)}, Reply{.body = List(19)}});
  auto book = Book({fake_.URL("/gone"), fake_.URL("/list")});
  ASSERT_TRUE(book->Refresh({}).ok());
  Status second = book->Refresh({});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), fake_.HostPort() + "：价格文件里有效的对话模型太少（19 个）");
  PriceStatus st = book->Status();
  EXPECT_EQ(st.count, 20);
  EXPECT_EQ(st.error, "价格数据取不到：" + second.error().message());

  auto none = Book({fake_.URL("/gone")});
  EXPECT_EQ(none->Refresh({}).error().message(), fake_.HostPort() + "：HTTP 404");
  // A book with no URLs fails at once with its own message.
  EXPECT_EQ(Book({})->Refresh({}).error().message(), "没有可用的下载地址");
}

// A body one byte over 10 MiB ends the download with an error after a single request, and the
// request carries the book's own User-Agent.
TEST_F(PriceBookTest, DownloadSendsItsOwnAgentAndStopsAtTenMiB) {
  fake_.Serve("/big", std::string(10 * 1024 * 1024 + 1, ' '));
  auto book = Book({fake_.URL("/big")});
  EXPECT_EQ(book->Refresh({}).error().message(), fake_.HostPort() + "：文件超过 10 MB");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Tarnhold (price estimate)");
}

// Traced: the first attempt fails, and a retry is refused at 5h and allowed at 6h after it. That
// retry succeeds, so the next download is due 7 days later: 1s short of that does nothing, and the
// full 7 days fetches again.
TEST_F(PriceBookTest, BackgroundRefreshIsDueWeeklyAndRetriesAfterSixHours) {
  fake_.Script("/list", {Reply{.status = 500}, Reply{.body = List(20)}});
  auto book = Book({fake_.URL("/list")});
  book->MaybeRefresh();
  book->MaybeRefresh();  // one running, or one tried just now: no second download
  book->Wait();
  EXPECT_EQ(fake_.Count("GET", "/list"), 1u);
  clock_.Advance(5h);
  book->MaybeRefresh();
  book->Wait();
  EXPECT_EQ(fake_.Count("GET", "/list"), 1u);
  clock_.Advance(1h);
  book->MaybeRefresh();
  book->Wait();
  EXPECT_EQ(fake_.Count("GET", "/list"), 2u);
  EXPECT_EQ(book->Status().count, 20);
  clock_.Advance(24h * 7 - 1s);
  book->MaybeRefresh();
  book->Wait();
  EXPECT_EQ(fake_.Count("GET", "/list"), 2u);
  clock_.Advance(1s);
  book->MaybeRefresh();
  book->Wait();
  EXPECT_EQ(fake_.Count("GET", "/list"), 3u);
}

// A manual Refresh during a background download waits for that download and returns its outcome
// with a prefix added, instead of starting a second request.
TEST_F(PriceBookTest, RefreshDuringBackgroundDownloadReturnsItsOutcome) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_.Handle("GET", "/slow", [released](const testsupport::RecordedRequest&) {
    released.wait();
    return Reply{.status = 503};
  });
  auto book = Book({fake_.URL("/slow")});
  book->MaybeRefresh();
  Status s;
  std::thread manual([&] { s = book->Refresh({}); });
  while (book->Waiters() == 0) std::this_thread::sleep_for(1ms);
  release.set_value();
  manual.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "价格数据取不到：" + fake_.HostPort() + "：HTTP 503");
  EXPECT_EQ(fake_.Count("GET", "/slow"), 1u);
}

}  // namespace
}  // namespace th::ai
