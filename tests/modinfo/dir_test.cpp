/*
 * Tests how a folder of mod jars is read: IsJar's name filter and ReadDir's listing, sorting and
 * errors. It also covers ReadDir's cache keyed on size and modification time, concurrent calls,
 * and FindClass's search for the jar that holds a class. Every jar is built at test time inside a
 * TempDir, and files are rewritten or retimed to probe when a cached reading is reused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "modinfo/jar_writer.h"
#include "modinfo/modinfo.h"

namespace th::modinfo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteJar;

// Minimal fabric descriptor holding only an id.
std::string FabricJson(const std::string& id) { return "{\"id\": \"" + id + "\"}"; }

std::vector<std::string> Files(const std::vector<Mod>& mods) {
  std::vector<std::string> out;
  for (const Mod& m : mods) out.push_back(m.File);
  return out;
}

TEST(IsJar, AcceptsJarAndDisabledJarNamesInAnyCase) {
  struct Case {
    const char* name;
    bool want;
  };
  // Only names ending in .jar or .jar.disabled match, in any case; even a bare ".jar" counts.
  const std::vector<Case> cases = {
      {"mod.jar", true},          {"MOD.JAR", true},  {"mod.jar.disabled", true},
      {"Mod.Jar.DISABLED", true}, {"mod.zip", false}, {"mod.jar.bak", false},
      {"mod.disabled", false},    {"jar", false},     {".jar", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsJar(c.name), c.want);
  }
}

TEST(ReadDir, MissingFolderGivesEmptyListWithoutError) {
  TempDir dir;
  // A missing folder is not an error: it gives an empty list.
  Result<std::vector<Mod>> mods = ReadDir(dir / "no-such-folder");
  ASSERT_TRUE(mods.ok()) << mods.error().message();
  EXPECT_TRUE(mods->empty());
}

TEST(ReadDir, PathThatIsAFileIsAnError) {
  TempDir dir;
  testing::WriteText(dir / "file.txt", "x");
  Result<std::vector<Mod>> mods = ReadDir(dir / "file.txt");
  ASSERT_FALSE(mods.ok());
  // The error message names the offending path.
  EXPECT_NE(mods.error().message().find("file.txt"), std::string::npos);
}

TEST(ReadDir, ListsJarsSortedByLowerCasedNameAndSkipsTheRest) {
  TempDir dir;
  WriteJar(dir / "b-mod.jar", {{"fabric.mod.json", FabricJson("b")}});
  WriteJar(dir / "A-mod.JAR", {{"fabric.mod.json", FabricJson("a")}});
  WriteJar(dir / "c-mod.jar.disabled", {{"plugin.yml", "name: C\n"}});
  testing::WriteText(dir / "notes.txt", "not a jar");
  testing::WriteText(dir / "broken.jar", "not a zip");
  fs::create_directory(dir.path() / "folder.jar");
  WriteJar(dir.path() / "folder.jar" / "inner.jar", {{"plugin.yml", "name: Inner\n"}});

  // Non-jar files and the folder named folder.jar are skipped, so the inner jar is never reached.
  // A broken jar still appears, with loader "unknown" and an error. Order follows lower-cased
  // names, so A-mod.JAR comes first.
  Result<std::vector<Mod>> mods = ReadDir(dir.path().string());
  ASSERT_TRUE(mods.ok()) << mods.error().message();
  ASSERT_EQ(Files(*mods), (std::vector<std::string>{"A-mod.JAR", "b-mod.jar", "broken.jar",
                                                    "c-mod.jar.disabled"}));
  const std::vector<Mod>& m = *mods;
  EXPECT_EQ(m[0].ID, "a");
  EXPECT_FALSE(m[0].Disabled);
  EXPECT_EQ(m[1].ID, "b");
  EXPECT_EQ(m[2].Loader, "unknown");
  EXPECT_TRUE(m[2].Err.starts_with("不是有效的 jar（zip）文件："));
  EXPECT_EQ(m[3].ID, "C");
  EXPECT_TRUE(m[3].Disabled);
  // A disabled jar is read exactly as Read reads it directly.
  EXPECT_EQ(m[3], Read(dir / "c-mod.jar.disabled"));
}

// Two stored jars whose descriptors have the same length have the same size, so only the
// modification time tells them apart.
TEST(ReadDir, CacheIsKeyedBySizeAndModificationTime) {
  TempDir dir;
  const std::string jar = dir / "cached.jar";
  // Stored data and ids of equal length ("alpha", "bravo") make the rewritten jar the same size.
  WriteJar(jar, {{"fabric.mod.json", FabricJson("alpha")}}, /*store=*/true);
  const auto first_time = fs::last_write_time(jar);
  const auto first_size = fs::file_size(jar);
  ASSERT_EQ(ReadDir(dir.path().string())->at(0).ID, "alpha");

  // Same size, same time: the cached reading is used, the new content is not seen.
  WriteJar(jar, {{"fabric.mod.json", FabricJson("bravo")}}, /*store=*/true);
  ASSERT_EQ(fs::file_size(jar), first_size);
  // Restoring the old time leaves size and time unchanged, so the cache must answer.
  fs::last_write_time(jar, first_time);
  EXPECT_EQ(ReadDir(dir.path().string())->at(0).ID, "alpha");

  // Another time: read again.
  fs::last_write_time(jar, first_time + std::chrono::seconds(5));
  EXPECT_EQ(ReadDir(dir.path().string())->at(0).ID, "bravo");

  // Another size with the original time: read again.
  WriteJar(jar, {{"fabric.mod.json", FabricJson("charlie-longer")}}, /*store=*/true);
  ASSERT_NE(fs::file_size(jar), first_size);
  fs::last_write_time(jar, first_time);
  EXPECT_EQ(ReadDir(dir.path().string())->at(0).ID, "charlie-longer");

  // Read itself never uses the cache.
  const auto cached_size = fs::file_size(jar);
  WriteJar(jar, {{"fabric.mod.json", FabricJson("delta-the-news")}}, /*store=*/true);
  ASSERT_EQ(fs::file_size(jar), cached_size);
  fs::last_write_time(jar, first_time);
  EXPECT_EQ(ReadDir(dir.path().string())->at(0).ID, "charlie-longer");
  EXPECT_EQ(Read(jar).ID, "delta-the-news");
}

