/*
 * Tests the stored chat-AI state: daily counters that reset at local midnight, the bounded map of
 * recently seen names, the JSON text encodeState writes and decodeState reads back, and how
 * loadState handles damaged, oversized or missing files. Counters.roll takes its day from the
 * process's local zone, so the tests that depend on the day pin TZ with InZone while they run.
 * bound cuts a record's texts before it is stored, and the size tests check that a full history of
 * the longest bounded records stays far below what loadState accepts. A file that loadState
 * refuses is moved aside under a .bad- name.
 */
#include "chatai/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/text.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so each literal passed here must be a valid RFC
// 3339 time.
util::SysTime Moment(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }

// Runs the test body in the zone `tz`, then puts the zone back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    // The value is copied at once because a later setenv may overwrite the buffer getenv returned;
    // had_ tells an unset TZ apart from one set to an empty string.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local time conversions could keep using the
    // previous zone.
    tzset();
  }
  ~InZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Reread after the restore so later tests get back the zone they started with.
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Counters, RollAtLocalMidnight) {
  InZone zone("Asia/Shanghai");
  Counters c;
  // Shanghai is UTC+8, so 15:59:59Z is the last second of 7 March there, and roll sets day to that
  // date.
  c.roll(Moment("2025-03-07T15:59:59Z"));  // 23:59:59 in Shanghai
  EXPECT_EQ(c.day, "2025-03-07");
  c.players["steve"] = 3;
  c.companion["steve"] = 1;
  c.count = 4;
  c.tokens = 900;
  // This instant is 16:00 UTC on 6 March, earlier than the first roll, but it falls on the same
  // local date, so nothing resets: roll compares local dates, not instants.
  c.roll(Moment("2025-03-07T00:00:00+08:00"));
  EXPECT_EQ(c.count, 4);                   // the same local day
  // One second after the first roll the local date becomes 8 March, and roll clears every per-day
  // map and total.
  c.roll(Moment("2025-03-07T16:00:00Z"));  // midnight in Shanghai
  EXPECT_EQ(c.day, "2025-03-08");
  EXPECT_TRUE(c.players.empty());
  EXPECT_TRUE(c.companion.empty());
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.tokens, 0);
}

TEST(Seen, LatestSpellingWinsAndFiftyStay) {
  std::map<std::string, util::SysTime> seen;
  const util::SysTime t0 = Moment("2025-03-07T10:00:00Z");
  see(seen, "Steve", t0);
  // see treats spellings that differ only in case as one name and keeps the latest spelling as the
  // key.
  see(seen, "steve", t0 + 1s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.contains("steve"));
  // The 50 new names are all newer than steve and would make 51 entries; see keeps 50 by dropping
  // the oldest, steve at t0+1s.
  for (int i = 0; i < 50; ++i) see(seen, "p" + std::to_string(i), t0 + std::chrono::seconds(2 + i));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(seen.contains("steve"));  // seen longest ago
  // recentNames orders newest first: p49 was seen at t0+51s and p0 at t0+2s.
  EXPECT_EQ(recentNames(seen).front(), "p49");
  EXPECT_EQ(recentNames(seen).back(), "p0");
}

TEST(State, EncodeAndDecode) {
  // UTC fixes the day that roll derives from 10:00Z as 2025-03-07.
  InZone zone("UTC");
  State s;
  s.counters.roll(Moment("2025-03-07T10:00:00Z"));
  s.counters.players["steve"] = 2;
  s.counters.count = 2;
  s.counters.tokens = 1234;
  s.seen["Steve"] = Moment("2025-03-07T10:00:00.5Z");
  s.history.push_back(
      Record{.t = Moment("2025-03-07T10:00:01Z"),
             .player = "Steve",
             .kind = "ask",
             .opts = {"私"},
             .question = "你好",
             .reply = "好的",
             .isPrivate = true,
             .exec = true,
             .commands = {CmdRecord{.Command = "time set day", .Run = "time set day", .OK = true}},
             .actions = {ActionRecord{.Op = "follow", .Title = "跟随", .Task = 7}},
             .usage = ai::Usage{.Input = 10, .Output = 5},
             .cost = {{"USD", 0.5}}});
  const std::string text = encodeState(s);
  // The expected text pins the format: a two-space indent, a trailing newline, a fixed field
  // order, non-ASCII text unescaped, fractional seconds kept, empty fields such as the companion
  // map left out, and an unset action ok written as false.
  EXPECT_EQ(text, R"({
  "counters": {
    "day": "2025-03-07",
    "players": {
      "steve": 2
    },
    "count": 2,
    "tokens": 1234
  },
  "seen": {
    "Steve": "2025-03-07T10:00:00.5Z"
  },
  "history": [
    {
      "t": "2025-03-07T10:00:01Z",
      "player": "Steve",
      "kind": "ask",
      "opts": [
        "私"
      ],
      "question": "你好",
      "reply": "好的",
      "private": true,
      "exec": true,
      "commands": [
        {
          "command": "time set day",
          "run": "time set day",
          "ok": true
        }
      ],
      "actions": [
        {
          "op": "follow",
          "title": "跟随",
          "ok": false,
          "task": 7
        }
      ],
      "usage": {
        "input": 10,
        "output": 5
      },
      "cost": {
        "USD": 0.5
      }
    }
  ]
}
)");
  State back = decodeState(text);
  // Comparing the re-encoded text rather than the structs checks that decode restores every field
  // that encode writes.
  EXPECT_EQ(encodeState(back), text);
}

