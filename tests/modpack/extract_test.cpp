/*
 * Exercises ExtractServer and ExtractOverrides on zip files written into a per-test temporary
 * folder. Each test points a Pack at an archive and passes a writer callback; Collect gathers each
 * handed-over path and its data into a vector of Written. The tests then check the order, the
 * relative paths and the content, or the exact refusal message. The limit tests use CraftZip to
 * declare entry counts and sizes without real data behind them. They also show that the checks run
 * before any entry reaches the writer.
 */
#include <gtest/gtest.h>

#include "modpack/archive.h"
#include "modpack/modpack_fixture.h"

namespace th::modpack {
namespace {

using namespace testing;

class ExtractTest : public ::testing::Test {
 protected:
  // Pre-increments n_ so the archives are named a1.zip, a2.zip and so on, and several archives in
  // one test never overwrite each other.
  std::string Zip(const std::vector<ZipItem>& items) {
    const fs::path p = dir_.path() / ("a" + std::to_string(++n_) + ".zip");
    testsupport::WriteZip(p, items);
    return p.string();
  }
  testsupport::ScopedTempDir dir_;
  int n_ = 0;
};

// Only entries under the root "Srv" are handed over, with the root prefix stripped. The directory
// entries, the symlink entry (mode 0120777 carries the symlink file type) and "Other/readme" are
// dropped. The backslash name arrives as "config/b.toml", which gives 3 files in archive order.
TEST_F(ExtractTest, ServerFolderIsHandedOverBelowItsRoot) {
  Pack pack{.Format = "server",
            .ZipPath = Zip({{"Srv/", ""},
                            {"Srv/server.properties", "motd=a"},
                            {"Srv/mods/a.jar", "jar"},
                            {"Srv/link", "/etc/passwd", 0120777},
                            {"Srv/config/", ""},
                            {"Other/readme", "x"},
                            {"Srv\\config\\b.toml", "b"}}),
            .Root = "Srv"};
  std::vector<Written> got;
  // Starts at -1 so the check below proves ExtractServer wrote the count.
  int64_t files = -1;
  Status s = ExtractServer(pack, Collect(&got), &files);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(files, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "server.properties");
  EXPECT_EQ(got[0].data, "motd=a");
  EXPECT_EQ(got[1].path, "mods/a.jar");
  EXPECT_EQ(got[2].path, "config/b.toml");
}

// A non-server format is refused before any archive is opened. A missing zip yields the open
// error, with the path after the prefix.
TEST_F(ExtractTest, ServerExtractionRefusals) {
  std::vector<Written> got;
  EXPECT_EQ(ExtractServer(Pack{.Format = "mrpack"}, Collect(&got)).error().message(),
            "这不是服务端压缩包");
  Status missing = ExtractServer(
      Pack{.Format = "server", .ZipPath = (dir_.path() / "none.zip").string()}, Collect(&got));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("无法打开整合包（需为 .mrpack 或 zip）: "));
  // The climbing entry comes after a valid "a.txt", yet got stays empty, so paths are checked for
  // the whole archive before anything is handed over.
  Status escape =
      ExtractServer(Pack{.Format = "server", .ZipPath = Zip({{"a.txt", "x"}, {"x/../../b", "y"}})},
                    Collect(&got));
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "整合包内含非法路径: x/../../b");
  EXPECT_TRUE(got.empty());
}

// The writer fails on its second call. Extraction stops, the writer's own error comes back
// unchanged, and files counts only the 1 entry written before it.
TEST_F(ExtractTest, WriterErrorStopsAndReportsTheCount) {
  Pack pack{.Format = "server", .ZipPath = Zip({{"a", "1"}, {"b", "2"}, {"c", "3"}})};
  int calls = 0;
  int64_t files = -1;
  Status s = ExtractServer(
      pack,
      [&](const std::string&, EntryReader&) -> Status {
        return ++calls == 2 ? Status(Error("磁盘满了")) : Ok();
      },
      &files);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "磁盘满了");
  EXPECT_EQ(files, 1);
}

