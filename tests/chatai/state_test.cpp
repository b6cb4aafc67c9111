#include "chatai/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;

util::SysTime Moment(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }

// Runs the test body in the zone `tz`, then puts the zone back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Counters, RollAtLocalMidnight) {
  InZone zone("Asia/Shanghai");
  Counters c;
  c.roll(Moment("2025-03-07T15:59:59Z"));  // 23:59:59 in Shanghai
  EXPECT_EQ(c.day, "2025-03-07");
  c.players["steve"] = 3;
  c.companion["steve"] = 1;
  c.count = 4;
  c.tokens = 900;
  c.roll(Moment("2025-03-07T00:00:00+08:00"));
  EXPECT_EQ(c.count, 4);               // the same local day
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
  see(seen, "steve", t0 + 1s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.contains("steve"));
  for (int i = 0; i < 50; ++i) see(seen, "p" + std::to_string(i), t0 + std::chrono::seconds(2 + i));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(seen.contains("steve"));  // seen longest ago
  EXPECT_EQ(recentNames(seen).front(), "p49");
  EXPECT_EQ(recentNames(seen).back(), "p0");
}

TEST(State, EncodeAndDecode) {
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
  EXPECT_EQ(encodeState(back), text);
}

TEST(State, LoadKeepsTheNewestHundredAndSkipsDamage) {
  testsupport::ScopedTempDir dir;
  std::string history;
  for (int i = 0; i < 150; ++i) {
    history += (i ? "," : "") + std::string(R"({"t":"2025-03-07T10:00:00Z","player":"p)") +
               std::to_string(i) + R"(","kind":"help"})";
  }
  ASSERT_TRUE(util::WriteFile(dir.path() / kStateFile,
                              R"({"counters":{"day":"2025-03-07","players":{"a":"x","b":3},)"
                              R"("count":"many"},"seen":{"Steve":"yesterday","Alex":)"
                              R"("2025-03-07T10:00:00Z"},"history":[)" +
                                  history + R"(,7]})"));
  State s = loadState(dir.path());
  EXPECT_EQ(s.counters.day, "2025-03-07");
  EXPECT_EQ(s.counters.players, (std::map<std::string, int64_t>{{"b", 3}}));
  EXPECT_EQ(s.counters.count, 0);
  EXPECT_EQ(s.seen.size(), 1u);
  ASSERT_EQ(s.history.size(), 100u);
  EXPECT_EQ(s.history.front().player, "p50");
  EXPECT_EQ(s.history.back().player, "p149");
}

TEST(State, MissingOrBrokenFileIsEmpty) {
  testsupport::ScopedTempDir dir;
  EXPECT_TRUE(loadState(dir.path()).history.empty());
  ASSERT_TRUE(util::WriteFile(dir.path() / kStateFile, "{\"history\":["));
  State s = loadState(dir.path());
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.counters.day.empty());
}

}  // namespace
}  // namespace th::chatai
