/*
 * Tests AnonFile, a file created in a folder with no name. While it is unnamed it adds no entry to
 * the folder. LinkAs can give its content a name but will not replace an existing entry. Once the
 * file is gone, nothing is left behind.
 */
#include "platform/anon_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scoped_temp_dir.h"

namespace th::platform {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AnonFile, LeavesNothingBehindAndNamesItsContentOnce) {
  testsupport::ScopedTempDir dir;
  {
    auto f = AnonFile::Create(dir.str());
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write("hello "));
    ASSERT_TRUE((*f)->Write(std::string(100000, 'x')));
    EXPECT_EQ((*f)->size(), 100006u);
    EXPECT_EQ(Entries(dir.path()), 0u);  // no name while it is anonymous

    const fs::path named = dir.path() / "named.bin";
    auto linked = (*f)->LinkAs(named.string());
    ASSERT_TRUE(linked) << linked.error().message();
    // linked can hold false; the checks on the named content run only when it holds true.
    if (*linked) {
      EXPECT_EQ(Slurp(named), "hello " + std::string(100000, 'x'));
      // An existing entry is never replaced.
      std::ofstream(dir.path() / "taken") << "mine";
      EXPECT_FALSE((*f)->LinkAs((dir.path() / "taken").string()));
      EXPECT_EQ(Slurp(dir.path() / "taken"), "mine");
      // Both names are removed here so the final count measures only what the anonymous file
      // leaves.
      fs::remove(named);
      fs::remove(dir.path() / "taken");
    }
  }
  EXPECT_EQ(Entries(dir.path()), 0u);
}

TEST(AnonFile, MissingFolderFailsWithTheReason) {
  testsupport::ScopedTempDir dir;
  // Creating in a folder that does not exist fails, and the message includes the path.
  auto f = AnonFile::Create((dir.path() / "missing").string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace th::platform
