/*
 * Tests the reservation half of creation. slugify maps a name to a folder name.
 * Manager::validateCreate checks a request in a fixed order, trims the name, defaults the port and
 * memory, and reserves both the name and a folder with -2, -3… suffixes. ReleaseCreate frees a
 * reservation and FinalizeCreate registers the server. ReserveTest gives the Manager a fake clock
 * fixed at one local time, so the fallback folder name is stable, and a second temporary folder
 * for custom roots. run.sh generation and quoting are checked last.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "inst/create.h"
#include "inst/manager.h"
#include "inst/run_sh.h"
#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// 2026-03-10 09:05:07 local time.
util::SysTime LocalMorning() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // With tm_isdst at -1, mktime decides daylight saving itself, so the same wall-clock time
  // results in any time zone. tm_mon is zero-based.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Slugify, MapsNamesToFolderNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"My Server 1.20", "My-Server-1-20"},
      {"-_a_-", "a"},
      {"a  b", "a--b"},  // runs are not merged
      {"x.y_z-w", "x-y_z-w"},
      {"生存服 2", "2"},
      {"服务器", "server-20260310-090507"},
      {"__--..", "server-20260310-090507"},
      {"a\xff"
       "b",
       "ab"},  // an invalid byte is dropped like any other character
      {"Ünïcode", "ncode"},
  };
  // Letters, digits, _ and - are kept, while spaces and dots become - and runs of them are not
  // merged. Other characters, including non-ASCII, are dropped, and leading or trailing - and _
  // are trimmed. An empty result falls back to server- plus the given time. For example, "生存服 2"
  // becomes " 2", then "-2", then "2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.name, LocalMorning()), c.want);
  }
}

class ReserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    // The fake clock feeds the fallback folder name, which is why the expected name is fixed.
    m_ = NewManager(ManagerOptions{.opener = "true", .clock = &clock_});
  }

  static CreateReq Req(std::string name, std::string core = "vanilla") {
    return CreateReq{
        .Name = std::move(name), .Core = std::move(core), .MC = "1.20.4", .EULA = true};
  }
  std::string Servers() const { return (root_ / "servers").string(); }

  TempDir root_;
  TempDir outside_;
  util::FakeClock clock_{LocalMorning()};
  std::unique_ptr<Manager> m_;
};

TEST_F(ReserveTest, ChecksComeInTheirOrder) {
  struct Case {
    CreateReq req;
    std::string want;
  } cases[] = {
      {CreateReq{.Name = "  "}, "服务器名称需为 1~40 个字符"},
      {CreateReq{.Name = "a/b", .Core = "nope"}, "服务器名称不能包含字符 \\/:*?\"<>|"},
      {CreateReq{.Name = "a", .Core = "nope", .EULA = true}, "未知核心类型: nope"},
      {CreateReq{.Name = "a", .Core = "paper", .EULA = true}, "请选择版本"},
      {CreateReq{.Name = "a", .Core = "paper", .MC = "../x", .EULA = true},
       "游戏版本号不合法: ../x"},
      {CreateReq{.Name = "a", .Core = "forge", .MC = "1.20.1", .Build = "47/../x", .EULA = true},
       "构建号不合法: 47/../x"},
      {CreateReq{.Name = "a", .Core = "paper", .MC = "1.20.4"}, "需要同意 Minecraft EULA 才能开服"},
  };
  // Each request fails only at the check the case names, which fixes the order: name length,
  // forbidden characters, core, version given, version format, build format, EULA. For example,
  // "a/b" with an unknown core reports the character.
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = m_->validateCreate(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The light checks of an archive import skip the core and version.
  CreateReq light{.Name = " x ", .Core = "", .EULA = true};
  // With false, checkInstanceReq skips the core and version checks but still trims the name in
  // place.
  EXPECT_TRUE(checkInstanceReq(light, false).ok());
  EXPECT_EQ(light.Name, "x");
  // A proxy needs no EULA.
  for (const char* proxy : {"velocity", "waterfall"}) {
    CreateReq r{.Name = proxy, .Core = proxy, .MC = "3.3.0"};
    EXPECT_TRUE(m_->validateCreate(r).ok()) << proxy;
  }
}

TEST_F(ReserveTest, PicksTheFolderAndDefaultsPortAndMemory) {
  // a, a-2 and a-3 exist, so the next free suffix is 4. The port and memory defaults apply only
  // when the request leaves them at zero.
  for (const char* d : {"a", "a-2", "a-3"}) fs::create_directories(root_ / "servers" / d);
  CreateReq r = Req("  a ");
  auto dir = m_->validateCreate(r);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, Servers() + "/a-4");
  EXPECT_FALSE(fs::exists(*dir));  // the task makes it
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Port, 25565);
  EXPECT_EQ(r.XmxMB, 2048);

  CreateReq kept = Req("kept");
  kept.Port = 25570;
  kept.XmxMB = 512;
  ASSERT_TRUE(m_->validateCreate(kept).ok());
  EXPECT_EQ(kept.Port, 25570);
  EXPECT_EQ(kept.XmxMB, 512);

  CreateReq chinese = Req("中文服");
  EXPECT_EQ(*m_->validateCreate(chinese), Servers() + "/server-20260310-090507");

  // A root of the request's own, made when missing.
  CreateReq rooted = Req("elsewhere");
  // Spaces around the root are trimmed, and missing folders are created during validation.
  rooted.Root = "  " + (outside_ / "new/root").string() + "  ";
  EXPECT_EQ(*m_->validateCreate(rooted), (outside_ / "new/root/elsewhere").string());
  EXPECT_TRUE(fs::is_directory(outside_ / "new/root"));

  // A root that cannot be made.
  outside_.Write("file", "x");
  CreateReq blocked = Req("blocked");
  blocked.Root = (outside_ / "file/sub").string();
  auto err = m_->validateCreate(blocked);
  ASSERT_FALSE(err.ok());
  // The error ends with the operating system's reason.
  EXPECT_EQ(err.error().message(), "存放文件夹不可用: 建不出文件夹 " +
                                       (outside_ / "file/sub").string() + ": Not a directory");

  // A folder given relative to nothing in particular, or with steps back in it.
  for (const char* relative : {"servers", "./here", "../elsewhere", "a/../../b"}) {
    SCOPED_TRACE(relative);
    CreateReq r = Req("rel");
    r.Root = relative;
    EXPECT_EQ(m_->validateCreate(r).error().message(),
              "存放文件夹要写完整路径（以 / 开头）：" + std::string(relative));
  }
  CreateReq stepped = Req("stepped");
  stepped.Root = (outside_ / "new/../new/./root").string() + "/";
  EXPECT_EQ(*m_->validateCreate(stepped), (outside_ / "new/root/stepped").string());

  // Every folder name taken.
  for (int n = 2; n <= 999; ++n)
    fs::create_directories(root_ / "servers" / ("z-" + std::to_string(n)));
  fs::create_directories(root_ / "servers/z");
  CreateReq full = Req("z");
  EXPECT_EQ(m_->validateCreate(full).error().message(),
            "无法为新服务器分配文件夹（同名文件夹过多）");
}

TEST_F(ReserveTest, MohistRefusesPathsOutsideASCIIBeforeReserving) {
  // For mohist, a non-ASCII root is refused before any folder or reservation is made, and the
  // message shows the full target path.
  CreateReq r = Req("m", "mohist");
  r.Root = (outside_ / "服务器").string();
  EXPECT_EQ(m_->validateCreate(r).error().message(),
            "Mohist/Banner 与非英文路径不兼容，请把存放文件夹设为纯英文路径（当前将创建于：" +
                (outside_ / "服务器/m").string() + "）");
  EXPECT_FALSE(fs::exists(outside_ / "服务器"));
  // Nothing was reserved: the same name passes for another core.
  CreateReq again = Req("m", "paper");
  again.Root = r.Root;
  EXPECT_TRUE(m_->validateCreate(again).ok());
}

TEST_F(ReserveTest, ARefusedRequestMakesNoFolder) {
  CreateReq first = Req("same");
  ASSERT_TRUE(m_->validateCreate(first).ok());
  struct Case {
    CreateReq req;
    std::string want;
  } cases[] = {
      {Req("same"), "「same」正在创建中，请稍候"},
      {Req("m", "banner"), "Mohist/Banner 与非英文路径不兼容"},
  };
  // Both refusals happen before the missing root is created, so no folder is left behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    const fs::path root = outside_ / "新的/存放";
    c.req.Root = root.string();
    auto got = m_->validateCreate(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    EXPECT_FALSE(fs::exists(outside_ / "新的"));
  }
  // A root that cannot be made gives the name and the folder back.
  outside_.Write("file", "x");
  CreateReq blocked = Req("blocked");
  blocked.Root = (outside_ / "file/sub").string();
  // When the root cannot be made, the name is released, so the same name passes with the default
  // root.
  ASSERT_FALSE(m_->validateCreate(blocked).ok());
  blocked.Root.clear();
  EXPECT_TRUE(m_->validateCreate(blocked).ok());
}

TEST_F(ReserveTest, ReservationsHoldUntilReleasedAndRegistrationRefusesTheName) {
  CreateReq first = Req("same");
  auto dir = m_->validateCreate(first);
  ASSERT_TRUE(dir.ok());
  CreateReq second = Req("same");
  EXPECT_EQ(m_->validateCreate(second).error().message(), "「same」正在创建中，请稍候");

  // A failed task releases: the same request is accepted again, with the same folder.
  m_->ReleaseCreate("same", *dir);
  CreateReq third = Req("same");
  auto again = m_->validateCreate(third);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *dir);

  // A successful one registers, then releases: the name is refused as listed.
  fs::create_directories(*again);
  Settings s{.Name = "same",
             .Core = "vanilla",
             .MC = "1.20.4",
             .JavaPath = "/usr/bin/java",
             .XmxMB = 2048,
             .XmsMB = 1024,
             .LaunchTarget = "jar:server.jar"};
  // FinalizeCreate registers the instance and writes run.bat, run.sh and instance.json. After
  // release, the name is refused as an existing server.
  auto in = m_->FinalizeCreate(*again, s);
  ASSERT_TRUE(in.ok()) << in.error().message();
  m_->ReleaseCreate("same", *again);
  CreateReq fourth = Req("same");
  EXPECT_EQ(m_->validateCreate(fourth).error().message(), "已有同名的服务器「same」");
  EXPECT_EQ((*m_->Get("same"))->Dir, *again);
  for (const char* f : {"run.bat", "run.sh", "instance.json"}) {
    EXPECT_TRUE(fs::exists(fs::path(*again) / f)) << f;
  }
  // The default servers root is not remembered; another one is.
  EXPECT_TRUE(app::GetConfig().roots.empty());
  fs::create_directories(outside_ / "x");
  // A server outside the default root adds its parent folder to the saved roots.
  ASSERT_TRUE(m_->FinalizeCreate((outside_ / "x").string(), Settings{.Name = "x"}).ok());
  EXPECT_EQ(app::GetConfig().roots, std::vector<std::string>{outside_.path().string()});
}

TEST_F(ReserveTest, NamesOfOneFolderNameGetDifferentFolders) {
  CreateReq blank = Req("a b");
  CreateReq dot = Req("a.b");
  // Both names slug to a-b, so the second is given a-b-2 while the first is reserved.
  auto d1 = m_->validateCreate(blank);
  auto d2 = m_->validateCreate(dot);
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(*d1, Servers() + "/a-b");
  EXPECT_EQ(*d2, Servers() + "/a-b-2");
  // Once the first is released, its folder is free again.
  m_->ReleaseCreate("a b", *d1);
  // Leading and trailing underscores are trimmed, so "_a b_" also slugs to a-b.
  CreateReq underscore = Req("_a b_");
  EXPECT_EQ(*m_->validateCreate(underscore), Servers() + "/a-b");
}

TEST_F(ReserveTest, ParallelReservationsNeverShareANameOrAFolder) {
  constexpr int kThreads = 16;
  std::vector<Result<std::string>> same(kThreads, Error("not run"));
  std::vector<Result<std::string>> alike(kThreads, Error("not run"));
  {
    std::vector<std::jthread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        CreateReq r = Req("same");
        same[i] = m_->validateCreate(r);
        // Distinct names, all of one folder name ("p-q").
        CreateReq a = Req(std::string(i % 2 ? "p q" : "p.q") + std::string(i / 2, '_'));
        alike[i] = m_->validateCreate(a);
      });
    }
    // The jthreads join when the block ends, before any results are read.
    go = true;
  }
  int won = 0;
  for (const auto& r : same) {
    if (r.ok()) {
      ++won;
    } else {
      EXPECT_EQ(r.error().message(), "「same」正在创建中，请稍候");
    }
  }
  // Of 16 reservations for one name, exactly one wins, and the rest report that the name is being
  // created.
  EXPECT_EQ(won, 1);
  std::set<std::string> folders;
  for (const auto& r : alike) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    folders.insert(*r);
  }
  EXPECT_EQ(folders.size(), static_cast<size_t>(kThreads));
  EXPECT_TRUE(folders.contains(Servers() + "/p-q"));
}

TEST(RunSh, QuotesEveryValueForSh) {
  Settings s{.Name = "it's $(rm -rf ~) `x`\n; echo",
             .JavaPath = "/opt/my java/bin/java",
             .XmxMB = 2048,
             .XmsMB = 1024,
             .LaunchTarget = "jar:server's.jar"};
  TempDir dir;
  // Every argument is single-quoted, with ' written as '\''. The newline in the name becomes a
  // space in the comment line, and the script first changes to its own folder.
  auto text = runShText(s, dir.path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "#!/bin/sh\n"
            "# it's $(rm -rf ~) `x` ; echo - Tarnhold\n"
            "cd \"$(dirname -- \"$0\")\" || exit 1\n"
            "exec '/opt/my java/bin/java' '-Xms1024M' '-Xmx2048M' '-Dfile.encoding=UTF-8' "
            "'-Dstdout.encoding=UTF-8' '-Dstderr.encoding=UTF-8' '-jar' 'server'\\''s.jar' "
            "'nogui'\n");
  ASSERT_TRUE(writeRunSh(s, dir.path()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run.sh").c_str(), &st), 0);
  // writeRunSh makes the script executable, with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Run from elsewhere, the script changes to its folder and hands Java every value
  // as one argument, untouched.
  s.JavaPath = (dir / "my java/java").string();
  dir.Write("my java/java",
            "#!/bin/sh\npwd > args.txt\nfor a in \"$@\"; do echo \"[$a]\" >> args.txt; done\n");
  fs::permissions(s.JavaPath, fs::perms::owner_all);
  ASSERT_TRUE(writeRunSh(s, dir.path()).ok());
  // The script is started from /, so the recorded folder proves that the cd into the script's
  // folder happened.
  ASSERT_EQ(std::system(("cd / && sh '" + (dir / "run.sh").string() + "'").c_str()), 0);
  EXPECT_EQ(dir.Read("args.txt"),
            dir.path().string() +
                "\n[-Xms1024M]\n[-Xmx2048M]\n[-Dfile.encoding=UTF-8]\n[-Dstdout.encoding=UTF-8]\n"
                "[-Dstderr.encoding=UTF-8]\n[-jar]\n[server's.jar]\n[nogui]\n");
}

}  // namespace
}  // namespace th::inst
