/*
 * Drives extractPrefix through the Extract fixture against packs built by WritePack or crafted as
 * zips, and checks both what lands under dest and what the returned Extracted reports. Every test
 * writes its pack to the fixture's p.thpack and unpacks into dest, so a test that unpacks twice
 * clears dest between runs. The cases cover how payload, control and core files are split, and
 * that bad or tampered entries are refused before any write. They also check the manifest tamper
 * limits and the free-space check at their exact boundaries, the CRC and local-name checks, and
 * how runs of zeros lie on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/crafted_zip.h"
#include "support/file_extents.h"
#include "support/scoped_temp_dir.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/pack_zip.h"
#include "util/files.h"

namespace th::transfer {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::WritePack;

// A zip whose central directory lists `names` (all empty stored files) sharing one
// local header: the shape of a pack with very many files at little cost. `claim`
// replaces the entry count of the end records when given.
void CraftZip(const fs::path& path, const std::vector<std::string>& names,
              std::optional<uint64_t> claim = std::nullopt) {
  std::vector<testsupport::CraftedEntry> entries;
  for (const std::string& n : names) entries.push_back({.name = n});
  testsupport::CraftZip(path, entries, 0, claim);
}

// Fixture giving each test a fresh temporary folder; pack_ and dest_ must be declared after dir_
// because members are initialised in declaration order and both are built from its path.
class Extract : public ::testing::Test {
 protected:
  testsupport::ScopedTempDir dir_;
  std::string pack_ = (dir_.path() / "p.thpack").string();
  std::string dest_ = (dir_.path() / "dest").string();

  // Unpacks pack_ into dest_ with the given skip_core flag, manifest byte and file counts and
  // free-space query; with counts of 0 the unpack succeeds whatever it writes, as the first test
  // and SpaceAndBrokenData rely on.
  Result<Extracted> Run(bool skip_core = false, int64_t bytes = 0, int64_t files = 0,
                        FreeSpaceFn free = nullptr) {
    return extractPrefix({}, pack_, dest_, nullptr, nullptr, skip_core, bytes, files, free);
  }
  // Returns "(missing)" for an absent file, so a failed EXPECT_EQ shows the absence instead of
  // stopping the test.
  std::string Read(const std::string& rel) {
    auto r = util::ReadFile(fs::path(dest_) / rel);
    return r ? *r : "(missing)";
  }
};

TEST_F(Extract, WritesPayloadAndListsWhatItLeaves) {
  WritePack(pack_, {
                       {.name = "instance/world/level.dat", .content = "LEVEL", .deflate = true},
                       {.name = "instance/server.jar", .content = "JAR"},
                       {.name = "instance/libraries/a/b.jar", .content = "LIB"},
                       {.name = "instance/LIBRAR~1/x.jar", .content = "LIB"},
                       {.name = "instance/logs/latest.log", .content = "log"},
                       {.name = "instance/instance.json", .content = "{}"},
                       {.name = "other.txt", .content = "ignored"},
                       {.name = "instance/config/", .content = "", .mode = 040755},
                   });
  auto full = Run();
  ASSERT_TRUE(full.ok()) << full.error().message();
  // written counts payload bytes: LEVEL is 5, JAR is 3 and the two LIB files are 3 each; the log
  // and instance.json go to control, other.txt lies outside instance/, and the folder entry adds
  // nothing.
  EXPECT_EQ(full->written, 5 + 3 + 3 + 3);
  // Control entries are named by their path under instance/, in pack order, and are not written,
  // as the missing logs folder shows.
  EXPECT_EQ(full->control, (std::vector<std::string>{"logs/latest.log", "instance.json"}));
  EXPECT_TRUE(full->core.empty());
  EXPECT_EQ(Read("world/level.dat"), "LEVEL");
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "other.txt"));
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "logs"));

  // The second run starts from an empty dest, so a missing server.jar proves it was skipped rather
  // than never written.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto plain = Run(true);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // With skip_core, the core list takes server.jar, the libraries tree and its short form
  // LIBRAR~1, while ordinary payload such as level.dat is still written.
  EXPECT_EQ(plain->core,
            (std::vector<std::string>{"server.jar", "libraries/a/b.jar", "LIBRAR~1/x.jar"}));
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "server.jar"));
  EXPECT_EQ(Read("world/level.dat"), "LEVEL");
}

TEST_F(Extract, SkipCoreNeverReplacesAnInstalledFile) {
  WritePack(pack_, {{.name = "instance/config/forge.toml", .content = "PACK"},
                    {.name = "instance/config/new.toml", .content = "NEW"}});
  fs::create_directories(fs::path(dest_) / "config");
  ASSERT_TRUE(util::WriteFile(fs::path(dest_) / "config" / "forge.toml", "INSTALLED").ok());
  auto r = Run(true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The installed file is kept and reported in core, although config/ is not core turf in
  // CoreTurf's table; the new file beside it is written.
  EXPECT_EQ(Read("config/forge.toml"), "INSTALLED");
  EXPECT_EQ(Read("config/new.toml"), "NEW");
  EXPECT_EQ(r->core, (std::vector<std::string>{"config/forge.toml"}));
}

TEST_F(Extract, CaseDuplicates) {
  WritePack(pack_, {{.name = "instance/World/level.dat", .content = "same"},
                    {.name = "instance/world/level.dat", .content = "same"}});
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The two names differ only in case and hold the same bytes, so only one is written: 4 bytes,
  // under the first name, World.
  EXPECT_EQ(r->written, 4);
  EXPECT_EQ(Read("World/level.dat"), "same");
  EXPECT_FALSE(fs::exists(fs::path(dest_) / "world"));

  WritePack(pack_, {{.name = "instance/World/level.dat", .content = "same"},
                    {.name = "instance/world/level.dat", .content = "else"}});
  // The same pair with different contents is refused, and the message names both paths.
  r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "交接包里的 World/level.dat 和 world/level.dat 在 Windows 上是同一个文件，内容却不一样，"
      "这个包被改过或者坏了");
}

TEST_F(Extract, RefusesBadEntriesBeforeWritingAnything) {
  // Each bad entry follows a good first.txt, and first.txt never appears, so every entry is
  // checked before the first write; mode 0120777 carries the symbolic-link type bits.
  for (const Entry& bad : std::vector<Entry>{
           {.name = "instance/a:b", .content = "x"},
           {.name = "instance/../x", .content = "x"},
           {.name = "instance/link", .content = "/etc/passwd", .mode = 0120777},
           {.name = "instance/CON/data.txt", .content = "x"},
       }) {
    SCOPED_TRACE(bad.name);
    // Clearing dest each round makes the absence of first.txt this round's own result.
    fs::remove_all(dest_);
    WritePack(pack_, {{.name = "instance/first.txt", .content = "first"}, bad});
    auto r = Run();
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(fs::exists(fs::path(dest_) / "first.txt"));
  }
}

TEST_F(Extract, TamperLimitsAtTheBoundary) {
  // Bytes: 8 expected allow 8 + 8/8 + 64 MiB.
  const int64_t slack = 1 + (64ll << 20);
  // Reporting no free space makes every run that passes the tamper checks fail on the space check,
  // so the two messages tell the two sides of the boundary apart.
  auto no_space = []() -> Result<int64_t> { return int64_t{0}; };
  // slack is 1 + 67108864; with 8 expected bytes the allowance is 8 + 1 + 67108864 = 67108873, so
  // content of 8 + slack sits exactly on it and 8 + slack + 1 is one byte over.
  for (int64_t extra : {slack, slack + 1}) {
    SCOPED_TRACE(extra);
    // The payload is deflated zeros, which keeps the 64 MiB file small inside the pack.
    WritePack(pack_, {{.name = "instance/big.dat",
                       .content = std::string(static_cast<size_t>(8 + extra), '\0'),
                       .deflate = true}});
    auto r = Run(false, 8, 0, no_space);
    ASSERT_FALSE(r.ok());
    if (extra == slack) {
      EXPECT_TRUE(r.error().message().starts_with("磁盘空间不够")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(),
                "交接包解开后有 64.0 MB，清单里写的只有 8 B，这个包被改过或者坏了");
    }
  }
  // Files: 8 expected allow 8 + 1 + 1024.
  for (int n : {8 + 1 + 1024, 8 + 1 + 1024 + 1}) {
    SCOPED_TRACE(n);
    std::vector<Entry> entries;
    // Each entry is an empty file; 1033 files is the allowance for 8 expected, and 1034 is the
    // first count refused.
    for (int i = 0; i < n; ++i) entries.push_back({.name = "instance/f/" + std::to_string(i)});
    WritePack(pack_, entries);
    auto r = Run(false, 0, 8, no_space);
    ASSERT_FALSE(r.ok());
    if (n == 8 + 1 + 1024) {
      EXPECT_TRUE(r.error().message().starts_with("磁盘空间不够")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(),
                fmt::format("交接包里有 {} 个文件，清单里写的只有 8 个，这个包被改过或者坏了", n));
    }
  }
}

TEST_F(Extract, AMillionFilesPassOneMoreIsRefused) {
  auto no_space = []() -> Result<int64_t> { return int64_t{0}; };
  // kMaxPackFiles is the last count accepted; one more is refused with both the count and the cap
  // in the message.
  for (int64_t n : {kMaxPackFiles, kMaxPackFiles + 1}) {
    SCOPED_TRACE(n);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    // Seven-digit zero padding keeps every name distinct, and the crafted zip shares one local
    // header among them, so a million entries cost only their central records.
    for (int64_t i = 0; i < n; ++i) names.push_back(fmt::format("instance/{:07}", i));
    CraftZip(pack_, names);
    auto r = Run(false, 0, 0, no_space);
    ASSERT_FALSE(r.ok());
    if (n == kMaxPackFiles) {
      EXPECT_TRUE(r.error().message().starts_with("磁盘空间不够")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(),
                "交接包里有 1000001 个文件，超过了一次能导入的上限（1000000 个）");
    }
  }
  // Neither run creates dest: the space check and the count cap both stop before the first write.
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Extract, EndRecordsClaimingTooManyEntriesAreNotOpened) {
  // The end records claim one entry more than kMaxArchiveEntries, while the directory holds only
  // one.
  CraftZip(pack_, {"instance/a"}, kMaxArchiveEntries + 1);
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("打不开交接包（包里登记了")) << r.error().message();
  auto m = ReadManifest(pack_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().message().starts_with("打不开这个交接包（")) << m.error().message();
  // declaredEntries still reports the claimed count, while both the unpacker and the manifest
  // reader refuse to open the pack.
  auto declared = declaredEntries(pack_);
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(*declared, kMaxArchiveEntries + 1);
}

TEST_F(Extract, SpaceAndBrokenData) {
  WritePack(pack_, {{.name = "instance/a.dat", .content = std::string(1000, 'a')}});
  // The space needed is the 1000 payload bytes plus 4096 plus 256 MiB: 1000 + 4096 + 268435456 =
  // 268440552, so one byte less fails and the exact figure passes.
  auto r =
      Run(false, 0, 0, []() -> Result<int64_t> { return int64_t{1000 + 4096 + (256 << 20) - 1}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "磁盘空间不够：交接包解开要 1000 B，存放位置所在的盘只剩 256.0 MB");
  r = Run(false, 0, 0, []() -> Result<int64_t> { return int64_t{1000 + 4096 + (256 << 20)}; });
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A failing space query skips the test.
  fs::remove_all(dest_);
  r = Run(false, 0, 0, []() -> Result<int64_t> { return Error("no"); });
  ASSERT_TRUE(r.ok()) << r.error().message();

  // One stored byte changed: the CRC-32 check stops the entry.
  auto bytes = util::ReadFile(pack_);
  ASSERT_TRUE(bytes.ok());
  std::string data = *bytes;
  // a.dat is stored without deflate, so its 1000 'a' bytes appear as they are in the pack and one
  // of them can be changed in place.
  const size_t at = data.find(std::string(1000, 'a'));
  ASSERT_NE(at, std::string::npos);
  data[at + 500] = 'b';
  ASSERT_TRUE(util::WriteFile(pack_, data).ok());
  fs::remove_all(dest_);
  r = Run();
  ASSERT_FALSE(r.ok());
  // The failure names the entry by its path under instance/.
  EXPECT_TRUE(r.error().message().starts_with("解包 a.dat 失败: ")) << r.error().message();
}

// The unpacked files lie on disk as a world's do: zero pages among data are written, not
// cut into holes; a long run of zeros stays a hole; every file reads back whole.
TEST_F(Extract, OnlyLongRunsOfZerosBecomeHoles) {
  std::string pages;
  // Page p is zeros when p * 3 % 5 < 2, that is for p = 0, 2, 5, 7 and so on: two pages of every
  // five, 16 of the 40; every other page is filled with a single byte value.
  for (int p = 0; p < 40; ++p) {
    pages +=
        p * 3 % 5 < 2 ? std::string(4096, '\0') : std::string(4096, static_cast<char>('a' + p));
  }
  // 3 MiB of zeros between two short strings.
  const std::string sparse = "head" + std::string(3 << 20, '\0') + "tail";
  WritePack(pack_, {{.name = "instance/world/pages.dat", .content = pages},
                    {.name = "instance/world/packed.dat", .content = pages, .deflate = true},
                    {.name = "instance/world/sparse.dat", .content = sparse}});
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const char* rel : {"world/pages.dat", "world/packed.dat"}) {
    SCOPED_TRACE(rel);
    // EXPECT_TRUE keeps a failure from printing both 160 KiB strings.
    EXPECT_TRUE(Read(rel) == pages);
    // Holes finds no holes in either the stored or the deflated copy, so the zero pages among the
    // data were written out.
    EXPECT_TRUE(testsupport::Holes(fs::path(dest_) / rel).empty());
  }
  EXPECT_TRUE(Read("world/sparse.dat") == sparse);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dest_) / "world/sparse.dat").c_str(), &st), 0);
  // st_blocks counts 512-byte units, so less than 1 MiB allocated for a file of over 3 MiB means
  // most of the zero run is a hole.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

}  // namespace
}  // namespace th::transfer

namespace th::transfer {
namespace {

// A declared size that the stored data cannot hold is named with what the pack claims
// and what it holds.
TEST_F(Extract, ASizeThatCannotBeTrueIsNamed) {
  // The entry declares 1 << 40 unpacked bytes, which is 1099511627776, against only 10 compressed
  // bytes.
  testsupport::CraftZip(pack_, {{.name = "instance/big.dat", .size = 1ull << 40, .comp_size = 10}},
                        10);
  auto r = Run();
  ASSERT_FALSE(r.ok());
  // The message also gives the whole pack's size as formatted by fmtBytes, so the expected text is
  // built from the file on disk.
  const auto archive = static_cast<int64_t>(fs::file_size(pack_));
  EXPECT_EQ(r.error().message(),
            "交接包里的文件大小不对: instance/big.dat 登记解开后有 1024.0 GB（1099511627776 "
            "字节），可它在包里的数据只有 10 字节，整个交接包也只有 " +
                fmtBytes(archive) + "，不可能解出这么多");
  // The size check stops the unpack before dest is even created.
  EXPECT_FALSE(fs::exists(dest_));
}

// An entry whose local header names another path than its central record is refused
// before anything is written: the pack would carry one file under two names.
TEST_F(Extract, ALocalHeaderNamingAnotherPathIsRefused) {
  WritePack(pack_, {{.name = "instance/a.txt", .content = "A"},
                    {.name = "instance/b.txt", .content = "B", .deflate = true}});
  auto bytes = util::ReadFile(pack_);
  ASSERT_TRUE(bytes.ok());
  std::string data = *bytes;
  const size_t local = data.find("instance/a.txt");  // the local header comes first
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(data.find("instance/a.txt", local + 1), std::string::npos);  // the central record
  // 14 is the length of instance/a.txt, so the local header's name is overwritten in place at the
  // same length, while the central record keeps the old name.
  data.replace(local, 14, "instance/c.txt");
  ASSERT_TRUE(util::WriteFile(pack_, data).ok());
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "交接包里的 instance/a.txt 在文件数据前的记录里却叫 instance/c.txt，两处名字不一样，"
            "这个包被改过或者坏了");
  // Nothing is written, not even b.txt, whose entry is untouched.
  EXPECT_FALSE(fs::exists(dest_));
}

}  // namespace
}  // namespace th::transfer
