/*
 * Tests RuntimeFolder. It maps a major to a java-<major> folder under its root and to that
 * folder's bin/java, or bin/java.exe on the Windows platform. It also lists the runtimes that are
 * fully installed.
 */
#include "java/runtimes.h"

#include <gtest/gtest.h>

#include "java/fixture.h"
#include "support/scoped_temp_dir.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeFolder, NamesFoldersByMajor) {
  RuntimeFolder folder("/data/runtimes", LinuxX64());
  EXPECT_EQ(folder.Dir(21), "/data/runtimes/java-21");
  EXPECT_EQ(folder.Exe(8), "/data/runtimes/java-8/bin/java");
  EXPECT_EQ(RuntimeFolder("/d", WindowsX64()).Exe(17), "/d/java-17/bin/java.exe");
}

TEST(RuntimeFolder, InstalledListsCompleteRuntimesLowestFirst) {
  testsupport::ScopedTempDir tmp;
  RuntimeFolder folder(tmp.str(), LinuxX64());
  test::WriteFakeJava(tmp.path() / "java-21" / "bin" / "java", test::kBanner21);
  test::WriteFakeJava(tmp.path() / "java-8" / "bin" / "java", test::kBanner8);
  // java-17 lacks the program and java-11 has a folder in its place. java-x, java-21.unpack and
  // java--5 are named outside the java-<major> form. None of these five may be listed.
  fs::create_directories(tmp.path() / "java-17" / "bin");           // no program
  fs::create_directories(tmp.path() / "java-11" / "bin" / "java");  // a folder, not a program
  test::WriteFakeJava(tmp.path() / "java-x" / "bin" / "java", test::kBanner17);
  test::WriteFakeJava(tmp.path() / "java-21.unpack" / "bin" / "java", test::kBanner21);
  test::WriteFakeJava(tmp.path() / "java--5" / "bin" / "java", test::kBanner21);

  EXPECT_TRUE(folder.IsInstalled(8));
  EXPECT_FALSE(folder.IsInstalled(17));
  EXPECT_FALSE(folder.IsInstalled(11));
  std::vector<Info> want = {{.Major = 8, .Path = folder.Exe(8)},
                            {.Major = 21, .Path = folder.Exe(21)}};
  // Only java-8 and java-21 count, and they come lowest major first.
  EXPECT_EQ(folder.Installed(), want);
  // ToJson writes the keys in lower case, major before path.
  EXPECT_EQ(util::Dump(ToJson(want[0])), R"({"major":8,"path":")" + folder.Exe(8) + R"("})");
}

TEST(RuntimeFolder, InstalledIsEmptyWithoutTheFolder) {
  // A root that does not exist yields an empty list, not an error.
  EXPECT_TRUE(RuntimeFolder("/nonexistent/th-runtimes", LinuxX64()).Installed().empty());
}

}  // namespace
}  // namespace th::java
