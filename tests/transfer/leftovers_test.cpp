// A kill -9 at each step of an export or an import, then a start: what the kill left is
// gone and the server's name is free again; nothing else in the folders is touched.
#include "transfer/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "app/paths.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "transfer/export.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/pack_zip.h"
#include "util/files.h"

namespace th::transfer {
namespace {

namespace fs = std::filesystem;
using inst::testing::TempDir;

constexpr char kChildEnv[] = "TH_TRANSFER_KILL_CHILD";
constexpr char kPackName[] = "alpha-交接包-20250307-210500.thpack";
constexpr size_t kBigFile = 4 << 20;

// Where the child stops until it is killed.
enum class Step { kWritingPack, kPackWritten, kUnpacking, kImportListed };

std::string Big() { return std::string(kBigFile, 'x') + "end"; }

// The server folder an import of "alpha" makes in the data root.
fs::path ImportFolder(const fs::path& root) { return root / "servers" / "alpha"; }

// Runs only as the child of the tests below: does one export or import step in the data
// root named by the environment and stops for good once `step` is reached.
TEST(TransferKillChild, StopsAtItsStepUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the leftover tests";
  const std::string arg = env;
  const auto step = static_cast<Step>(arg[0] - '0');
  const fs::path root = arg.substr(2);
  ASSERT_TRUE(app::InitAt(root.string()).ok());
  auto stop_here = [&] {
    (void)util::WriteFile(root / "ready", "");
    for (;;) ::pause();
  };
  if (step == Step::kWritingPack || step == Step::kPackWritten) {
    const fs::path src = root / "src";
    std::vector<packFile> files = {
        {.rel = "world/region/r.0.0.mca", .disk = (src / "a.dat").string(), .size = kBigFile + 3},
        {.rel = "world/b.dat", .disk = (src / "b.dat").string(), .size = 1}};
    Manifest m = testing::GoodManifest();
    m.Counts = {.Files = 2, .Bytes = kBigFile + 4};
    ProgressFn progress = [&](int64_t, int64_t) {
      if (step == Step::kWritingPack) stop_here();
    };
    const std::string part = exportPartPath(kPackName, "t7");
    fs::create_directories(fs::path(part).parent_path());
    ASSERT_TRUE(writePack({}, part, files, m, progress, nullptr).ok());
    stop_here();  // written, not yet placed
  }
  const std::string dir = ImportFolder(root).string();
  ASSERT_TRUE(makeImportFolder(dir).ok());
  ProgressFn progress = [&](int64_t, int64_t) {
    if (step == Step::kUnpacking) stop_here();
  };
  auto out = extractPrefix({}, (root / "in.thpack").string(), dir, progress, nullptr, false, 0, 0,
                           nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Listed, not yet told done.
  auto m = inst::NewManager(inst::ManagerOptions{.opener = "true"});
  inst::Settings s;
  s.Name = "alpha";
  s.Core = "paper";
  s.MC = "1.20.1";
  s.LaunchTarget = "jar:server.jar";
  ASSERT_TRUE(m->FinalizeCreate(dir, s).ok());
  stop_here();
}

// Starts the child at `step` in `root`, waits until it is there and kills it.
void KillAt(const fs::path& root, Step step) {
  const std::string arg = std::to_string(static_cast<int>(step)) + ":" + root.string();
  const pid_t child = testsupport::SpawnChildTest("TransferKillChild.StopsAtItsStepUntilKilled",
                                                  {std::string(kChildEnv) + "=" + arg});
  ASSERT_GT(child, 0);
  int status = 0;
  const bool ready = testsupport::KillChildOnceReady(
      child, [&] { return fs::exists(root / "ready"); }, &status);
  ASSERT_TRUE(ready) << "child ended with status " << status;
  fs::remove(root / "ready");
}

// A start as the program makes it: the data root, the sweep, the servers.
std::unique_ptr<inst::Manager> Start(const fs::path& root) {
  EXPECT_TRUE(app::InitAt(root.string()).ok());
  sweepTransferLeftovers();
  return inst::NewManager(inst::ManagerOptions{.opener = "true"});
}

std::map<std::string, uintmax_t> Listing(const fs::path& folder) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// The files of the user's own in the export folder, which no start removes.
const std::vector<std::string> kUsersFiles = {"mine.thpack", "notes.part",
                                              "alpha-交接包-20250307-210500.thpack",
                                              "x.thpack-t1.partial", "x.thpack-7.part"};

TEST(TransferLeftovers, AnExportKilledWhileWritingOrBeforePlacingLeavesNothingAfterAStart) {
  for (Step step : {Step::kWritingPack, Step::kPackWritten}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir root;
    ASSERT_TRUE(app::InitAt(root.path().string()).ok());
    root.Write("src/a.dat", Big());
    root.Write("src/b.dat", "b");
    for (const auto& name : kUsersFiles) root.Write("cache/transfer/" + name, "kept");
    root.Write("cache/transfer/import/up.thpack", "an upload");
    KillAt(root.path(), step);

    const fs::path folder = root / "cache/transfer";
    const std::string part = fs::path(exportPartPath(kPackName, "t7")).filename().string();
    // The kill's file, well filled: the zip writer's temporary while the pack is
    // written, the part file once it is written.
    auto left = Listing(folder);
    ASSERT_EQ(left.size(), kUsersFiles.size() + 2);  // the uploads folder and the kill's
    const std::string full =
        step == Step::kWritingPack ? part + std::string(util::kAtomicTempMark) : part;
    auto it = left.lower_bound(full);
    ASSERT_NE(it, left.end());
    EXPECT_TRUE(it->first.starts_with(full)) << it->first;
    EXPECT_GT(it->second, kBigFile / 2);

    Start(root.path());
    std::vector<std::string> now;
    for (const auto& [name, size] : Listing(folder)) now.push_back(name);
    std::vector<std::string> kept = kUsersFiles;
    kept.push_back("import");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(now, kept);
    EXPECT_TRUE(fs::exists(folder / "import/up.thpack"));
  }
}

TEST(TransferLeftovers, AnImportKilledWhileUnpackingOrBeforeItEndedFreesItsNameAtTheNextStart) {
  for (Step step : {Step::kUnpacking, Step::kImportListed}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir root;
    ASSERT_TRUE(app::InitAt(root.path().string()).ok());
    testing::WritePack(root / "in.thpack", {{.name = "instance/world/a.dat", .content = Big()},
                                            {.name = "instance/world/b.dat", .content = "b"}});
    root.Write("servers/mine/notes.txt", "the user's own folder");
    KillAt(root.path(), step);
    ASSERT_TRUE(fs::exists(ImportFolder(root.path()) / "world/a.dat"));

    auto m = Start(root.path());
    EXPECT_FALSE(fs::exists(ImportFolder(root.path())));
    EXPECT_FALSE(m->Get("alpha").ok());
    inst::CreateReq req{.Name = "alpha", .Core = "paper", .MC = "1.20.1", .EULA = true};
    auto dir = m->ReserveCreate(req);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(fs::path(*dir).filename(), "alpha");
    m->ReleaseCreate(req.Name, *dir);
    EXPECT_TRUE(fs::exists(root / "servers/mine/notes.txt"));
    // Nothing of the import is left to sweep.
    EXPECT_EQ(Listing(root / "cache/transfer").size(), 0u);
  }
}

// What a start removes of the records of imports: a folder still marked, or empty; never
// a folder that has files and no mark (an import that ended, or the user's folder).
TEST(TransferLeftovers, OnlyMarkedOrEmptyFoldersOfImportsGo) {
  TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  const std::string marked = (root / "servers/a").string();
  const std::string empty = (root / "elsewhere/b").string();
  const std::string ended = (root / "servers/c").string();
  for (const auto& dir : {marked, empty, ended}) ASSERT_TRUE(makeImportFolder(dir).ok());
  root.Write("servers/a/world/level.dat", "x");
  fs::remove_all(empty);
  fs::create_directories(empty);  // a kill between making the folder and marking it
  root.Write("servers/c/world/level.dat", "x");
  importFolderEnded(ended);
  ASSERT_TRUE(makeImportFolder(ended).ok());  // its record again, then the mark taken away
  fs::remove(fs::path(ended) / ".tarnhold-importing");

  EXPECT_GT(sweepTransferLeftovers(), 0);
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(root / "servers/c/world/level.dat"));
  EXPECT_EQ(Listing(root / "cache/transfer").size(), 0u);
  // An import that ended leaves no record and no mark.
  ASSERT_TRUE(makeImportFolder(marked).ok());
  importFolderEnded(marked);
  EXPECT_EQ(Listing(marked).size(), 0u);
  EXPECT_EQ(Listing(root / "cache/transfer").size(), 0u);
}

TEST(TransferLeftovers, ExportPartNames) {
  for (std::string_view name :
       {"alpha-交接包-20250307-210500.thpack-t7.part",
        "server-交接包-20250307-210500.thpack-t12.part",
        "alpha-交接包-20250307-210500.thpack-t7.part.tmp-0123456789abcdef"}) {
    EXPECT_TRUE(isExportPartName(name)) << name;
  }
  for (std::string_view name :
       {"alpha.thpack", "a.part", ".thpack-t7.part", "a.thpack-7.part", "a.thpack-t.part",
        "a.thpack-t7.partial", "a.zip-t7.part", "a.thpack-t7.part.tmp-xyz", "a.thpack-t7x.part"}) {
    EXPECT_FALSE(isExportPartName(name)) << name;
  }
}

}  // namespace
}  // namespace th::transfer
