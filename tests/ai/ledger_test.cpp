/*
 * Exercises the usage ledger, which records tokens, requests and costs per feature and per local
 * day in a JSON file, and checks quota refusal, pruning of old days and recovery from damaged or
 * unreadable files. Every test runs with TZ switched to a zone with no daylight saving, so day
 * keys come from local wall time rather than UTC. A settable clock decides the current moment.
 * SetUp saves the old zone and TearDown restores it, so they must bracket each test. File reads
 * back what the last Add wrote.
 */
#include "ai/ledger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::ai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the test in the Asia/Shanghai zone (UTC+8, no daylight saving).
class LedgerTest : public ::testing::Test {
 protected:
  // Saves any existing TZ before overriding it so TearDown can put the outer zone back; tzset is
  // what makes mktime and the ledger's local-date lookups see the new zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) old_tz_ = tz;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    // Without a saved value TZ was absent before the test, so it is removed again instead of being
    // set.
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 2026-03-15 00:30 in Shanghai is 2026-03-14 16:30 UTC.
  static util::SysTime At(int y, int mo, int d, int h, int mi) {
    // Builds a moment from local wall-clock fields; tm_isdst = -1 lets mktime work out daylight
    // saving itself instead of trusting a guessed flag.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }
  fs::path path() const { return dir_.path() / "usage.json"; }
  // Parses the ledger file as it stands on disk; a read failure is reported through EXPECT_TRUE
  // and yields a default Json, so later lookups fail their checks instead of throwing a parse
  // error.
  Json File() const {
    auto text = util::ReadFile(path());
    EXPECT_TRUE(text.ok());
    return text ? Json::parse(*text) : Json();
  }

  std::optional<std::string> old_tz_;
  testsupport::ScopedTempDir dir_;
  // Starts half an hour after local midnight, a moment that still falls on the previous day in
  // UTC, which is what the first test's day-key check depends on.
  util::FakeClock clock_{At(2026, 3, 15, 0, 30)};
};

// Tokens is Input + Output + CacheRead (1000 + 200 + 300 = 1500); Reasoning is kept in its own
// field and is not added to Tokens.
TEST_F(LedgerTest, AddCountsTokensAndKeysByLocalDay) {
  Ledger l(path(), clock_);
  l.Add("assistant", Usage{.Input = 1000, .Output = 200, .CacheRead = 300, .Reasoning = 50},
        Cost{.Amount = 0.5, .Currency = "USD", .Source = "litellm"});
  Totals t = l.Today("assistant");
  EXPECT_EQ(t.Tokens, 1500);
  EXPECT_EQ(t.Reasoning, 50);
  EXPECT_EQ(t.Requests, 1);
  EXPECT_EQ(t.Cost.at("USD"), 0.5);
  // 00:30 local is still the 14th in UTC; the key is the local date.
  Json f = File();
  EXPECT_EQ(f["v"], 1);
  EXPECT_TRUE(f["days"].contains("2026-03-15")) << f.dump();
  EXPECT_EQ(f["days"]["2026-03-15"]["assistant"]["tokens"], 1500);
  // Indented by one space, then a newline.
  std::string text = *util::ReadFile(path());
  // The test does not fix member order, so either member may come first after the one-space
  // indent.
  EXPECT_TRUE(text.starts_with("{\n \"days\"") || text.starts_with("{\n \"v\"")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
}

// Traced: USD sums 0 + 2 + 1 = 3 and CNY sums 1.5 + 0; the add with no cost and the one with a
// negative amount count as Unpriced and add nothing to Cost, while zero amounts still count as
// priced.
TEST_F(LedgerTest, CostsBySourceAndCurrency) {
  Ledger l(path(), clock_);
  l.Add("gamechat", Usage{.Input = 1}, Cost{.Amount = 0, .Currency = "USD", .Source = "local"});
  l.Add("gamechat", Usage{.Input = 1}, std::nullopt);
  l.Add("gamechat", Usage{.Input = 1}, Cost{.Amount = 1.5, .Currency = "CNY", .Source = "custom"});
  l.Add("gamechat", Usage{.Input = 1}, Cost{.Amount = 2, .Currency = "USD", .Source = "litellm"});
  l.Add("gamechat", Usage{.Input = 1}, Cost{.Amount = -1, .Currency = "USD", .Source = "custom"});
  l.Add("gamechat", Usage{.Input = 1, .Estimated = true},
        Cost{.Amount = 0, .Currency = "CNY", .Source = "custom"});
  // Moves to the next local day, so Today sees only the one later add while Month still sums all
  // seven.
  clock_.Advance(24h);  // the 16th: same month
  l.Add("gamechat", Usage{.Input = 1}, Cost{.Amount = 1, .Currency = "USD", .Source = "litellm"});
  Totals today = l.Today("gamechat");
  EXPECT_EQ(today.Requests, 1);
  Totals month = l.Month("gamechat");
  EXPECT_EQ(month.Requests, 7);
  EXPECT_EQ(month.Tokens, 7);
  EXPECT_EQ(month.Unpriced, 2);  // none, and the negative amount
  EXPECT_EQ(month.Estimated, 1);
  EXPECT_EQ(month.Cost, (std::map<std::string, double>{{"CNY", 1.5}, {"USD", 3}}));
  // A feature with no entries gives a default-valued Totals, not an error.
  EXPECT_EQ(l.Month("assistant"), Totals{});
}

// 999 is below the 1000 limit and passes. The next add crosses the limit and is still recorded in
// full (999 + 500 = 1499), and only the check after it refuses.
TEST_F(LedgerTest, QuotaRefusesOnceReached) {
  Ledger l(path(), clock_);
  EXPECT_TRUE(l.Check("assistant", 1000).ok());
  l.Add("assistant", Usage{.Input = 999}, std::nullopt);
  EXPECT_TRUE(l.Check("assistant", 1000).ok());
  l.Add("assistant", Usage{.Input = 500}, std::nullopt);  // passes the quota: recorded
  Status s = l.Check("assistant", 1000);
  ASSERT_FALSE(s.ok());
  // The refusal carries a QuotaError detail with the numbers, so callers need not parse the
  // message text.
  const QuotaError* q = s.error().DetailOf<QuotaError>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Used, 1499);
  EXPECT_EQ(q->Limit, 1000);
  EXPECT_EQ(s.error().message(),
            "应用内助手今天的额度已用完（已用 1499 / 1000 token），明天 0 点恢复；可以在「设置 → "
            "AI」里调高额度");
  // A zero limit lets the call through even at 1499 tokens, and usage is counted per feature, so a
  // different feature with limit 1 still passes.
  EXPECT_TRUE(l.Check("assistant", 0).ok());
  EXPECT_TRUE(l.Check("companion", 1).ok());
  // Local midnight lifts it.
  clock_.Set(At(2026, 3, 16, 0, 0));
  EXPECT_TRUE(l.Check("assistant", 1000).ok());
}

// Pruning happens when Add rewrites the file. At noon on the seeded day, the oldest stored day is
// exactly 400 days back and survives; one day later it is 401 days back and is dropped, while the
// next day stays.
TEST_F(LedgerTest, PrunesDaysOlderThan400) {
  ASSERT_TRUE(util::WriteFile(path(), R"({"v":1,"days":{
      "2025-02-08":{"assistant":{"requests":1,"tokens":5}},
      "2025-02-09":{"assistant":{"requests":1,"tokens":7}}}})"));
  clock_.Set(At(2026, 3, 15, 12, 0));  // 2025-02-08 is 400 days back: kept
  Ledger l(path(), clock_);
  l.Add("assistant", Usage{.Input = 1}, std::nullopt);
  EXPECT_TRUE(File()["days"].contains("2025-02-08"));
  clock_.Advance(24h);  // now 401 days after the oldest
  l.Add("assistant", Usage{.Input = 1}, std::nullopt);
  Json days = File()["days"];
  EXPECT_FALSE(days.contains("2025-02-08"));
  EXPECT_TRUE(days.contains("2025-02-09"));
}

