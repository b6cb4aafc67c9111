/*
 * Tests for the instance manager, each run against a fresh temporary data root so that remembered
 * folders and config changes made by one test stay out of the others. A test writes server folders
 * holding instance.json, builds a Manager through NewManager and checks what it does: loading and
 * name clashes with their log lines, settings and Java updates with the regenerated run.bat,
 * delete guards, packing marks, opening folders through an external opener, reservations, hooks,
 * waiting for a busy port, and the name rules in validateName.
 */
#include "inst/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "util/log.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds an instance.json body with only the name and createdAt varying; memory is fixed at 2048
// max and 1024 initial, which later tests rely on. The doubled braces are literal braces in fmt.
std::string SettingsFile(std::string_view name, std::string_view created) {
  return fmt::format(R"({{"name":"{}","core":"paper","mc":"1.20.4","xmxMb":2048,"xmsMb":1024,)"
                     R"("launchTarget":"jar:server.jar","createdAt":"{}"}})",
                     name, created);
}

// A data root of its own for each test (the app package's settings are global).
class ManagerTest : public ::testing::Test {
 protected:
  // InitAt points the app package's global settings at this test's own root, so remembered folders
  // and config written by one test never reach another.
  void SetUp() override { ASSERT_TRUE(app::InitAt(root_.path().string()).ok()); }

  // Writes a server folder under the default servers root.
  fs::path Server(std::string_view entry, std::string_view name,
                  std::string_view created = "2024-01-01T00:00:00Z") {
    // Write returns the instance.json path, and its parent is the server folder, e.g.
    // root/servers/a.
    return root_.Write(fmt::format("servers/{}/instance.json", entry), SettingsFile(name, created))
        .parent_path();
  }

  // A port_wait_step of 1ms keeps waitPortFree from stalling the tests.
  std::unique_ptr<Manager> Load(std::vector<std::string>* log = nullptr) {
    std::vector<std::string> lines;
    std::unique_ptr<Manager> m;
    {
      util::LogCapture capture([&](std::string_view line) {
        // Drops the first 20 characters and the final newline, so every captured line must be
        // longer than 20 characters; a 30-character line keeps the 9 characters from index 20 on.
        lines.emplace_back(line.substr(20, line.size() - 21));  // no date prefix, no "\n"
      });
      // The capture ends with this scope, so only messages logged while NewManager loads are
      // recorded.
      m = NewManager(ManagerOptions{.opener = "true", .port_wait_step = 1ms});
    }
    if (log) *log = lines;
    return m;
  }

  // Names come back in the manager's list order, which most tests compare as is.
  static std::vector<std::string> Names(const Manager& m) {
    std::vector<std::string> out;
    for (const auto& in : m.List()) out.push_back(in->Name);
    return out;
  }

  // root_ is the data root and holds the default servers folder; outside_ holds folders outside
  // it.
  TempDir root_;
  TempDir outside_;
};

