/*
 * Tests exporting a server folder into a .thpack handover pack. ExportAsync either refuses the
 * request with an error or returns a task id. Wait then gives that task's final snapshot, whose
 * result holds the pack path or whose error holds the failure. The cases cover what is packed and
 * in what order, and what is left out and recorded in the manifest's Excluded list. They also
 * cover how links are treated, full mode adding the core, file names a pack cannot carry, request
 * checks and the per-server packing flag. Further cases test placeFile, which never replaces an
 * existing file, and the naming helpers.
 */
#include "transfer/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "inst/instance.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/transfer_fixture.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::transfer {
namespace {

using testing::TransferTest;
namespace fs = std::filesystem;

class Export : public TransferTest {
 protected:
  // A server with worlds, mods, configuration, player lists and the files a pack must
  // never carry.
  std::shared_ptr<inst::Instance> Populated(const std::string& name) {
    // MakeServer may fail; null is passed on for the caller's ASSERT.
    auto in = MakeServer(name);
    if (!in) return nullptr;
    const fs::path d = in->Dir;
    auto put = [&](const std::string& rel, const std::string& data) {
      fs::create_directories((d / rel).parent_path());
      EXPECT_TRUE(util::WriteFile(d / rel, data).ok()) << rel;
    };
    // Two worlds plus a third level folder, creative, which the export reports as another world.
    // session.lock must stay out of the pack.
    put("world/level.dat", "LEVEL");
    put("world/region/r.0.0.mca", std::string(3000, 'r'));
    put("world/session.lock", "lock");
    put("world_nether/DIM-1/level.dat", "N");
    put("creative/level.dat", "C");
    // A non-jar file in mods is packed but not read as a mod, so the manifest lists one mod.
    put("mods/notajar.txt", "t");
    fs::create_directories(d / "mods");
    // A real jar with fabric.mod.json, so the manifest's mod entry can be checked against its id
    // and version.
    testing::WritePack(
        d / "mods" / "sodium.jar",
        {{.name = "fabric.mod.json",
          .content = R"({"schemaVersion":1,"id":"sodium","name":"Sodium","version":"0.5.8"})"}},
        std::nullopt);
    put("config/a.toml", "a=1");
    // The tarnhold config folder must never be packed. CON.txt, a name reserved on Windows, is
    // left out and reported.
    put("config/tarnhold/companion.properties", "secret");
    put("config/CON.txt", "bad name");
    put("whitelist.json", "[]");
    // Logs are never packed, backups/ and notes.txt are reported as left out, and libraries go in
    // only in full mode.
    put("logs/latest.log", "log");
    put("crash-reports/c.txt", "crash");
    put("backups/b.zip", "zip");
    put("notes.txt", "notes");
    put("latest.log", "top log");
    put("libraries/x/y.jar", "lib");
    put("forge-1.20-installer.jar", "inst");
    fs::create_directories(d / "empty");
    return in;
  }
};

TEST_F(Export, PlainPackCarriesTheServerButNeverLogsLocksOrTheCore) {
  auto in = Populated("alpha");
  ASSERT_TRUE(in);
  // With no Dest, the pack goes into DefaultExportDir, named after the server and stamped with the
  // fake clock's local time.
  auto id = ExportAsync(*m_, {.Name = "alpha"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(snap.title, "导出交接包 alpha（vanilla 1.20.4）");
  EXPECT_EQ(snap.kind, "transfer-out");
  const std::string pack = snap.result;
  EXPECT_EQ(fs::path(pack).parent_path(), fs::path(DefaultExportDir()));
  EXPECT_EQ(fs::path(pack).filename().string(),
            "alpha-交接包-" + util::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S") + ".thpack");
  EXPECT_TRUE(Logged(snap, "交接包已生成: " + pack));
  EXPECT_TRUE(Logged(snap, "另一个世界 creative 也一起带上"));

  const std::vector<std::string> names = UnzipList(pack);
  ASSERT_FALSE(names.empty());
  // manifest.json is written last, after every instance/ entry.
  EXPECT_EQ(names.back(), "manifest.json");
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(names[i].starts_with("instance/"));
    EXPECT_FALSE(names[i].starts_with("instance/logs/"));
    EXPECT_EQ(names[i].find("session.lock"), std::string::npos);
    EXPECT_EQ(names[i].find("config/tarnhold"), std::string::npos);
    EXPECT_NE(names[i], "instance/server.jar");
    EXPECT_NE(names[i], "instance/instance.json");
    EXPECT_NE(names[i], "instance/config/CON.txt");
  }
  // Worlds first, in their order, then the other world, the folders and the files.
  const std::vector<std::string> head(names.begin(), names.begin() + 5);
  EXPECT_EQ(head,
            (std::vector<std::string>{"instance/world/level.dat", "instance/world/region/r.0.0.mca",
                                      "instance/world_nether/DIM-1/level.dat",
                                      "instance/creative/level.dat", "instance/mods/notajar.txt"}));
  // Inside mods the jar follows the text file, as the expected order shows.
  EXPECT_EQ(names[5], "instance/mods/sodium.jar");
  EXPECT_NE(std::find(names.begin(), names.end(), "instance/eula.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "instance/whitelist.json"), names.end());

  auto m = ReadManifest(pack);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->check().ok());
  EXPECT_EQ(m->Mode, "handover");
  EXPECT_FALSE(m->Full);
  // A handover pack records no Java path.
  EXPECT_EQ(m->Instance.JavaPath, "");
  EXPECT_EQ(m->Core.Kind, "game");
  // WorldBytes sums the files of all three worlds: 5 (level.dat) + 3000 (region) + 1 (nether) + 1
  // (creative) = 3007. The 4 bytes of session.lock are not counted.
  EXPECT_EQ(m->WorldBytes, 5 + 3000 + 1 + 1);
  // The jar's metadata and the digest of the bytes packed, filled while packing.
  ASSERT_EQ(m->Mods.size(), 1u);
  EXPECT_EQ(m->Mods[0].File, "sodium.jar");
  EXPECT_EQ(m->Mods[0].ID, "sodium");
  EXPECT_EQ(m->Mods[0].Version, "0.5.8");
  EXPECT_EQ(m->Mods[0].SHA1, *util::FileHashHex(util::Digest::kSHA1, in->Dir + "/mods/sodium.jar"));
  EXPECT_TRUE(m->Plugins.empty());
  EXPECT_TRUE(Logged(snap, "模组 1 个"));
  // The file count covers every entry except manifest.json.
  EXPECT_EQ(m->Counts.Files, static_cast<int64_t>(names.size() - 1));
  const std::string excluded = util::Join(m->Excluded, "\n");
  EXPECT_NE(excluded.find("服务端核心（导入时自动重新下载）"), std::string::npos);
  EXPECT_NE(excluded.find("没有进包：config/CON.txt"), std::string::npos);
  // Items left out are joined on one line, with backups/ before notes.txt.
  EXPECT_NE(excluded.find("没有进包：backups/、notes.txt"), std::string::npos) << excluded;
  // Nothing of the work is left beside the pack.
  for (const auto& e : fs::directory_iterator(DefaultExportDir())) {
    // The pack is written under a .part name before it is placed. No such file may remain.
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(Export, LinksAreNeitherFollowedNorPackedAndTheReportNamesThem) {
  auto in = MakeServer("links");
  ASSERT_TRUE(in);
  const fs::path d = in->Dir;
  // Someone else's files outside the server folder, reached through links at each level.
  const fs::path outside = root_ / "private";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "secret.txt") << "not for the pack";
  std::ofstream(outside / "inner" / "key.txt") << "not either";
  // Links are made at each level: a top-level folder, a folder inside config, a folder deep in a
  // world, a file in mods, a whole plugins folder and a top-level file.
  fs::create_directory_symlink(outside, d / "scripts");
  fs::create_directories(d / "config");
  std::ofstream(d / "config" / "a.toml") << "a=1";
  fs::create_directory_symlink(outside / "inner", d / "config" / "shared");
  fs::create_directories(d / "world" / "datapacks");
  std::ofstream(d / "world" / "level.dat") << "L";
  fs::create_directory_symlink(outside, d / "world" / "datapacks" / "pack");
  fs::create_directories(d / "mods");
  fs::create_symlink(outside / "secret.txt", d / "mods" / "extra.jar");
  fs::create_directory_symlink(outside, d / "plugins");  // a pack folder as a whole
  fs::create_symlink(outside / "secret.txt", d / "server.properties.link");

  auto id = ExportAsync(*m_, {.Name = "links"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  for (const auto& name : UnzipList(snap.result)) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.starts_with("instance/scripts/"));
    EXPECT_FALSE(name.starts_with("instance/plugins/"));
    EXPECT_FALSE(name.starts_with("instance/config/shared"));
    EXPECT_FALSE(name.starts_with("instance/world/datapacks/"));
    EXPECT_NE(name, "instance/mods/extra.jar");
    EXPECT_NE(name, "instance/server.properties.link");
  }
  auto m = ReadManifest(snap.result);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The report lists the top-level links first, then the nested ones, each tagged as a link and
  // joined on one line.
  const std::string left =
      "plugins（链接）、scripts（链接）、server.properties.link（链接）、"
      "config/shared（链接）、mods/extra.jar（链接）、world/datapacks/pack（链接）";
  EXPECT_NE(util::Join(m->Excluded, "\n").find("没有进包：" + left), std::string::npos)
      << util::Join(m->Excluded, "\n");
  // The left-out list is also logged as a warning line.
  EXPECT_TRUE(LoggedPrefix(snap, "⚠ 这些没有进包"));
}

TEST_F(Export, FullPackAddsTheCoreAndModesCarryTheSameFiles) {
  ASSERT_TRUE(Populated("beta"));
  auto a = ExportAsync(*m_, {.Name = "beta", .Full = true});
  ASSERT_TRUE(a.ok());
  auto first = Wait(*m_, *a);
  ASSERT_EQ(first.error, "");
  // Same second, same folder: the second pack is named by the nanosecond clock.
  auto b = ExportAsync(*m_, {.Name = "beta", .Full = true, .Mode = "distributable"});
  ASSERT_TRUE(b.ok());
  auto second = Wait(*m_, *b);
  ASSERT_EQ(second.error, "");
  EXPECT_NE(first.result, second.result);
  // The fake clock has not moved, so the seconds stamp is already taken; the second name carries
  // the nanosecond count instead.
  EXPECT_TRUE(second.result.ends_with(fmt::format(
      "-{}.thpack",
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
          .count())));
  // The mode changes only the manifest, not the file list.
  EXPECT_EQ(UnzipList(first.result), UnzipList(second.result));
  auto names = UnzipList(first.result);
  // Full mode adds server.jar and the libraries folder that a plain pack leaves out.
  EXPECT_NE(std::find(names.begin(), names.end(), "instance/server.jar"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "instance/libraries/x/y.jar"), names.end());
  auto m = ReadManifest(second.result);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Mode, "distributable");
  EXPECT_TRUE(m->Full);
}

TEST_F(Export, AFullPackRefusesACoreLinkThatLeadsNowhere) {
  auto in = MakeServer("broken");
  ASSERT_TRUE(in);
  const fs::path d = in->Dir;
  const fs::path outside = root_ / "elsewhere";
  fs::create_directories(outside / "folder");
  fs::create_directories(d / "world");
  std::ofstream(d / "world" / "level.dat") << "L";
  // The real jar's bytes are kept so it can be restored after each case.
  const std::string jar = *util::ReadFile(d / "server.jar");
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string want;
  };
  // The hint is appended to errors about links that cannot be opened. A link to a folder gets a
  // shorter message without it.
  const std::string fix =
      "。请把链接修好或换成真文件再导出，或者不选完整模式（导入时重新下载核心）";
  const std::vector<Case> cases = {
      {"server.jar leads nowhere",
       [&] {
         fs::remove(d / "server.jar");
         // A dangling link: the error names the link's target and the ENOENT text.
         fs::create_symlink(outside / "gone.jar", d / "server.jar");
       },
       "完整模式要把核心启动文件 server.jar 一起打包，但它是指向 " +
           (outside / "gone.jar").string() + " 的链接，那里打不开：" + util::ErrnoText(ENOENT) +
           fix},
      {"server.jar leads to a folder",
       [&] {
         fs::remove(d / "server.jar");
         fs::create_directory_symlink(outside / "folder", d / "server.jar");
       },
       "完整模式要把核心启动文件 server.jar 一起打包，但它是指向文件夹的链接"},
      {"libraries leads nowhere",
       [&] { fs::create_directory_symlink(outside / "gone", d / "libraries"); },
       "完整模式要把核心启动文件 libraries 一起打包，但它是指向 " + (outside / "gone").string() +
           " 的链接，那里打不开：" + util::ErrnoText(ENOENT) + fix},
      {"a library leads nowhere",
       [&] {
         fs::create_directories(d / "libraries" / "net");
         std::ofstream(d / "libraries" / "net" / "a.jar") << "a";
         // One real library and one dangling link: the error names the bad one by its path inside
         // the server.
         fs::create_symlink(outside / "b.jar", d / "libraries" / "net" / "b.jar");
       },
       "完整模式要把核心启动文件 libraries/net/b.jar 一起打包，但它是指向 " +
           (outside / "b.jar").string() + " 的链接，那里打不开：" + util::ErrnoText(ENOENT) + fix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto id = ExportAsync(*m_, {.Name = "broken", .Full = true});
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto snap = Wait(*m_, *id);
    EXPECT_EQ(snap.error, c.want) << util::Join(snap.log, "\n");
    // A refused full export yields no result.
    EXPECT_EQ(snap.result, "");
    // A plain pack leaves the core out and has no need of it.
    auto plain = ExportAsync(*m_, {.Name = "broken"});
    ASSERT_TRUE(plain.ok());
    auto plain_snap = Wait(*m_, *plain);
    EXPECT_EQ(plain_snap.error, "") << util::Join(plain_snap.log, "\n");
    // Removing the plain pack keeps the export folder empty for the final check.
    fs::remove(plain_snap.result);
    // Put back as it was.
    fs::remove(d / "server.jar");
    ASSERT_TRUE(util::WriteFile(d / "server.jar", jar).ok());
    // The libraries folder is removed, so each case starts without one.
    fs::remove_all(d / "libraries");
  }
  // Nothing was left behind by the refused exports.
  EXPECT_TRUE(fs::is_empty(DefaultExportDir()));
}

TEST_F(Export, ALinkedWorldLeftOutIsSaidPlainly) {
  auto in = MakeServer("far");
  ASSERT_TRUE(in);
  const fs::path d = in->Dir;
  const fs::path outside = root_ / "disk2";
  fs::create_directories(outside / "main" / "region");
  std::ofstream(outside / "main" / "level.dat") << "LEVEL";
  std::ofstream(outside / "main" / "region" / "r.0.0.mca") << "region";
  fs::create_directories(outside / "creative");
  std::ofstream(outside / "creative" / "level.dat") << "C";
  // Both worlds are directory links to another folder, so neither is packed.
  fs::create_directory_symlink(outside / "main", d / "world");
  fs::create_directory_symlink(outside / "creative", d / "creative");

  auto id = ExportAsync(*m_, {.Name = "far"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  for (const auto& name : UnzipList(snap.result)) {
    EXPECT_FALSE(name.starts_with("instance/world/")) << name;
    EXPECT_FALSE(name.starts_with("instance/creative/")) << name;
  }
  EXPECT_TRUE(
      Logged(snap,
             "⚠ 这些世界文件夹是链接，链接指向的文件不会打进交接包，这些世界没有带上：world、"
             "creative。要交接它们，请把世界搬进服务器文件夹再导出"))
      << util::Join(snap.log, "\n");
  EXPECT_TRUE(LoggedPrefix(snap, "交接包大小："));
  // With no world packed, the size line leaves out the world-size part instead of showing 0 B.
  for (const auto& line : snap.log) EXPECT_EQ(line.find("含世界 0 B"), std::string::npos) << line;
  const auto size = fs::file_size(snap.result);
  EXPECT_TRUE(Logged(snap, "交接包大小：" + fmtBytes(static_cast<int64_t>(size)) +
                               "（没有世界：world、creative 是链接，没有进包）"));
  auto m = ReadManifest(snap.result);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // No world bytes are counted for linked worlds.
  EXPECT_EQ(m->WorldBytes, 0);
  const std::string excluded = util::Join(m->Excluded, "\n");
  EXPECT_NE(excluded.find("这些世界文件夹是链接，没有进包：world、creative"), std::string::npos)
      << excluded;
  EXPECT_NE(excluded.find("creative（链接）"), std::string::npos) << excluded;
  EXPECT_NE(excluded.find("world（链接）"), std::string::npos) << excluded;
}

// A name a pack cannot carry as it is fails the export, named as it is on disk: never a
// pack that says done without the file, nor an error about a file the user never had.
TEST_F(Export, AFileWhoseNameThePackCannotCarryFailsTheExportNamingIt) {
  struct Case {
    std::string server;
    std::vector<std::string> files;
    std::string error;
  };
  // In the "both" case the folder also has a clean sibling, and the error still names the
  // backslash file. The latin1 case holds a lone byte that is not valid UTF-8, which the error
  // shows as the replacement character.
  const std::vector<Case> cases = {
      {"both",
       {"world/a/b.dat", "world/a\\b.dat"},
       "清点世界文件夹失败: world/a\\b.dat 的名字里有反斜杠"},
      {"alone", {"world/a\\b.dat"}, "清点世界文件夹失败: world/a\\b.dat 的名字里有反斜杠"},
      {"folder", {"config/x\\y/c.toml"}, "config/x\\y/c.toml 的名字里有反斜杠"},
      {"latin1", {"config/caf\xE9.toml"}, "config/caf\uFFFD.toml 的名字不是 UTF-8 编码的文字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto in = MakeServer(c.server);
    ASSERT_TRUE(in);
    for (const auto& rel : c.files) {
      const fs::path p = fs::path(in->Dir) / rel;
      fs::create_directories(p.parent_path());
      ASSERT_TRUE(util::WriteFile(p, "data of " + rel).ok());
    }
    // The export folder may not exist yet. The count taken here lets the test check that a refused
    // export adds no file.
    const auto before = fs::exists(DefaultExportDir())
                            ? std::distance(fs::directory_iterator(DefaultExportDir()), {})
                            : 0;
    auto id = ExportAsync(*m_, {.Name = c.server});
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto snap = Wait(*m_, *id);
    EXPECT_TRUE(snap.error.starts_with(c.error)) << snap.error;
    // Every such error ends by asking the user to rename the file before exporting again.
    EXPECT_NE(snap.error.find("把它改个名字再导出"), std::string::npos) << snap.error;
    EXPECT_EQ(std::distance(fs::directory_iterator(DefaultExportDir()), {}), before);
  }
}

TEST_F(Export, RequestChecks) {
  auto in = MakeServer("gamma");
  ASSERT_TRUE(in);
  struct Case {
    ExportReq req;
    std::string want;
  };
  const fs::path outside = root_ / "out";
  fs::create_directories(outside);
  // These requests are refused by ExportAsync itself, before any task starts. The causes are an
  // unknown server, a missing destination, a destination inside the server folder (even in a
  // subfolder) and a mode name matched with case.
  const std::vector<Case> cases = {
      {{.Name = "nobody"}, "服务器「nobody」不存在"},
      {{.Name = "gamma", .Dest = (root_ / "missing").string()},
       "导出文件夹不可用: " + (root_ / "missing").string()},
      {{.Name = "gamma", .Dest = in->Dir},
       "导出文件夹不能放在这台服务器的文件夹里面，请另选一个位置"},
      {{.Name = "gamma", .Dest = in->Dir + "/world"},
       "导出文件夹不能放在这台服务器的文件夹里面，请另选一个位置"},
      {{.Name = "gamma", .Mode = "Handover"},
       "打包方式不认识：Handover（可用 handover、distributable）"},
  };
  // world is created before the loop, so the destination inside it exists and is refused for being
  // inside the server, not for being missing.
  fs::create_directories(fs::path(in->Dir) / "world");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ExportAsync(*m_, c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The packing flag: a second export waits its turn, a start is refused.
  auto release = m_->BeginPacking("gamma");
  // BeginPacking returns a release function. While it is held, ExportAsync refuses the same
  // server.
  ASSERT_TRUE(release);
  auto busy = ExportAsync(*m_, {.Name = "gamma"});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "这台服务器正在打包中，请稍候");
  release();
  // A destination elsewhere is used as given.
  auto id = ExportAsync(*m_, {.Name = "gamma", .Dest = outside.string()});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "");
  EXPECT_EQ(fs::path(snap.result).parent_path(), outside);
  // The flag is released with the task.
  EXPECT_FALSE(m_->isPacking("gamma"));
}

// A world that a cut restore left aside (its put-back failed) would be missing from the
// pack: the export is refused until it is back.
TEST_F(Export, AServerWhoseWorldLiesAsideIsNotPacked) {
  auto in = Populated("aside");
  ASSERT_TRUE(in);
  // The world is moved to where an interrupted restore would leave it, under the server's
  // .tarnhold folder.
  const fs::path aside = fs::path(in->Dir) / ".tarnhold/restore-aa11bb/old/world";
  fs::create_directories(aside.parent_path());
  fs::rename(fs::path(in->Dir) / "world", aside);
  auto id = ExportAsync(*m_, {.Name = "aside"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "上次还原备份被打断，原来的世界 world 还在 " + aside.string() +
                "，没有放回服务器文件夹。放回之前不能导出交接包："
                "重新打开 Tarnhold 时会再把它放回；不要这个旧世界了，就删掉那个文件夹");
  // The refusal must not leave the packing flag set.
  EXPECT_FALSE(m_->isPacking("aside"));
}

TEST(PlaceFile, NeverReplaces) {
  testsupport::ScopedTempDir dir;
  const std::string tmp = (dir.path() / "a.part").string();
  const std::string dest = (dir.path() / "a.thpack").string();
  ASSERT_TRUE(util::WriteFile(tmp, "new").ok());
  ASSERT_TRUE(util::WriteFile(dest, "old").ok());
  // The destination exists, so placeFile fails with ErrNameTaken. It keeps the old content and
  // leaves tmp in place.
  Status s = placeFile(tmp, dest);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrNameTaken()));
  EXPECT_EQ(*util::ReadFile(dest), "old");
  EXPECT_TRUE(fs::exists(tmp));
  const std::string free_name = (dir.path() / "b.thpack").string();
  // With a free name, the file is moved: tmp no longer exists afterwards.
  ASSERT_TRUE(placeFile(tmp, free_name).ok());
  EXPECT_EQ(*util::ReadFile(free_name), "new");
  EXPECT_FALSE(fs::exists(tmp));
  // Onto another file system (when the machine has one at hand): copied exclusively.
  struct stat a {
  }, b{};
  // Runs only when /dev/shm is on a different device (st_dev) than the temp folder, so the file
  // must be copied rather than renamed.
  if (::stat("/dev/shm", &b) == 0 && ::stat(dir.path().c_str(), &a) == 0 && a.st_dev != b.st_dev) {
    const fs::path other = fs::path("/dev/shm") / fs::path(dir.path()).filename();
    fs::create_directories(other);
    // Removes the /dev/shm folder even when an ASSERT returns early.
    struct Cleanup {
      fs::path p;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } cleanup{other};
    // tmp was moved away above, so it is written again.
    ASSERT_TRUE(util::WriteFile(tmp, "cross").ok());
    const std::string there = (other / "c.thpack").string();
    ASSERT_TRUE(util::WriteFile(there, "taken").ok());
    Status taken = placeFile(tmp, there);
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().Is(ErrNameTaken()));
    EXPECT_EQ(*util::ReadFile(there), "taken");
    const std::string fresh = (other / "d.thpack").string();
    ASSERT_TRUE(placeFile(tmp, fresh).ok());
    EXPECT_EQ(*util::ReadFile(fresh), "cross");
  }
}

TEST(ExportNames, SafeNames) {
  // The stamp comes from the same formatter at a fixed instant, so the expected names do not
  // depend on the machine's time zone.
  const util::SysTime t = util::SysTime(std::chrono::seconds(1765700000));
  const std::string stamp = util::FormatLocal(t, "%Y%m%d-%H%M%S");
  // Slash and colon become underscores.
  EXPECT_EQ(ExportName("a/b:x", t), "a_b_x-交接包-" + stamp + ".thpack");
  // A name made only of spaces and dots falls back to "server".
  EXPECT_EQ(ExportName(" .. ", t), "server-交接包-" + stamp + ".thpack");
  // Leading and trailing dots and spaces are trimmed, and the inner space is kept.
  EXPECT_EQ(fileSafeName(". My Server ."), "My Server");
  // server.jar, installer jars and a jar named in the second argument, whatever its case, count as
  // core. worldedit.jar does not, since the second argument names another jar.
  EXPECT_TRUE(coreJar("server.jar", ""));
  EXPECT_TRUE(coreJar("paper-1.20.jar", "jar:Paper-1.20.jar"));
  EXPECT_TRUE(coreJar("neoforge-21-installer.jar", ""));
  EXPECT_FALSE(coreJar("worldedit.jar", "jar:server.jar"));
}

}  // namespace
}  // namespace th::transfer