// Only the first assistant entry in the seeded file is usable; all the others are dropped on load,
// and with them their days.
TEST_F(LedgerTest, DamagedEntriesAreDroppedAndTheQuotaHolds) {
  ASSERT_TRUE(util::WriteFile(path(), R"({"v":1,"days":{
      "2026-03-15":{"assistant":{"requests":3,"tokens":2000},
                    "voice":{"tokens":5},
                    "gamechat":{"tokens":-1},
                    "companion":{"tokens":"lots"}},
      "2026-02-30":{"assistant":{"tokens":9}},
      "yesterday":{"assistant":{"tokens":9}}}})"));
  Ledger l(path(), clock_);
  // The 2000 tokens loaded from disk already pass the 1000 limit, so a restart does not reset the
  // quota.
  EXPECT_FALSE(l.Check("assistant", 1000).ok());
  EXPECT_EQ(l.Month("assistant").Tokens, 2000);
  EXPECT_EQ(l.Today("gamechat"), Totals{});
  l.Add("companion", Usage{.Output = 1}, std::nullopt);
  Json day = File()["days"]["2026-03-15"];
  // Two members remain: the loaded assistant entry and the companion entry just added, which
  // replaced the unreadable one.
  EXPECT_EQ(day.size(), 2u);
  EXPECT_EQ(day["assistant"]["tokens"], 2000);
  EXPECT_EQ(File()["days"].size(), 1u);
}

// A file that cannot be parsed is renamed to a usage.json.bad- name with its bytes unchanged, and
// the ledger starts empty beside it.
TEST_F(LedgerTest, UndecodableFileIsKeptAside) {
  ASSERT_TRUE(util::WriteFile(path(), R"({"v":1,"days":{"2026-03-15":{"assistant":{"tok)"));
  Ledger l(path(), clock_);
  l.Add("assistant", Usage{.Input = 3}, std::nullopt);
  EXPECT_EQ(l.Today("assistant").Tokens, 3);
  int bad = 0;
  // Counts the set-aside copies; exactly one must exist and hold the original text.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("usage.json.bad-")) {
      ++bad;
      EXPECT_EQ(*util::ReadFile(e.path()), R"({"v":1,"days":{"2026-03-15":{"assistant":{"tok)");
    }
  }
  EXPECT_EQ(bad, 1);
}

}  // namespace
}  // namespace th::ai