TEST_F(ManagerTest, LoadsRootsAndRememberedFoldersWithClashesAndBadFilesLogged) {
  Server("a", "alpha", "2024-01-01T00:00:00Z");
  // The same name in a later entry of the same root clashes and is logged with its folder.
  Server("b", "alpha");  // later entry of the same root: a clash
  // Cut-off JSON: the parse error text is logged with the folder.
  root_.Write("servers/c/instance.json", "{\"name\":");
  // A folder without instance.json is skipped without any log line, as the expected log shows.
  root_.Write("servers/d/readme.txt", "no settings here");
  // A name that fails validateName is logged with that rule's message.
  Server("e", "../evil");
  root_.Write("servers/f/instance.json", R"({"core":"paper"})");
  // A plain file in the root is no server folder and is skipped silently.
  root_.Write("servers/plain-file", "x");
  auto beta = outside_.Write("beta/instance.json", SettingsFile("beta", "2024-06-01T00:00:00Z"))
                  .parent_path();
  // gamma also calls itself alpha; being remembered, it loses to the root folder and is logged
  // last.
  auto gamma = outside_.Write("gamma/instance.json", SettingsFile("alpha", "2025-01-01T00:00:00Z"))
                   .parent_path();
  EXPECT_TRUE(app::RememberInstanceDir(beta.string()));
  EXPECT_TRUE(app::RememberInstanceDir(gamma.string()));
  // A folder inside a root that is also remembered is loaded once, without a message.
  EXPECT_TRUE(app::RememberInstanceDir((root_ / "servers/a").string()));
  // The same folder spelled through "..": the expected log has no message for either remembered
  // spelling of servers/a.
  EXPECT_TRUE(app::RememberInstanceDir((root_ / "servers/a/../a").string()));

  std::vector<std::string> log;
  auto m = Load(&log);
  std::string servers = (root_ / "servers").string();
  // Root entries are reported in entry order (b, c, e, f), then remembered folders (gamma).
  EXPECT_EQ(log,
            (std::vector<std::string>{
                fmt::format("实例名冲突，已跳过重复目录：alpha（{}/b）", servers),
                fmt::format("实例配置读不出来，这个目录没有列出来：{}/c（{}）", servers,
                            "[json.exception.parse_error.101] parse error at line 1, "
                            "column 9: syntax error while parsing value - unexpected "
                            "end of input; expected '[', '{', or a literal"),
                fmt::format("实例配置读不出来，这个目录没有列出来：{}/e（服务器名称不能包含字符 "
                            "\\/:*?\"<>|）",
                            servers),
                fmt::format("实例配置读不出来，这个目录没有列出来：{}/f（没有 name）", servers),
                fmt::format("实例名冲突，已跳过重复目录：alpha（{}）", gamma.string()),
            }));
  // beta is expected ahead of alpha although alpha's folder was found first.
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"beta", "alpha"}));
  auto alpha = m->Get("alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ((*alpha)->Dir, servers + "/a");
  // Names are matched exactly, so "Alpha" does not find "alpha".
  auto missing = m->Get("Alpha");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "服务器「Alpha」不存在");
}

// The default servers folder under the data root wins the clash against the configured serversDir.
TEST_F(ManagerTest, LaterRootsLoseNameClashesToEarlierOnes) {
  Server("z", "same");
  auto other = outside_.Write("a/instance.json", SettingsFile("same", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.serversDir = outside_.path().string();
                return Ok();
              }).ok());
  std::vector<std::string> log;
  auto m = Load(&log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            fmt::format("实例名冲突，已跳过重复目录：same（{}）", other.parent_path().string()));
  // The folder under root_/servers keeps the name; the configured root's folder is the one logged.
  EXPECT_EQ((*m->Get("same"))->Dir, (root_ / "servers/z").string());
}

// A root reached through a link: a folder in it that is also remembered by its real path
// is the same folder and loads once; a link inside a root is no server folder.
TEST_F(ManagerTest, LinkedRootFoldersMatchTheirRealPathsAndLinkedEntriesAreSkipped) {
  auto real = outside_.Write("real/one/instance.json", SettingsFile("one", "2024-01-01T00:00:00Z"))
                  .parent_path();
  outside_.Write("elsewhere/instance.json", SettingsFile("two", "2024-01-01T00:00:00Z"));
  // serversDir reaches the real folder only through this link.
  fs::create_directory_symlink(outside_ / "real", root_ / "linked-root");
  // A link inside the root pointing at another server folder; "two" must not be listed.
  fs::create_directory_symlink(outside_ / "elsewhere", outside_ / "real/two");
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.serversDir = (root_ / "linked-root").string();
                return Ok();
              }).ok());
  // The same folder remembered by its real path must not be reported as a clash.
  EXPECT_TRUE(app::RememberInstanceDir(real.string()));
  std::vector<std::string> log;
  auto m = Load(&log);
  // The streamed first message is only evaluated when the check fails, so front() is never called
  // on an empty log.
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"one"}));
  // Dir keeps the path as found through the linked root, not the real path.
  EXPECT_EQ((*m->Get("one"))->Dir, (root_ / "linked-root/one").string());
}

