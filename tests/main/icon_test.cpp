/*
 * Checks that AppIcon is an icon container of seven PNG images, one per size from 16 to 256, and
 * that IconFile writes it under TMPDIR as tarnhold-app.ico with mode 0644 on the first call and
 * only returns that path later.
 */
#include "main/icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::main {
namespace {

// Little-endian 16-bit field of the icon header.
int Field(std::string_view bytes, size_t at) {
  // Each byte is cast to unsigned char first so that values above 0x7f are not sign-extended;
  // bytes 0x10 0x01 give 0x0110, which is 272.
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

TEST(AppIcon, IsAnIconFileOfSevenPNGImages) {
  std::string_view ico = AppIcon();
  ASSERT_GT(ico.size(), 6u + 7 * 16);
  EXPECT_EQ(Field(ico, 0), 0);  // reserved
  EXPECT_EQ(Field(ico, 2), 1);  // icon
  ASSERT_EQ(Field(ico, 4), 7);
  std::vector<int> sizes;
  for (int i = 0; i < 7; ++i) {
    std::string_view entry = ico.substr(6 + 16 * i, 16);
    int side = static_cast<unsigned char>(entry[0]);
    // In the icon format a width byte of 0 means 256.
    sizes.push_back(side == 0 ? 256 : side);
    uint32_t offset =
        static_cast<uint32_t>(Field(entry, 12)) | static_cast<uint32_t>(Field(entry, 14)) << 16;
    ASSERT_LT(offset + 8, ico.size());
    EXPECT_EQ(ico.substr(offset, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(IconFile, WritesTheIconOnceIntoTheTemporaryFolder) {
  testsupport::ScopedTempDir dir;
  ::setenv("TMPDIR", dir.str().c_str(), 1);
  // TMPDIR is set only for this first call, so IconFile picks this test's folder.
  std::string path = IconFile();
  ::unsetenv("TMPDIR");
  ASSERT_EQ(path, (dir.path() / "tarnhold-app.ico").string());
  auto bytes = util::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, AppIcon());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Later calls answer the same path without writing again.
  std::filesystem::remove(path);
  // With the file removed and TMPDIR unset, getting the same path back and no new file shows that
  // the first call's path is kept.
  EXPECT_EQ(IconFile(), path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace th::main