TEST(ReadDir, ManyThreadsAtOnceSeeTheSameList) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    WriteJar(dir / ("mod" + std::to_string(i) + ".jar"),
             {{"fabric.mod.json", FabricJson("m" + std::to_string(i))}});
  }
  Result<std::vector<Mod>> want = ReadDir(dir.path().string());
  ASSERT_TRUE(want.ok());
  // The late jar is added after the first listing; "zz" sorts it last, and every thread must see
  // it with the first 12 unchanged.
  WriteJar(dir / "zz-late.jar", {{"fabric.mod.json", FabricJson("late")}});

  std::vector<std::vector<Mod>> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // A failed call yields an empty list, which then fails the size check.
      threads.emplace_back([&, t] { got[t] = ReadDir(dir.path().string()).value_or({}); });
    }
  }
  for (const auto& mods : got) {
    ASSERT_EQ(mods.size(), 13u);
    EXPECT_EQ(mods[12].ID, "late");
    EXPECT_EQ(std::vector<Mod>(mods.begin(), mods.begin() + 12), *want);
  }
}

class FindClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The disabled jar, the broken jar and the folder named 0-folder.jar all sort before
    // d-target.jar. Both d-target.jar and e-also.jar hold Target, so the first enabled jar in name
    // order must win.
    WriteJar(dir_ / "a-disabled.jar.disabled", {{"com/example/Target.class", "\xCA\xFE"}});
    testing::WriteText(dir_ / "b-broken.jar", "not a zip");
    WriteJar(dir_ / "c-lib.jar", {{"com/example/Other.class", "\xCA\xFE"}});
    WriteJar(dir_ / "d-target.jar", {{"com/example/Target.class", "\xCA\xFE"},
                                     {"com/example/Inner$Deep.class", "\xCA\xFE"}});
    WriteJar(dir_ / "e-also.jar", {{"com/example/Target.class", "\xCA\xFE"}});
    fs::create_directory(dir_.path() / "0-folder.jar");
  }
  TempDir dir_;
};

TEST_F(FindClassTest, FindsTheFirstEnabledJarWhateverTheSpelling) {
  struct Case {
    const char* name;
    std::string want;
  };
  // Names are trimmed, dots and slashes are both accepted and .class is optional; lookup is
  // case-sensitive, and an empty name finds nothing.
  const std::vector<Case> cases = {
      {"com.example.Target", "d-target.jar"},
      {"com/example/Target", "d-target.jar"},
      {"  com.example.Target.class ", "d-target.jar"},
      {"com/example/Target.class", "d-target.jar"},
      {"com.example.Inner$Deep", "d-target.jar"},
      {"com.example.Other", "c-lib.jar"},
      {"com.example.Missing", ""},
      {"com.example.target", ""},
      {"", ""},
      {" .class ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindClass(dir_.path().string(), c.name), c.want);
  }
}

TEST_F(FindClassTest, NeverReturnsADisabledJarAndToleratesAMissingFolder) {
  fs::remove(dir_.path() / "d-target.jar");
  fs::remove(dir_.path() / "e-also.jar");
  // With only the disabled jar holding Target, nothing is found; a missing folder also gives an
  // empty result.
  EXPECT_EQ(FindClass(dir_.path().string(), "com.example.Target"), "");
  EXPECT_EQ(FindClass(dir_ / "missing", "com.example.Target"), "");
}

}  // namespace
}  // namespace th::modinfo