// Hundreds of folders are read on several threads: the list order still decides every
// clash, every bad folder is logged in that order, and each folder is swept.
TEST_F(ManagerTest, ManyFoldersLoadAsInListOrder) {
  std::vector<std::string> want_log, want_names;
  const std::string servers = (root_ / "servers").string();
  // 120 names, each with a valid "-a" folder and a "-b" folder that clashes or, for 12 of them (i
  // % 10 == 3), lacks a name.
  for (int i = 0; i < 120; ++i) {
    const std::string name = fmt::format("srv{:03}", i);
    fs::path first = Server(fmt::format("{}-a", name), name);
    // A leftover temporary properties file that loading is expected to remove.
    root_.Write(fmt::format("servers/{}-a/server.properties.tmp-0123456789abcdef", name), "x");
    if (i % 10 == 3) {
      root_.Write(fmt::format("servers/{}-b/instance.json", name), R"({"core":"paper"})");
      want_log.push_back(
          fmt::format("实例配置读不出来，这个目录没有列出来：{}/{}-b（没有 name）", servers, name));
    } else {
      Server(fmt::format("{}-b", name), name);
      want_log.push_back(
          fmt::format("实例名冲突，已跳过重复目录：{}（{}/{}-b）", name, servers, name));
    }
    want_names.push_back(name);
  }
  std::vector<std::string> log;
  auto m = Load(&log);
  EXPECT_EQ(log, want_log);
  std::vector<std::string> names = Names(*m);
  // Sorted because only the set of names is checked here, not the list order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want_names);
  for (const std::string& name : want_names) {
    // The "-a" folder comes first in its root, so it keeps the name in every case.
    EXPECT_EQ((*m->Get(name))->Dir, fmt::format("{}/{}-a", servers, name));
    EXPECT_FALSE(fs::exists(
        root_ / fmt::format("servers/{}-a/server.properties.tmp-0123456789abcdef", name)));
  }
}

TEST_F(ManagerTest, UpdateSettingsChecksAndSaves) {
  auto dir = Server("a", "alpha");
  auto m = Load();
  // The cases run in order on the same instance, so each starts from the memory the previous one
  // left.
  struct Case {
    const char* name;
    int64_t xmx, xms;
    std::string enc;
    std::optional<std::vector<std::string>> extra;
    std::string err;
    int64_t want_xmx, want_xms;
  } cases[] = {
      {.name = "clamps initial", .xmx = 4096, .xms = 100, .want_xmx = 4096, .want_xms = 1024},
      {.name = "initial above max", .xmx = 800, .xms = 1000, .want_xmx = 800, .want_xms = 800},
      {.name = "too small",
       .xmx = 300,
       .xms = 200,
       .err = "最大内存不能低于 512MB",
       .want_xmx = 800,
       .want_xms = 800},
      {.name = "zero keeps", .xmx = 0, .xms = 5000, .want_xmx = 800, .want_xms = 800},
      {.name = "encoding case",
       .enc = "UTF-8",
       .err = "不支持的控制台编码: UTF-8",
       .want_xmx = 800,
       .want_xms = 800},
      {.name = "tab",
       .extra = std::vector<std::string>{"-Da=\tb"},
       .err = "JVM 参数里不能有换行、制表符这类控制字符",
       .want_xmx = 800,
       .want_xms = 800},
      {.name = "quote",
       .extra = std::vector<std::string>{"-Da=\"b\""},
       .err = "JVM 参数里不能有双引号",
       .want_xmx = 800,
       .want_xms = 800},
      {.name = "ok",
       .xmx = 2048,
       .xms = 512,
       .enc = "gbk",
       .extra = std::vector<std::string>{"-XX:+UseG1GC"},
       .want_xmx = 2048,
       .want_xms = 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = m->UpdateSettings("alpha", c.xmx, c.xms, c.enc, c.extra);
    if (c.err.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.err);
    }
    // Checked after failures too: a rejected update must leave memory untouched.
    auto mem = (*m->Get("alpha"))->MemSnapshot();
    EXPECT_EQ(mem.XmxMB, c.want_xmx);
    EXPECT_EQ(mem.XmsMB, c.want_xms);
  }
  Settings saved;
  ASSERT_TRUE(readSettings(dir, &saved).ok());
  EXPECT_EQ(saved.XmxMB, 2048);
  EXPECT_EQ(saved.ConsoleEncoding, "gbk");
  EXPECT_EQ(saved.ExtraJVM, std::vector<std::string>{"-XX:+UseG1GC"});
  std::string bat = root_.Read("servers/a/run.bat");
  // run.bat quotes each argument, and file.encoding stays UTF-8 although the console encoding was
  // set to gbk.
  EXPECT_NE(bat.find("\"-Xmx2048M\" \"-Dfile.encoding=UTF-8\" \"-XX:+UseG1GC\""), std::string::npos)
      << bat;
  // An argument already in the list passes unchecked.
  {
    auto in = *m->Get("alpha");
    std::lock_guard lock(in->procMu);
    // Set directly under procMu, bypassing the checks UpdateSettings applies to new arguments.
    in->ExtraJVM = {"-Dx=\ty"};
  }
  // The same tab-holding argument is accepted because it is already in the list.
  EXPECT_TRUE(m->UpdateSettings("alpha", 0, 0, "", std::vector<std::string>{"-Dx=\ty"}).ok());
  EXPECT_EQ(m->UpdateSettings("nope", 0, 0, "", std::nullopt).error().message(),
            "服务器「nope」不存在");
}

