#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "util/clock.h"
#include "util/files.h"
#include "web/auth.h"

namespace th::web {
namespace {

// Takes every slot the addresses can get; returns the release functions.
std::vector<std::function<void()>> TakeAll(Sessions& s, const std::vector<std::string>& peers) {
  std::vector<std::function<void()>> held;
  for (const std::string& p : peers) {
    if (auto slot = s.acquireLogin(p)) held.push_back(std::move(slot));
  }
  return held;
}

void ReleaseAll(std::vector<std::function<void()>>& held) {
  for (auto& r : held) r();
  held.clear();
}

std::vector<std::string> Addresses(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(PeerKey, AnIPv6HostCountsByItsNetwork) {
  EXPECT_EQ(PeerKey("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(PeerKey("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(PeerKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(PeerKey("2001:db8:1:2::ffff"), "2001:db8:1:2::/64");
  EXPECT_NE(PeerKey("2001:db8:1:3::1"), PeerKey("2001:db8:1:2::1"));
  EXPECT_EQ(PeerKey("::1"), "::/64");
  EXPECT_EQ(PeerKey("not an address"), "not an address");
  // Two addresses of one network share its single login in flight.
  Sessions s;
  auto first = s.acquireLogin("2001:db8:1:2::a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(s.acquireLogin("2001:db8:1:2::b"));
  first();
  EXPECT_TRUE(s.acquireLogin("2001:db8:1:2::b"));
}

// Each address sends a wrong password; then the clock passes its wait.
void FailOnce(util::FakeClock& clock, Sessions& s, const std::vector<std::string>& peers) {
  for (const std::string& p : peers) s.LoginFailed(p);
  clock.Advance(kLoginBackoffFirst + std::chrono::milliseconds(1));
}

TEST(Sessions, LimiterOnePerAddressAndSlotsByStanding) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  // A known address: one that logged in before.
  s.LoginSucceeded("192.168.1.9");
  FailOnce(clock, s, Addresses("10.0.0.", 1, 20));
  auto a = s.acquireLogin("10.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(s.acquireLogin("10.0.0.1"));
  // Failing addresses take four slots in all; the fifth to seventh are kept for fresh
  // and known ones, the eighth for known ones.
  auto held = TakeAll(s, Addresses("10.0.0.", 2, 9));
  EXPECT_EQ(held.size(), 3u);
  auto fresh = TakeAll(s, Addresses("192.168.1.", 10, 13));
  EXPECT_EQ(fresh.size(), 3u);  // seven run: no fresh slot for the fourth
  auto known = s.acquireLogin("192.168.1.9");
  EXPECT_TRUE(known);
  EXPECT_FALSE(s.acquireLogin("127.0.0.1"));  // eight run
  known();
  auto local = s.acquireLogin("127.0.0.1");  // this computer counts as known
  EXPECT_TRUE(local);
  a();
  ReleaseAll(fresh);
  EXPECT_FALSE(s.acquireLogin("10.0.0.20"));  // four run beside this computer: no slot yet
  local();
  auto later = s.acquireLogin("10.0.0.20");
  EXPECT_TRUE(later);
  ReleaseAll(held);
  if (later) later();
  // A known address that gives a wrong password waits like any other.
  s.LoginFailed("192.168.1.9");
  EXPECT_FALSE(s.acquireLogin("192.168.1.9"));
}

TEST(Sessions, EveryLoopbackAddressIsThisComputerAndBacksOff) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  auto first = s.acquireLogin("127.0.0.2");
  ASSERT_TRUE(first);
  EXPECT_FALSE(s.acquireLogin("127.0.0.3"));  // one login in flight for this computer
  EXPECT_FALSE(s.acquireLogin("::1"));
  s.LoginFailed("127.0.0.2");
  first();
  // A wrong password from one loopback address makes every one of them wait.
  for (const char* other : {"127.0.0.2", "127.0.0.3", "127.1.2.3", "::1", "::ffff:127.0.0.9"}) {
    EXPECT_FALSE(s.acquireLogin(other)) << other;
  }
  clock.Advance(kLoginBackoffFirst + std::chrono::milliseconds(1));
  auto again = s.acquireLogin("127.0.0.12");
  EXPECT_TRUE(again);
  if (again) again();
}

TEST(Sessions, GuessingAddressesBackOffAndCannotTakeTheLastSlots) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  auto guesser = [](int i) { return "10.0.0." + std::to_string(i); };
  // Eight addresses guess once each.
  for (int i = 1; i <= 8; ++i) {
    auto slot = s.acquireLogin(guesser(i));
    ASSERT_TRUE(slot) << i;
    s.LoginFailed(guesser(i));
    slot();
  }
  // Right after a failure the address waits; others do not.
  EXPECT_FALSE(s.acquireLogin(guesser(1)));
  clock.Advance(std::chrono::milliseconds(1100));
  // Now they may try again, but only 4 of them at once: the rest are kept free.
  auto held = TakeAll(s, Addresses("10.0.0.", 1, 8));
  EXPECT_EQ(held.size(), 4u);
  // The user's addresses, new ones without failures, still get in, up to seven.
  auto users = TakeAll(s, Addresses("192.168.1.", 1, 4));
  EXPECT_EQ(users.size(), 3u);
  ReleaseAll(held);
  ReleaseAll(users);

  // The wait doubles with each failure: 1, 2, 4, 8 s ... and stops at 60 s.
  const std::string a = guesser(1);
  for (int failures = 2; failures <= 10; ++failures) {
    s.LoginFailed(a);
    auto wait =
        std::min<std::chrono::seconds>(std::chrono::seconds(1 << (failures - 1)), kLoginBackoffMax);
    clock.Advance(wait - std::chrono::milliseconds(100));
    EXPECT_FALSE(s.acquireLogin(a)) << failures;
    clock.Advance(std::chrono::milliseconds(200));
    auto slot = s.acquireLogin(a);
    EXPECT_TRUE(slot) << failures;
    if (slot) slot();
  }
  // A right password forgets the failures and makes the address known; 15 quiet minutes
  // forget the others' failures (and asks: they are fresh again).
  s.LoginSucceeded(a);
  s.LoginFailed(guesser(2));
  clock.Advance(kLoginFailureMemory + std::chrono::seconds(1));
  auto clean = TakeAll(s, Addresses("10.0.0.", 2, 8));
  EXPECT_EQ(clean.size(), 7u);
  auto known = s.acquireLogin(a);
  EXPECT_TRUE(known);
  ReleaseAll(clean);
  known();
}

// A flood from rotating addresses (thousands by default), each slot taken held through
// its wrong password's delay; after every round of the flood `owner` asks with the
// right password (no one when it names no address). Returns how often it was refused.
int FloodRounds(util::FakeClock& clock, Sessions& s, int rounds,
                const std::function<std::string(int round)>& owner,
                const std::vector<std::string>& flood = Addresses("10.1.", 0, 2999)) {
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::function<void()>> held;
    std::vector<std::string> holders;
    for (size_t i = 0; i < flood.size(); ++i) {
      const std::string& p = flood[(i + round * 97) % flood.size()];
      if (auto slot = s.acquireLogin(p)) {
        held.push_back(std::move(slot));
        holders.push_back(p);
      }
    }
    const std::string me = owner(round);
    if (me.empty()) {
    } else if (auto mine = s.acquireLogin(me)) {
      s.LoginSucceeded(me);
      mine();
    } else {
      ++refused;
    }
    for (const std::string& p : holders) s.LoginFailed(p);
    ReleaseAll(held);
    clock.Advance(std::chrono::milliseconds(700));
  }
  return refused;
}

TEST(Sessions, AFloodFromAnyNumberOfAddressesNeverLocksOutAKnownUser) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  const std::string user = "192.168.1.50";
  s.LoginSucceeded(user);
  EXPECT_EQ(FloodRounds(clock, s, 10, [&](int) { return user; }), 0);
}

TEST(Sessions, AFloodLetsTheRightPasswordInFromANewAddress) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  // Once each of the flood's addresses has guessed, each new address of the owner gets
  // in at its first try, every round.
  const auto flood = Addresses("10.1.0.", 1, 250);
  FloodRounds(
      clock, s, 100, [](int) { return std::string(); }, flood);
  const int refused = FloodRounds(
      clock, s, 20, [](int round) { return "2001:db8:" + std::to_string(round + 1) + "::5"; },
      flood);
  EXPECT_EQ(refused, 0);
}

TEST(Sessions, ANewAddressRefusedDuringAFloodGetsInWhenItRetries) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  // The flood's 21 addresses take every slot a fresh address may for three rounds, one
  // guess each; the owner's new phone retries after each round and is refused three
  // times. Those refusals cost it nothing: once the flood's addresses have guessed, it
  // gets a slot above theirs, and is known from then on.
  const int refused = FloodRounds(
      clock, s, 8, [](int) { return std::string("192.168.1.77"); }, Addresses("10.2.0.", 1, 21));
  EXPECT_EQ(refused, 3);
}

TEST(Sessions, KnownAddressesOutliveARestart) {
  testsupport::ScopedTempDir dir;
  const std::filesystem::path file = dir.path() / "data" / "known_logins.json";
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  {
    Sessions before(clock, file);
    before.LoginSucceeded("192.168.1.50");
    before.LoginSucceeded("2001:db8:1:2::7");
    before.LoginSucceeded("127.0.0.1");  // this computer needs no entry
  }
  Result<std::string> text = util::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(Json::parse(*text)["addresses"].dump(), R"(["192.168.1.50","2001:db8:1:2::/64"])");

  // Right after the restart, in the middle of a flood, both get in every time.
  Sessions after(clock, file);
  EXPECT_EQ(FloodRounds(clock, after, 10,
                        [](int round) {
                          return round % 2 == 0 ? std::string("192.168.1.50")
                                                : std::string("2001:db8:1:2::9");
                        }),
            0);
}

TEST(Sessions, TheFileOfKnownAddressesIsBoundedAndADamagedOneIsNone) {
  testsupport::ScopedTempDir dir;
  const std::filesystem::path file = dir.path() / "known_logins.json";
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  auto address = [](size_t i) {
    return "10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".1";
  };
  // A file longer than the limit: its newest entries are kept, and the next success
  // writes the bounded list back.
  Json many = {{"addresses", Json::array()}};
  for (size_t i = 0; i < kKnownLoginsKept + 10; ++i) many["addresses"].push_back(address(i));
  ASSERT_TRUE(util::WriteFileAtomic(file, many.dump()));
  {
    Sessions s(clock, file);
    s.LoginSucceeded("192.168.1.50");
  }
  Json kept = Json::parse(*util::ReadFile(file))["addresses"];
  ASSERT_EQ(kept.size(), kKnownLoginsKept);
  EXPECT_EQ(kept.front(), address(11));  // the oldest went
  EXPECT_EQ(kept.back(), "192.168.1.50");

  for (const std::string& damaged :
       {std::string("not json"), std::string(R"({"addresses":"10.0.0.1"})"),
        std::string(R"({"addresses":[["10.0.0.1"]]})"),
        std::string(R"({"addresses":["10.0.0.1"]})") + std::string(kMaxKnownLoginsFile, ' ')}) {
    ASSERT_TRUE(util::WriteFileAtomic(file, damaged));
    Sessions s(clock, file);
    // Nothing was taken from it: the address is only fresh, and finds no eighth slot.
    auto held = TakeAll(s, Addresses("10.0.9.", 1, 7));
    EXPECT_FALSE(s.acquireLogin("10.0.0.1")) << damaged.substr(0, 40);
    ReleaseAll(held);
  }
  // The same address from a sound file is known: the eighth slot is its.
  ASSERT_TRUE(util::WriteFileAtomic(file, R"({"addresses":["10.0.0.1"]})"));
  Sessions s(clock, file);
  auto held = TakeAll(s, Addresses("10.0.9.", 1, 7));
  EXPECT_TRUE(s.acquireLogin("10.0.0.1"));
  ReleaseAll(held);
}

TEST(Sessions, FailureMemoryForgetsTheOldestNotTheNewest) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Sessions s(clock);
  auto address = [](size_t i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
  };
  for (size_t i = 0; i <= kLoginFailuresKept; ++i) s.LoginFailed(address(i));
  // The newest failure still makes its address wait; the oldest has been forgotten.
  EXPECT_FALSE(s.acquireLogin(address(kLoginFailuresKept)));
  auto oldest = s.acquireLogin(address(0));
  EXPECT_TRUE(oldest);
  if (oldest) oldest();
  // An address that fails again counts as the newest.
  s.LoginFailed(address(1));
  s.LoginFailed(address(kLoginFailuresKept + 1));
  EXPECT_FALSE(s.acquireLogin(address(1)));
}

}  // namespace
}  // namespace th::web