TEST_F(ExtractTest, ServerLimitsFromTheDirectory) {
  std::vector<Written> got;
  // 200001 files.
  std::vector<Crafted> many;
  // One entry over the 200000 limit.
  for (int i = 0; i < 200001; ++i) many.push_back({.name = "f" + std::to_string(i)});
  const fs::path count_zip = dir_.path() / "count.zip";
  CraftZip(count_zip, many);
  Status s = ExtractServer(Pack{.Format = "server", .ZipPath = count_zip.string()}, Collect(&got));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "压缩包里有 200001 个文件，超过了一次能导入的上限（200000 个）");
  // 9 GiB declared over 9 MiB of data (deflate could hold it).
  const fs::path big_zip = dir_.path() / "big.zip";
  // Each deflate entry declares 4608 MiB uncompressed over 9 MiB compressed, so 2 × 4608 MiB =
  // 9216 MiB, reported as 9.0 GB against the 8 GB cap.
  CraftZip(big_zip,
           {{.name = "a", .size = 4608ULL << 20, .comp_size = 9 << 20, .method = 8},
            {.name = "b", .size = 4608ULL << 20, .comp_size = 9 << 20, .method = 8}},
           9 << 20);
  s = ExtractServer(Pack{.Format = "server", .ZipPath = big_zip.string()}, Collect(&got));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "压缩包解开后有 9.0 GB，超过了一次能导入的上限（8 GB）");
  // A stored entry claiming more than the archive holds.
  const fs::path lie_zip = dir_.path() / "lie.zip";
  // The entry with the method left default declares 1 MiB both packed and unpacked, more than the
  // archive holds, and is refused by name.
  CraftZip(lie_zip, {{.name = "ok"}, {.name = "liar", .size = 1 << 20, .comp_size = 1 << 20}});
  s = ExtractServer(Pack{.Format = "server", .ZipPath = lie_zip.string()}, Collect(&got));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "压缩包里的文件大小不对: liar");
  EXPECT_TRUE(got.empty()) << "nothing is handed over before the limits pass";
}

// Entries come folder by folder in OverrideDirs order: "overrides" first, then "server-overrides",
// although the zip lists the server file first. The symlink, the directory entry and the
// differently cased "Overrides/" are skipped. Both copies of config/a.txt are handed over.
TEST_F(ExtractTest, OverridesInFolderOrderWithLinksAndCaseSkipped) {
  Pack pack{.Format = "mrpack",
            .ZipPath = Zip({{"server-overrides/config/a.txt", "server"},
                            {"overrides/config/a.txt", "client"},
                            {"overrides/link", "x", 0120777},
                            {"Overrides/config/c.txt", "no"},
                            {"overrides/", ""},
                            {"overrides/mods/b.jar", "b"}}),
            .OverrideDirs = {"overrides", "server-overrides"}};
  std::vector<Written> got;
  Status s = ExtractOverrides(pack, Collect(&got));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "config/a.txt");
  EXPECT_EQ(got[0].data, "client");
  EXPECT_EQ(got[1].path, "mods/b.jar");
  EXPECT_EQ(got[2].path, "config/a.txt");
  EXPECT_EQ(got[2].data, "server");
}

// The escaping name is reported relative to its override folder ("../../x"), not as the full
// archive name. The size refusal uses its own overrides wording, and nothing reaches the writer.
TEST_F(ExtractTest, OverrideRefusals) {
  std::vector<Written> got;
  Status escape =
      ExtractOverrides(Pack{.ZipPath = Zip({{"overrides/ok", "1"}, {"overrides/../../x", "2"}}),
                            .OverrideDirs = {"overrides"}},
                       Collect(&got));
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "整合包内含非法路径: ../../x");
  const fs::path big_zip = dir_.path() / "big.zip";
  CraftZip(big_zip,
           {{.name = "overrides/a", .size = 4608ULL << 20, .comp_size = 9 << 20, .method = 8},
            {.name = "overrides/b", .size = 4608ULL << 20, .comp_size = 9 << 20, .method = 8}},
           9 << 20);
  Status big = ExtractOverrides(Pack{.ZipPath = big_zip.string(), .OverrideDirs = {"overrides"}},
                                Collect(&got));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "整合包的覆盖文件解开后有 9.0 GB，超过了一次能导入的上限（8 GB）");
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace th::modpack