TEST_F(ManagerTest, SetJavaNeedsAnExistingFile) {
  Server("a", "alpha");
  auto java = outside_.Write("jdk/bin/java", "#!/bin/sh\n");
  auto m = Load();
  // A folder is refused even though a java file exists inside it; only a file path is accepted.
  Status folder = m->SetJava("alpha", 17, (outside_ / "jdk").string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "找不到 Java：" + (outside_ / "jdk").string());
  ASSERT_TRUE(m->SetJava("alpha", 21, java.string()).ok());
  Settings saved;
  ASSERT_TRUE(readSettings(root_ / "servers/a", &saved).ok());
  EXPECT_EQ(saved.JavaMajor, 21);
  EXPECT_EQ(saved.JavaPath, java.string());
  // The first mention of the Java path in run.bat must be followed directly by the initial memory
  // argument (1024 from the settings file).
  EXPECT_EQ(root_.Read("servers/a/run.bat").find("\"" + java.string() + "\" \"-Xms1024M\""),
            std::string(root_.Read("servers/a/run.bat")).find("\"" + java.string()));
}

TEST_F(ManagerTest, DeleteGuards) {
  Server("a", "alpha");
  auto m = Load();
  // Registers an instance at any folder; with_file writes a matching instance.json so only the
  // folder guards can refuse it.
  auto add = [&](const std::string& name, const fs::path& dir, bool with_file = true) {
    Settings s;
    s.Name = name;
    fs::create_directories(dir);
    Instance probe(s, dir.string());
    if (with_file) {
      ASSERT_TRUE(saveInstance(probe).ok());
    }
    ASSERT_TRUE(m->Add(std::make_shared<Instance>(s, dir.string())).ok());
  };
  std::string refused = "服务器文件夹异常，已拒绝删除：";
  add("root", root_.path());
  add("servers", root_ / "servers");
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.backupsDir = (outside_ / "holder/backups").string();
                return Ok();
              }).ok());
  add("holds-backups", outside_ / "holder");
  // "servers/.." names the data root again; the refusal message shows the normalized path.
  add("parent-of-alpha", root_ / "servers/..");
  fs::create_directories(outside_ / "wrap/inner");
  // wrap holds the inner instance, so deleting wrap would take another server's folder.
  add("wrap", outside_ / "wrap");
  add("inner", outside_ / "wrap/inner");
  add("no-file", outside_ / "nofile", false);
  add("mismatch", outside_ / "mismatch", false);
  // Written after add, so the folder's instance.json names "other" instead of "mismatch".
  outside_.Write("mismatch/instance.json", SettingsFile("other", "2024-01-01T00:00:00Z"));
  add("slash", "/");
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {.name = "root", .want = refused + root_.path().string()},
      {.name = "servers", .want = refused + (root_ / "servers").string()},
      {.name = "holds-backups", .want = refused + (outside_ / "holder").string()},
      {.name = "parent-of-alpha", .want = refused + root_.path().string()},
      {.name = "wrap", .want = refused + (outside_ / "wrap").string()},
      {.name = "slash", .want = refused + "/"},
      {.name = "no-file",
       .want = "找不到 instance.json，已拒绝删除: " + (outside_ / "nofile").string()},
      {.name = "mismatch",
       .want = "这个文件夹对不上这台服务器（instance.json "
               "读不出来，或里面的名字不一致），已拒绝删除: " +
               (outside_ / "mismatch").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = m->Delete(c.name, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    // A refused delete leaves the instance listed.
    EXPECT_TRUE(m->Get(c.name).ok());
  }
  // Alpha's files survive the refused deletes of the data and servers roots.
  EXPECT_TRUE(fs::exists(root_ / "servers/a/instance.json"));
  // The inner instance itself may go; afterwards its parent is deletable too.
  ASSERT_TRUE(m->Delete("inner", true).ok());
  ASSERT_TRUE(m->Delete("wrap", true).ok());
  EXPECT_FALSE(fs::exists(outside_ / "wrap"));
}

