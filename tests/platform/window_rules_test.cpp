/*
 * Tests the rules for the desktop window. These cover sizes from the screen DPI, the background
 * colour from a chrome colour and a theme, the desktop's light or dark preference, what a close
 * request does, the scripts handed to the page, which navigations may load, and the location and
 * migration of the web profile folder. Close decisions go through DecideClose with a CloseAsker
 * that remembers when it last asked and whether the page acknowledged it. File system effects are
 * injected as callbacks, so migration runs against an in-memory set.
 */
#include "platform/window_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace th::platform {
namespace {

using namespace std::chrono_literals;
using Clock = CloseAsker::Clock;

TEST(WindowRules, InitialSizeFollowsTheSystemDPI) {
  struct Case {
    int dpi;
    WindowSize size;
  } cases[] = {{96, {1280, 850}},   {120, {1600, 1062}}, {144, {1920, 1275}}, {168, {2240, 1487}},
               {192, {2560, 1700}}, {72, {1280, 850}},   {0, {1280, 850}}};
  // Sizes scale from 1280x850 by DPI/96 with fractions dropped: at 168 DPI, 850*1.75 = 1487.5
  // gives 1487. A DPI below 96, or zero, keeps the base size.
  for (const Case& c : cases) EXPECT_EQ(InitialWindowSize(ScaleForDPI(c.dpi)), c.size) << c.dpi;
}

TEST(WindowRules, MinimumSizeScalesAndIsCappedByTheWorkArea) {
  struct Case {
    int dpi;
    WindowSize work;
    WindowSize min;
  } cases[] = {
      {96, {}, {1024, 576}},           {120, {}, {1280, 720}},          {144, {}, {1536, 864}},
      {168, {}, {1792, 1008}},         {192, {}, {2048, 1152}},         {0, {}, {1024, 576}},
      {144, {1280, 680}, {1280, 680}}, {96, {1920, 1040}, {1024, 576}}, {96, {800, 0}, {800, 576}},
  };
  // The 1024x576 minimum scales the same way, then each side is capped by the work area's matching
  // side where that side is nonzero. At 144 DPI the minimum would be 1536x864, but a 1280x680 work
  // area caps it, and a zero height leaves 576.
  for (const Case& c : cases) {
    EXPECT_EQ(MinWindowSize(c.dpi, c.work), c.min)
        << c.dpi << " " << c.work.width << "x" << c.work.height;
  }
}

TEST(WindowRules, BackgroundColourTable) {
  struct Case {
    std::string chrome;
    bool light;
    std::string want;
  } cases[] = {
      {"#0E1210", true, "FF0E1210"},  {"#a1b2c3", false, "FFA1B2C3"}, {"#abc", true, "FFEAE5D7"},
      {"0e1210", false, "FF0E1210"},  {"", true, "FFEAE5D7"},         {"", false, "FF0E1210"},
      {"#12345g", false, "FF0E1210"}, {"#1234567", true, "FFEAE5D7"},
  };
  // A six-digit chrome colour, with or without "#", becomes "FF" plus the colour in upper case.
  // Short, overlong or non-hex input falls back to the theme's fixed default.
  for (const Case& c : cases) EXPECT_EQ(WindowBackground(c.chrome, c.light), c.want) << c.chrome;
  // BackgroundRGB drops the leading byte of an eight-digit value and rejects a wrong length or any
  // non-hex digit.
  EXPECT_EQ(BackgroundRGB("FF0E1210"), 0x0E1210u);
  EXPECT_EQ(BackgroundRGB("FFEAE5D7"), 0xEAE5D7u);
  EXPECT_EQ(BackgroundRGB("FF0E12"), std::nullopt);
  EXPECT_EQ(BackgroundRGB("FFZZ1210"), std::nullopt);
}

TEST(WindowRules, DesktopThemeTable) {
  // An explicit prefer-light or prefer-dark scheme decides first. Otherwise the middle flag, or a
  // theme name ending in "-dark" or ":dark", means dark.
  EXPECT_TRUE(DesktopPrefersLight("", false, ""));  // nothing known: light
  EXPECT_TRUE(DesktopPrefersLight("default", false, "Adwaita"));
  EXPECT_FALSE(DesktopPrefersLight("prefer-dark", false, "Adwaita"));
  EXPECT_TRUE(DesktopPrefersLight("prefer-light", true, "Adwaita-dark"));
  EXPECT_FALSE(DesktopPrefersLight("default", true, "Adwaita"));
  EXPECT_FALSE(DesktopPrefersLight("", false, "Adwaita-dark"));
  EXPECT_FALSE(DesktopPrefersLight("", false, "Yaru:dark"));
}

// The close policy over a sequence of close requests, as the window thread makes them.
struct Closer {
  CloseAsker asker;
  Clock::time_point t0 = Clock::now();
  CloseFacts facts;
  int counted = 0;
  Closer(bool to_tray, bool tray, int running, bool visible = true) {
    // The server count comes from a callback that bumps `counted`, so a test can see whether a
    // decision needed the count at all.
    facts = {to_tray, tray, true, visible, [this, running] {
               ++counted;
               return running;
             }};
  }
  // Times are offsets from t0, so each test states its clock as plain durations.
  CloseOutcome At(std::chrono::milliseconds t) { return DecideClose(facts, t0 + t, asker); }
};

TEST(WindowRules, CloseHidesIntoTheTrayWithoutCountingServers) {
  Closer c(/*to_tray=*/true, /*tray=*/true, /*running=*/3);
  EXPECT_EQ(c.At(0ms).decision, CloseDecision::kHide);
  EXPECT_EQ(c.counted, 0);
  c.facts.visible = false;
  EXPECT_EQ(c.At(1s).decision, CloseDecision::kHide);
}

TEST(WindowRules, CloseDecisionTable) {
  struct Case {
    bool to_tray, tray, visible, can_ask;
    int running;
    CloseDecision want;
  } cases[] = {
      {false, true, true, true, 2, CloseDecision::kAsk},
      {false, false, true, true, 2, CloseDecision::kAsk},
      {true, false, true, true, 2, CloseDecision::kAsk},  // the tray is gone: ask instead of hiding
      {false, true, true, true, 0, CloseDecision::kClose},
      {false, true, false, true, 2, CloseDecision::kClose},  // hidden in the tray: nobody to ask
      {false, true, true, false, 2, CloseDecision::kClose},  // no page to ask
      {true, true, false, true, 0, CloseDecision::kHide},
  };
  // Asking needs servers running, a visible window and a page that can ask. With the tray gone,
  // the close-to-tray setting falls back to asking, and the count is reported only with kAsk.
  for (const Case& k : cases) {
    Closer c(k.to_tray, k.tray, k.running, k.visible);
    c.facts.can_ask = k.can_ask;
    CloseOutcome out = c.At(0ms);
    EXPECT_EQ(out.decision, k.want) << k.to_tray << k.tray << k.visible << k.can_ask << k.running;
    EXPECT_EQ(out.running, k.want == CloseDecision::kAsk ? k.running : 0);
  }
  // No running-server count installed: nothing runs, the window closes.
  CloseAsker asker;
  EXPECT_EQ(DecideClose({false, true, true, true, {}}, Clock::now(), asker).decision,
            CloseDecision::kClose);
}

TEST(WindowRules, AnUnansweredQuestionLetsTheWindowCloseFromThreeSeconds) {
  Closer c(false, true, 2);
  EXPECT_EQ(c.At(0ms).decision, CloseDecision::kAsk);
  EXPECT_EQ(c.At(1s).decision, CloseDecision::kAsk);
  EXPECT_EQ(c.asker.asked_at(), c.t0);  // a quick repeat keeps the first question's time
  // Before 3 s a repeated close asks again without moving asked_at. From 3 s after the first
  // question, up to at least 29.999 s, the window closes.
  EXPECT_EQ(c.At(2999ms).decision, CloseDecision::kAsk);
  EXPECT_EQ(c.At(3s).decision, CloseDecision::kClose);
  EXPECT_EQ(c.At(4s).decision, CloseDecision::kClose);
  EXPECT_EQ(c.At(29999ms).decision, CloseDecision::kClose);
}

TEST(WindowRules, AQuestionLapsesAfterThirtySecondsAndAnAnswerMakesItUsable) {
  Closer c(false, true, 1);
  EXPECT_EQ(c.At(0ms).decision, CloseDecision::kAsk);
  // By 35 s the first question has lapsed, so this is a fresh question and asked_at moves to it.
  EXPECT_EQ(c.At(35s).decision, CloseDecision::kAsk);
  EXPECT_EQ(c.asker.asked_at(), c.t0 + 35s);
  c.asker.Ack();
  EXPECT_TRUE(c.asker.acked());
  EXPECT_EQ(c.At(50s).decision, CloseDecision::kAsk);  // acknowledged: asks again at once
  EXPECT_EQ(c.asker.asked_at(), c.t0 + 50s);
  EXPECT_FALSE(c.asker.acked());
  EXPECT_EQ(c.At(54s).decision, CloseDecision::kClose);
}

TEST(WindowRules, PageScripts) {
  EXPECT_EQ(CloseAskScript(true, 2),
            "window.__thCloseAsk && window.__thCloseAsk({tray: true, running: 2})");
  EXPECT_EQ(CloseAskScript(false, 0),
            "window.__thCloseAsk && window.__thCloseAsk({tray: false, running: 0})");
  EXPECT_EQ(BootScript("0123456789abcdef"), "window.__TH_BOOT = \"0123456789abcdef\";");
}

TEST(WindowRules, NavigationStaysOnTheAppsOrigin) {
  std::string origin = AppOrigin(27333);
  EXPECT_EQ(origin, "http://127.0.0.1:27333");
  using V = NavigationVerdict;
  struct Case {
    std::string url;
    bool user;
    V want;
  } cases[] = {
      {"http://127.0.0.1:27333/?token=ab", false, V::kAllow},
      {"http://127.0.0.1:27333/", true, V::kAllow},
      {"HTTP://127.0.0.1:27333/#/settings", false, V::kAllow},
      {"about:blank", false, V::kAllow},
      {"blob:http://127.0.0.1:27333/5f0c", false, V::kAllow},
      {"blob:https://evil.example/5f0c", true, V::kRefuse},
      {"https://example.com/", true, V::kOpenOutside},
      {"https://example.com/", false, V::kRefuse},  // no user gesture: never loads
      {"http://127.0.0.1:27334/", true, V::kOpenOutside},
      {"http://localhost:27333/", false, V::kRefuse},
      {"https://127.0.0.1:27333/", false, V::kRefuse},
      {"file:///etc/passwd", true, V::kRefuse},
      {"data:text/html,hi", true, V::kRefuse},
      {"javascript:alert(1)", true, V::kRefuse},
  };
  // The scheme is compared without regard to case. The same scheme, host and port load, as do
  // about:blank and blob URLs of this origin. Another web origin, even this host on another port,
  // opens outside only after a user gesture. localhost, https on this port, and file, data and
  // javascript URLs are refused.
  for (const Case& c : cases) EXPECT_EQ(JudgeNavigation(c.url, origin, c.user), c.want) << c.url;
}

// A file system in memory: the set of folders, and renames that may be made to fail.
struct FakeFS {
  std::set<std::string> dirs;
  bool rename_fails = false;
  std::vector<std::string> renames;
  // The three callbacks test for a folder, create one and rename. A rename returns an empty string
  // on success, or the error text, which the migration logs.
  ProfileFS ops() {
    return {[this](const std::string& p) { return dirs.count(p) > 0; },
            [this](const std::string& p) {
              dirs.insert(p);
              return true;
            },
            [this](const std::string& from, const std::string& to) -> std::string {
              renames.push_back(from + " -> " + to);
              if (rename_fails) return "设备忙";
              dirs.erase(from);
              dirs.insert(to);
              return "";
            }};
  }
};

TEST(WindowRules, ProfileFolderAndItsMigration) {
  // The profile sits under the data folder when that folder is absolute, otherwise under the
  // home's .local/share. With neither available it is empty.
  EXPECT_EQ(ProfileDir("/x/data/", "/home/u"), "/x/data/Tarnhold/WebKit");
  EXPECT_EQ(ProfileDir("relative", "/home/u"), "/home/u/.local/share/Tarnhold/WebKit");
  EXPECT_EQ(ProfileDir("", ""), "");

  // Migration renames an old WebKit folder to the target: first the one named after the program
  // name passed in, then the one under an earlier fixed name. It returns the folder to use for
  // this run.
  const std::string data = "/d", target = "/d/Tarnhold/WebKit";
  std::vector<std::string> logged;
  auto log = [&](const std::string& line) { logged.push_back(line); };
  {  // The target exists: nothing moves even though old folders remain.
    FakeFS fs;
    fs.dirs = {target, "/d/tarnhold/WebKit"};
    EXPECT_EQ(MigrateProfileDir(target, data, "tarnhold", fs.ops(), log), target);
    EXPECT_TRUE(fs.renames.empty());
  }
  {  // Both old names exist: only the current program's folder moves.
    FakeFS fs;
    fs.dirs = {"/d/tarnhold/WebKit", "/d/Varnstead/WebKit"};
    EXPECT_EQ(MigrateProfileDir(target, data, "tarnhold", fs.ops(), log), target);
    EXPECT_EQ(fs.renames, std::vector<std::string>{"/d/tarnhold/WebKit -> " + target});
    EXPECT_TRUE(fs.dirs.count("/d/Varnstead/WebKit"));
  }
  {  // The earlier product's folder.
    FakeFS fs;
    fs.dirs = {"/d/Varnstead/WebKit"};
    EXPECT_EQ(MigrateProfileDir(target, data, "tarnhold", fs.ops(), log), target);
    EXPECT_EQ(fs.renames.size(), 1u);
  }
  {  // A name that is no plain file name never counts.
    FakeFS fs;
    fs.dirs = {"/d/../WebKit", "/WebKit"};
    EXPECT_EQ(MigrateProfileDir(target, data, "..", fs.ops(), log), target);
    EXPECT_EQ(MigrateProfileDir(target, data, "", fs.ops(), log), target);
    EXPECT_TRUE(fs.renames.empty());
  }
  {  // The move fails: the old folder serves this run, and the failure is logged.
    FakeFS fs;
    fs.rename_fails = true;
    fs.dirs = {"/d/tarnhold/WebKit"};
    EXPECT_EQ(MigrateProfileDir(target, data, "tarnhold", fs.ops(), log), "/d/tarnhold/WebKit");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "迁移窗口的数据目录失败，本次沿用旧目录: 设备忙");
  }
  {  // Nothing to move.
    FakeFS fs;
    EXPECT_EQ(MigrateProfileDir(target, data, "tarnhold", fs.ops(), log), target);
    EXPECT_TRUE(fs.renames.empty());
  }
}

}  // namespace
}  // namespace th::platform
