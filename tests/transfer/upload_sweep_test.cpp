/*
 * Checks sweepUploads on the upload folder: it removes a pack past the age limit, and keeps a
 * fresher pack, a subfolder, and an old pack that an import still holds. That import's Java step
 * waits on a promise, so PackInUse stays true while the sweep runs. Releasing the promise lets the
 * import fail, and the pack goes with its task.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <future>

#include "transfer/export.h"
#include "transfer/import.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/transfer_fixture.h"
#include "util/files.h"

namespace th::transfer {
namespace {

using testing::TransferTest;
namespace fs = std::filesystem;

// Sets a file's modification time.
void Age(const fs::path& p, util::SysTime t) {
  // utimes takes access and modification times in seconds and microseconds, and both are set to
  // the same whole second here.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST_F(TransferTest, SweepLeavesFreshUploadsAndPacksBeingImported) {
  const fs::path up = UploadDir();
  fs::create_directories(up / "folder");
  const util::SysTime now = std::chrono::system_clock::now();
  const fs::path old_file = up / "1.thpack", fresh = up / "2.thpack", reading = up / "3.thpack";
  ASSERT_TRUE(util::WriteFile(old_file, "old").ok());
  ASSERT_TRUE(util::WriteFile(fresh, "fresh").ok());
  Manifest m = testing::GoodManifest();
  m.Core = {.Core = "vanilla", .MC = "1.20.4", .Kind = "game"};
  m.Full = true;
  testing::WritePack(reading, {{.name = "instance/eula.txt", .content = "eula=true"}}, m);
  // At 25 hours a pack is swept and at 23 hours it is kept, so the limit lies between them;
  // reading is 48 hours old but in use.
  Age(old_file, now - std::chrono::hours(25));
  Age(fresh, now - std::chrono::hours(23));
  Age(reading, now - std::chrono::hours(48));

  // An import that waits in its Java step while the sweep runs.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  inst::ManagerOptions o{.opener = "true", .bus = &bus_};
  o.create = inst::testing::FakeCreateOptions(sources_.get());
  // The resolver blocks until the promise is set, which keeps the import task running with the
  // pack open.
  o.create.resolve_java = [gate](
                              std::stop_token, int, const std::function<void(std::string_view)>&,
                              const std::function<void(int64_t, int64_t)>&) -> Result<std::string> {
    gate.wait();
    return th::testing::FakeServerJava();
  };
  auto held = std::make_unique<inst::Manager>(std::move(o));
  auto id = ImportAsync(*held, reading.string(), {.Name = "held"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(PackInUse(reading.string()));

  // The count of removed files is 1: only old_file.
  EXPECT_EQ(sweepUploads(up.string(), now), 1);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(reading));
  EXPECT_TRUE(fs::exists(up / "folder"));

  go.set_value();
  auto snap = Wait(*held, *id);
  // The pack held no server.jar: the import fails, and the pack is gone with its task.
  EXPECT_NE(snap.error, "");
  EXPECT_FALSE(PackInUse(reading.string()));
  EXPECT_FALSE(fs::exists(reading));
  // A folder that does not exist sweeps nothing and returns 0.
  EXPECT_EQ(sweepUploads((root_ / "no-such-folder").string(), now), 0);
}

}  // namespace
}  // namespace th::transfer