TEST_F(ManagerTest, DeleteRemovesTheFolderWithoutFollowingLinks) {
  auto dir = Server("a", "alpha");
  outside_.Write("precious/keep.txt", "keep");
  // A link inside the server folder to files outside it.
  fs::create_directory_symlink(outside_ / "precious", dir / "linked");
  EXPECT_TRUE(app::RememberInstanceDir(dir.string()));
  auto m = Load();
  ASSERT_TRUE(m->Delete("alpha", true).ok());
  EXPECT_FALSE(fs::exists(dir));
  // The link is removed, not followed: the target's file is still there.
  EXPECT_EQ(outside_.Read("precious/keep.txt"), "keep");
  EXPECT_FALSE(m->Get("alpha").ok());
  // Deleting with files also forgets the remembered folder.
  EXPECT_TRUE(app::InstanceDirs().empty());
}

TEST_F(ManagerTest, DeleteWithoutFilesKeepsTheSettingsAside) {
  auto dir = Server("a", "alpha");
  root_.Write("servers/a/instance.json.bak", "older");
  auto m = Load();
  // Without files, instance.json is moved aside to .bak, replacing an older .bak.
  ASSERT_TRUE(m->Delete("alpha", false).ok());
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  EXPECT_EQ(root_.Read("servers/a/instance.json.bak"),
            SettingsFile("alpha", "2024-01-01T00:00:00Z"));
  // A fresh load lists nothing because the folder has no instance.json left.
  EXPECT_TRUE(Names(*Load()).empty());
}

TEST_F(ManagerTest, DeleteRefusesPackingBeforeRunning) {
  Server("a", "alpha");
  auto m = Load();
  auto in = *m->Get("alpha");
  {
    std::lock_guard lock(in->procMu);
    // Any state but stopped, here "starting", refuses deletion.
    in->state = "starting";
  }
  EXPECT_EQ(m->Delete("alpha", true).error().message(), "请先停止服务器再删除");
  // BeginPacking returns a release callable; a second BeginPacking while marked fails.
  auto release = m->BeginPacking("alpha");
  ASSERT_TRUE(release);
  EXPECT_FALSE(m->BeginPacking("alpha"));
  EXPECT_TRUE(m->isPacking("alpha"));
  EXPECT_EQ(m->Delete("alpha", true).error().message(),
            "这台服务器正在打包，等打包完成后再删除或移出列表");
  release();
  // A second release is expected to be harmless: the mark stays cleared.
  release();
  EXPECT_FALSE(m->isPacking("alpha"));
  // tryMarkPacking and unmarkPacking set and clear the same mark directly.
  EXPECT_TRUE(m->tryMarkPacking("alpha"));
  m->unmarkPacking("alpha");
  EXPECT_FALSE(m->isPacking("alpha"));
}

