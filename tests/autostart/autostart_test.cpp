/*
 * Tests Autostart, which writes, reads and removes a desktop entry in a given autostart folder so
 * the program starts minimized. The executable path comes from an injected lookup. The fixture
 * points the folder into a temporary directory, and its lookup reads exe_ at call time, so a test
 * can move the executable between calls. Free functions cover the default instance, which follows
 * XDG_CONFIG_HOME. Further tests check how the autostart folder is found and how a path is quoted
 * for the Exec line.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/autostart_entry.h"
#include "platform/system_info.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::autostart {
namespace {

namespace fs = std::filesystem;

using th::testing::ScopedEnv;

class AutostartTest : public ::testing::Test {
 protected:
  // The folder is not created here; tests that need it make it through WriteEntry or Set.
  std::string Dir() const { return (tmp_.path() / "autostart").string(); }
  std::string EntryFile(const char* id = "tarnhold") const { return Dir() + "/" + id + ".desktop"; }
  Autostart Make() const {
    // The lambda captures this, so a later change to exe_ is seen by the next Set on an existing
    // Autostart.
    return Autostart(Dir(), [this]() -> Result<std::string> { return exe_; });
  }
  void WriteEntry(const char* id, const std::string& text) {
    fs::create_directories(Dir());
    ASSERT_TRUE(util::WriteFile(EntryFile(id), text));
  }

  testsupport::ScopedTempDir tmp_;
  std::string exe_ = "/opt/Tarnhold App/tarnhold";
};

TEST_F(AutostartTest, SetOnWritesEntryThatStartsExecutableMinimized) {
  Autostart a = Make();
  EXPECT_FALSE(a.Enabled());
  ASSERT_TRUE(a.Set(true));
  EXPECT_TRUE(a.Enabled());
  // The path contains a space and is quoted whole, followed by -minimized. The file mode is 0644.
  EXPECT_EQ(util::ReadFile(EntryFile()).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Tarnhold\n"
            "Exec=\"/opt/Tarnhold App/tarnhold\" -minimized\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(fs::status(EntryFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(AutostartTest, SetOnTwiceKeepsOneEntryWithCurrentPath) {
  Autostart a = Make();
  ASSERT_TRUE(a.Set(true));
  exe_ = "/srv/moved/tarnhold";
  // The entry still counts as on after the executable moved, until it is rewritten.
  EXPECT_TRUE(a.Enabled());
  // Rewriting uses the moved path and replaces the entry, leaving one file in the folder.
  ASSERT_TRUE(a.Set(true));
  EXPECT_EQ(platform::ReadAutostartCommand(Dir(), "tarnhold"),
            "\"/srv/moved/tarnhold\" -minimized");
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
}

// Turning off when already off still succeeds.
TEST_F(AutostartTest, SetOffRemovesEntryAndSucceedsWhenAlreadyOff) {
  Autostart a = Make();
  ASSERT_TRUE(a.Set(true));
  ASSERT_TRUE(a.Set(false));
  EXPECT_FALSE(a.Enabled());
  EXPECT_FALSE(fs::exists(EntryFile()));
  EXPECT_TRUE(a.Set(false));
}

TEST_F(AutostartTest, SetOffWithoutFolderSucceedsAndMakesNoFolder) {
  // Turning off without a folder succeeds and creates no folder.
  EXPECT_TRUE(Make().Set(false));
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(AutostartTest, SetOnReturnsExecutableLookupFailure) {
  // A failing executable lookup returns its own error, and no entry is written.
  Autostart a(Dir(), []() -> Result<std::string> { return Error("no exe"); });
  Status st = a.Set(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no exe");
  EXPECT_FALSE(fs::exists(EntryFile()));
}

TEST_F(AutostartTest, SetFailsWithoutAnyConfigFolder) {
  // An empty folder path makes both Set calls fail and Enabled report false.
  Autostart a("", [this]() -> Result<std::string> { return exe_; });
  EXPECT_FALSE(a.Set(true));
  EXPECT_FALSE(a.Set(false));
  EXPECT_FALSE(a.Enabled());
}

TEST_F(AutostartTest, EnabledReadsEntryContents) {
  struct Case {
    const char* name;
    std::string text;
    bool on;
  };
  // Enabled does not compare the Exec path with the executable: any non-blank Exec in the [Desktop
  // Entry] group counts. Comments and spaces around the key are allowed. A blank or missing Exec,
  // Hidden=true, Exec only in another group, or an empty file all count as off.
  const Case cases[] = {
      {.name = "command", .text = "[Desktop Entry]\nExec=/usr/bin/other-copy\n", .on = true},
      {.name = "spaces around key",
       .text = "# comment\n[Desktop Entry]\nExec = x -minimized\n",
       .on = true},
      {.name = "blank command", .text = "[Desktop Entry]\nExec=   \n", .on = false},
      {.name = "no command", .text = "[Desktop Entry]\nName=Tarnhold\n", .on = false},
      {.name = "hidden", .text = "[Desktop Entry]\nExec=x\nHidden=true\n", .on = false},
      {.name = "other group", .text = "[Desktop Action x]\nExec=x\n", .on = false},
      {.name = "empty file", .text = "", .on = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteEntry("tarnhold", c.text);
    EXPECT_EQ(Make().Enabled(), c.on);
  }
}

TEST_F(AutostartTest, RemoveLegacyRemovesOnlyEarlierEntry) {
  // An entry under the earlier id varnstead is removed, while the current entry is left on.
  WriteEntry("varnstead", "[Desktop Entry]\nExec=/old/varnstead -minimized\n");
  Autostart a = Make();
  ASSERT_TRUE(a.Set(true));
  ASSERT_TRUE(a.RemoveLegacy());
  EXPECT_FALSE(fs::exists(EntryFile("varnstead")));
  EXPECT_TRUE(a.Enabled());
  // Nothing left to remove, and no folder at all: both succeed silently.
  EXPECT_TRUE(a.RemoveLegacy());
  // A missing folder succeeds even with no executable lookup, because the lookup is not needed for
  // removal.
  EXPECT_TRUE(Autostart((tmp_.path() / "missing").string(), nullptr).RemoveLegacy());
}

TEST_F(AutostartTest, RemoveLegacyReturnsOtherFailures) {
  // A folder in the entry's place cannot be removed as a file.
  fs::create_directories(EntryFile("varnstead") + "/inside");
  Status st = Make().RemoveLegacy();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("varnstead.desktop"), std::string::npos);
}

TEST(AutostartDefault, UsesConfigHomeAndRunningExecutable) {
  testsupport::ScopedTempDir tmp;
  // The default functions write under $XDG_CONFIG_HOME/autostart, using the running executable's
  // quoted command.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.str());
  ASSERT_FALSE(Enabled());
  ASSERT_TRUE(Set(true));
  EXPECT_TRUE(Enabled());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(platform::ReadAutostartCommand(tmp.str() + "/autostart", "tarnhold"),
            Autostart::CommandFor(*exe));
  ASSERT_TRUE(Set(false));
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(RemoveLegacy());
}

TEST(AutostartDir, FollowsConfigHomeElseHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(platform::AutostartDir(), "/cfg/autostart");
  }
  {
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    // With a relative value the folder comes from $HOME/.config.
    EXPECT_EQ(platform::AutostartDir(), "/home/someone/.config/autostart");
  }
}

TEST(DesktopExecQuote, KeepsEveryCharacterOfThePath) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The path is wrapped in double quotes. A quote, $ or backtick gets two backslashes before it,
  // and one backslash becomes four. % is doubled, a newline becomes the two characters backslash
  // and n, and non-ASCII text is kept as is.
  const Case cases[] = {
      {.path = "/usr/bin/tarnhold", .want = R"("/usr/bin/tarnhold")"},
      {.path = "/a b/t", .want = R"("/a b/t")"},
      {.path = "/a\"q", .want = R"("/a\\"q")"},
      {.path = "/$HOME/`x`", .want = R"("/\\$HOME/\\`x\\`")"},
      {.path = "/a\\b", .want = R"("/a\\\\b")"},
      {.path = "/100%/t", .want = R"("/100%%/t")"},
      {.path = "/a\nb", .want = R"("/a\nb")"},
      {.path = "/服务器/t", .want = "\"/服务器/t\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::DesktopExecQuote(c.path), c.want);
  }
}

}  // namespace
}  // namespace th::autostart
