/*
 * Checks path resolution: realPath resolves the existing part of a path through symlinks and
 * appends the names that do not exist yet, RealPathStrict does the same but returns an error where
 * a link cannot be resolved, and longPath is tried on a deep path.
 */
#include "inst/paths.h"

#include <gtest/gtest.h>

#include "inst/temp_dir.h"
#include "platform/canonical_path.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(RealPath, JoinsTheCanonicalExistingPartWithTheMissingNames) {
  TempDir dir;
  fs::create_directories(dir / "real/servers");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::string base = *platform::CanonicalPath(dir.path().string());
  EXPECT_EQ(realPath((dir / "link/servers/new/world").string()), base + "/real/servers/new/world");
  // The doubled slash and the dot are dropped, and x/.. cancels out even though x does not exist,
  // which gives base/real/servers/y.
  EXPECT_EQ(realPath((dir / "real//servers/./x/../y").string()), base + "/real/servers/y");
  EXPECT_EQ(realPath((dir / "link").string()), base + "/real");
  EXPECT_EQ(realPath("/"), "/");
}

TEST(RealPathStrict, FailsOnADanglingLinkAndResolvesMissingTails) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  std::string base = *platform::CanonicalPath(dir.path().string());
  auto ok = RealPathStrict((dir / "real/a/b").string());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, base + "/real/a/b");
  // The link's target was never created, so the strict form cannot resolve what lies past it.
  auto bad = RealPathStrict((dir / "dangling/x").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "查不清这个路径实际指到哪里");
  // realPath never fails: the dangling link is kept as a name.
  EXPECT_EQ(realPath((dir / "dangling/x").string()), base + "/dangling/x");
}

TEST(RealPathStrict, ResolvesPathsLongerThan247Bytes) {
  TempDir dir;
  fs::path deep = dir.path();
  // Eight components of 40 letters each add at least 320 bytes to the temporary path, so the size
  // assertion below holds.
  for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);
  ASSERT_GT(deep.string().size(), 247u);
  auto got = RealPathStrict(deep.string());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *platform::CanonicalPath(deep.string()));
  EXPECT_EQ(longPath(deep.string()), deep.string());
}

}  // namespace
}  // namespace th::inst