TEST_F(ManagerTest, OpenDirStaysInsideTheServerFolder) {
  auto dir = Server("a", "alpha");
  fs::create_directories(dir / "config");
  auto record = outside_ / "opened.txt";
  // The opener writes its arguments to a .part file and renames it, so the poll below never reads
  // a half-written record.
  auto opener = outside_.Write(
      "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\" && mv \"" +
                       record.string() + ".part\" \"" + record.string() + "\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  auto m =
      NewManager(ManagerOptions{.opener = opener.string(), .has_display = [] { return true; }});
  // Parent steps, absolute paths and backslash-separated parent steps are all refused.
  for (const char* sub : {"../x", "/etc", "..", "..\\x"}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(m->OpenDir("alpha", sub).error().message(), "只能打开服务器文件夹里面的文件夹");
  }
  EXPECT_EQ(m->OpenDir("alpha", "world").error().message(),
            "这个文件夹还不存在（服务器可能还没生成它）");
  // Spaces and a trailing backslash are stripped, so this opens dir/config.
  ASSERT_TRUE(m->OpenDir("alpha", " config\\ ").ok());
  // Polls up to 5 seconds (500 × 10ms), since OpenDir returns before the opener has written its
  // record.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outside_.Read("opened.txt"), (dir / "config").string() + "\n");
}

TEST_F(ManagerTest, OpenDirReportsAnOpenerThatFails) {
  auto dir = Server("a", "alpha");
  fs::create_directories(outside_ / "bin");
  auto failing = outside_.Write("bin/xdg-open", "#!/bin/sh\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  struct Case {
    std::string opener, cause;
  } cases[] = {
      {failing.string(), "系统没能打开它（" + failing.string() + " 退出码 1）"},
      {(outside_ / "bin/none").string(),
       "无法启动 " + (outside_ / "bin/none").string() + "：No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener);
    auto m = NewManager(ManagerOptions{.opener = c.opener, .has_display = [] { return true; }});
    Status st = m->OpenDir("alpha", "");
    ASSERT_FALSE(st.ok());
    // Every failure message ends with the folder so it can be opened by hand.
    EXPECT_EQ(st.error().message(), "打不开文件夹：" + c.cause + "。它在：" + dir.string());
  }
}

TEST_F(ManagerTest, ReservationsRefuseListedReservedAndOverlappingFolders) {
  Server("a", "alpha");
  auto m = Load();
  // A name already listed cannot be reserved.
  EXPECT_EQ(m->Reserve("alpha", (outside_ / "x").string()).error().message(),
            "已有同名的服务器「alpha」");
  auto r = m->Reserve("new", (outside_ / "srv").string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(m->Reserve("new", (outside_ / "other").string()).error().message(),
            "「new」正在创建中，请稍候");
  // The same folder, one below it, and "." (outside_, the folder above) all overlap the
  // reservation.
  for (const char* dir : {"srv", "srv/sub", "."}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(m->Reserve("n2", (outside_ / dir).string()).error().message(),
              "这个文件夹（或它的上层、下层）正在新建或接管中，请稍候");
  }
  // A sibling folder does not overlap.
  EXPECT_TRUE(m->Reserve("n3", (outside_ / "srv2").string()).ok());
  m->Release(*r);
  // After Release, both the name and a folder under the old reservation are free again.
  EXPECT_TRUE(m->Reserve("new", (outside_ / "srv/sub").string()).ok());
}

TEST_F(ManagerTest, HooksAreCalledWithoutLocks) {
  Server("a", "alpha");
  auto m = Load();
  auto in = *m->Get("alpha");
  // With no hooks set, these calls do nothing.
  m->beforeStart(*in);  // no hooks set: nothing happens
  procutil::Console console;
  m->noteLines(*in, {console.AppendBatch({"x"})});
  m->noteAuto(AutoAction{});
  std::vector<std::string> calls;
  m->SetStartHook([&](const std::string& name) {
    // The hook calls back into the manager, which only works if no manager lock is held while
    // hooks run.
    calls.push_back("start " + name + " " + (*m->Get(name))->Status());
  });
  m->SetLineHook([&](const std::string& name, std::span<const std::string_view> lines) {
    for (std::string_view line : lines) calls.push_back("line " + name + " " + std::string(line));
  });
  m->SetAutoHook([&](const AutoAction& a) {
    // Clearing the hook from inside it; the later "again" action must therefore not be recorded.
    m->SetAutoHook(nullptr);  // re-entering the manager from a hook is allowed
    calls.push_back("auto " + a.Op + " " + a.Actor + " " + (a.Err ? a.Err->message() : "-"));
  });
  m->beforeStart(*in);
  {
    std::lock_guard lock(in->procMu);
    in->state = "running";
  }
  // The start hook is only called for a stopped instance.
  m->beforeStart(*in);  // not stopped: no call
  m->noteLines(*in, {console.AppendBatch({"Done (1.0s)!"})});
  m->noteAuto(AutoAction{.Op = "instance.restart", .Actor = "定时任务", .Err = Error("x")});
  m->noteAuto(AutoAction{.Op = "again"});
  EXPECT_EQ(calls, (std::vector<std::string>{"start alpha stopped", "line alpha Done (1.0s)!",
                                             "auto instance.restart 定时任务 x"}));
}

TEST_F(ManagerTest, TheLineHookGetsEachReadAsOneBlockInOrder) {
  Server("a", "alpha");
  auto m = Load();
  auto in = *m->Get("alpha");
  std::vector<std::vector<std::string>> calls;
  m->SetLineHook([&](const std::string& name, std::span<const std::string_view> lines) {
    EXPECT_EQ(name, "alpha");
    calls.emplace_back(lines.begin(), lines.end());
  });
  procutil::Console console;
  procutil::Chunk first = console.AppendBatch({"one", "two"});
  procutil::Chunk second = console.AppendBatch({"three"});
  // Two chunks from one read reach the hook as a single call, in order.
  m->noteLines(*in, {first, second});
  m->noteLines(*in, {});  // nothing read: no call
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"one", "two", "three"}}));
}

