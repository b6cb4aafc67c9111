#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/crypto.h"

namespace th::util {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("th-files-" + RandomHex(6));
  fs::create_directories(dir);
  fs::path file = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(file, "new content", 0600).ok());
  EXPECT_EQ(*ReadFile(file), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
  auto s = WriteFileAtomic("/nonexistent-th-dir/x.json", "x");
  EXPECT_FALSE(s.ok());
}

TEST(Files, ReadMissingFileFails) { EXPECT_FALSE(ReadFile("/nonexistent-th-file").ok()); }

TEST(Files, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"../a/../..", "../.."},
      {"/../x", "/x"},
      {"./", "."},
      {"a/../../b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace th::util