TEST(State, LoadKeepsTheNewestHundredAndSkipsDamage) {
  testsupport::ScopedTempDir dir;
  std::string history;
  // Builds 150 entries, p0 to p149, all with the same time; a bare 7 follows them in the array.
  for (int i = 0; i < 150; ++i) {
    history += (i ? "," : "") + std::string(R"({"t":"2025-03-07T10:00:00Z","player":"p)") +
               std::to_string(i) + R"(","kind":"help"})";
  }
  // Besides the long history, the file holds wrong-typed values: a string player count, a string
  // total and an unparsable seen time.
  ASSERT_TRUE(util::WriteFile(dir.path() / kStateFile,
                              R"({"counters":{"day":"2025-03-07","players":{"a":"x","b":3},)"
                              R"("count":"many"},"seen":{"Steve":"yesterday","Alex":)"
                              R"("2025-03-07T10:00:00Z"},"history":[)" +
                                  history + R"(,7]})"));
  State s = loadState(dir.path());
  EXPECT_EQ(s.counters.day, "2025-03-07");
  // Bad entries are dropped one by one, while valid siblings such as b and Alex stay.
  EXPECT_EQ(s.counters.players, (std::map<std::string, int64_t>{{"b", 3}}));
  // A wrong-typed total reads as zero instead of failing the whole load.
  EXPECT_EQ(s.counters.count, 0);
  EXPECT_EQ(s.seen.size(), 1u);
  ASSERT_EQ(s.history.size(), 100u);
  // Only the last 100 entries survive, so the first one kept is p50; the trailing 7 is not an
  // object and is skipped.
  EXPECT_EQ(s.history.front().player, "p50");
  EXPECT_EQ(s.history.back().player, "p149");
}

TEST(State, MissingOrBrokenFileIsEmpty) {
  testsupport::ScopedTempDir dir;
  EXPECT_TRUE(loadState(dir.path()).history.empty());
  // A truncated array makes the whole file unreadable: nothing is kept, and the counters stay at
  // their defaults.
  ASSERT_TRUE(util::WriteFile(dir.path() / kStateFile, "{\"history\":["));
  State s = loadState(dir.path());
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.counters.day.empty());
}

// The longest a record gets once bounded: question, reply and failure at their cut, three
// commands and four actions at what the answering turn lets through.
Record Longest() {
  const std::string huge(300000, 'x');
  std::string wide;
  // 100000 runes of three bytes each is far past every cut, so the limits must count runes, not
  // bytes.
  for (int i = 0; i < 100000; ++i) wide += "长";
  Record r{.t = Moment("2025-03-07T10:00:00Z"),
           .player = "Steve",
           .kind = "failed",
           .question = wide,
           .reply = wide,
           .err = wide};
  for (int i = 0; i < 3; ++i) {
    r.commands.push_back(CmdRecord{.Command = std::string(220, 'c'),
                                   .Run = std::string(200, 'r'),
                                   .Reason = std::string(200, 'e'),
                                   .Output = std::string(2000, 'o')});
  }
  for (int i = 0; i < 4; ++i) r.actions.push_back(ActionRecord{.Op = "follow", .Title = "跟随"});
  bound(r);
  return r;
}

TEST(State, ARecordKeepsItsTextsCutWithAMark) {
  // A pointer to member lets one loop check question, reply and err, each against its own limit.
  struct Case {
    std::string Record::*field;
    size_t max;
  };
  const Record r = Longest();
  for (const Case& c : {Case{&Record::question, kMaxQuestionRunes},
                        Case{&Record::reply, kMaxReplyRunes}, Case{&Record::err, kMaxErrRunes}}) {
    const std::string& text = r.*c.field;
    // The cut text, mark included, is exactly the limit in runes, and it keeps the start of the
    // original.
    EXPECT_EQ(util::RuneCount(text), c.max);
    EXPECT_TRUE(text.starts_with("长长长"));
    EXPECT_TRUE(text.ends_with(kRecordCutMark));
  }
  Record shortOne{.question = "今晚下雨吗", .reply = "不会。"};
  // Texts under their limit pass through unchanged and get no mark.
  bound(shortOne);
  EXPECT_EQ(shortOne.question, "今晚下雨吗");
  EXPECT_EQ(shortOne.reply, "不会。");
}

TEST(State, AHundredOfTheLongestRecordsStayFarBelowTheReadersCap) {
  State s;
  s.history.assign(kMaxHistory, Longest());
  // 4u << 20 is 4 MiB, a wide margin under the 16 MiB that loadState refuses in the next test.
  EXPECT_LT(encodeState(s).size(), 4u << 20);
}

TEST(State, AFileTheReaderRefusesIsKeptAside) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"over 16 MiB", R"({"history":[{"reply":")" + std::string(17u << 20, 'x') + R"("}]})"},
      {"cut off", R"({"counters":{"day":"2025-03-07","players":{"steve":4}},"history":[)"},
      {"not an object", "[1,2,3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so the single file left can only come from this case.
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(util::WriteFile(dir.path() / kStateFile, c.text));
    EXPECT_TRUE(loadState(dir.path()).history.empty());
    // The refused file is gone from its own name; the one file left is that file under a .bad-
    // name, with its bytes unchanged.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kStateFile));
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with(std::string(kStateFile) + ".bad-"));
    EXPECT_EQ(util::ReadFile(kept[0]).value_or(""), c.text);
  }
}

}  // namespace
}  // namespace th::chatai