TEST_F(ManagerTest, WaitPortFreeWritesItsLineOnceAndGivesUp) {
  // Binding loopback to port 0 gets a free port; listening keeps it taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  Server("a", "alpha");
  root_.Write("servers/a/server.properties", fmt::format("server-port={}\n", port));
  Server("b", "beta");
  // Port 0 names no port to wait for.
  root_.Write("servers/b/server.properties", "server-port=0\n");
  auto m = Load();
  auto alpha = *m->Get("alpha");
  // The port is busy: one console line, then it gives up after its short steps.
  m->waitPortFree(*alpha);
  EXPECT_EQ(alpha->Console->Lines(), std::vector<std::string>{fmt::format(
                                         "[Tarnhold] 端口 {} 还被占着，等一会儿再启动", port)});
  ::close(fd);
  // After the port is freed, no further line is written.
  m->waitPortFree(*alpha);
  EXPECT_EQ(alpha->Console->Lines().size(), 1u);
  auto beta = *m->Get("beta");
  m->waitPortFree(*beta);
  EXPECT_TRUE(beta->Console->Lines().empty());
}

TEST(ValidateName, AppliesTheNameRules) {
  std::string forty, forty_one;
  // 40 three-byte characters, 120 bytes, are accepted: length counts characters, not bytes.
  for (int i = 0; i < 40; ++i) forty += "服";
  forty_one = forty + "服";
  struct Case {
    std::string name;
    std::string err;  // "" = accepted
  } cases[] = {
      {.name = "生存服 1", .err = ""},
      {.name = "  padded  ", .err = ""},
      {.name = forty, .err = ""},
      {.name = forty_one, .err = "服务器名称需为 1~40 个字符"},
      {.name = "   ", .err = "服务器名称需为 1~40 个字符"},
      {.name = "a\tb", .err = "服务器名称不能包含换行、制表符这类控制字符"},
      {.name = "a\xC2\x85"
               "b",
       .err = "服务器名称不能包含换行、制表符这类控制字符"},
      {.name = "a:b", .err = "服务器名称不能包含字符 \\/:*?\"<>|"},
      {.name = "a/b", .err = "服务器名称不能包含字符 \\/:*?\"<>|"},
      {.name = "..", .err = "服务器名称不合法"},
      {.name = ".", .err = "服务器名称不合法"},
      {.name = "name.", .err = "服务器名称不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateName(c.name);
    if (c.err.empty()) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace th::inst
