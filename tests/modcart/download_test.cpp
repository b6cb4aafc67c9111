/*
 * Tests downloading a planned file into a mods folder and taking stock of a folder's jars, against
 * a fake graph that also serves a CDN. Download must refuse a bad name, SHA-1 or URL before any
 * request. It must keep any file already at the target name and enforce the hash and the size
 * limits, leaving no partial file behind. ScanLocal must list jars, hash them, read their mod ids
 * and ask Modrinth about all hashes in a single request, reusing hashes while a file's size and
 * time are unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dl/fetch.h"
#include "modcart/cart_fixture.h"
#include "modcart/modcart.h"
#include "modinfo/jar_writer.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace th::modcart {
namespace {

namespace fs = std::filesystem;
using testing::FakeGraph;
using testing::GVersion;
using testing::writeMod;

// A file that cannot be read reads as empty.
std::string readAll(const fs::path& p) { return util::ReadFile(p).value_or(""); }

// Passing an error code makes a missing folder list as empty instead of throwing. The names are
// sorted so they compare with fixed lists.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public testing::CartTest {
 protected:
  // Every test starts with project P1 and its version V1; `v1_` keeps the generated file name,
  // hash and size.
  DownloadTest() {
    graph_.AddProject("P1", "alpha", "Alpha");
    v1_ = graph_.AddVersion({.id = "V1", .project = "P1"});
  }

  // Uses the graph's CDN URL, so the file passes the URL check unless a test alters it.
  File fileOfV(const GVersion& v) const {
    return File{.ProjectID = v.project,
                .VersionID = v.id,
                .FileName = v.fileName,
                .URL = graph_.fileURL(v),
                .SHA1 = v.sha1,
                .Size = v.size};
  }

  GVersion v1_;
};

// The first call downloads and reports `existed` false. The second finds the name taken and
// reports `existed` true without fetching again, so the CDN is hit once.
TEST_F(DownloadTest, PlacesTheFileWithItsShaAndAnswersAlreadyThereNextTime) {
  auto got = svc_->Download({}, mods_.string(), nullptr, fileOfV(v1_));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, (mods_ / v1_.fileName).string());
  EXPECT_FALSE(got->existed);
  EXPECT_EQ(util::HashHex(util::Digest::kSHA1, readAll(got->path)), v1_.sha1);
  EXPECT_EQ(namesIn(mods_), std::vector<std::string>{v1_.fileName});

  auto again = svc_->Download({}, mods_.string(), nullptr, fileOfV(v1_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(graph_.http.Count("GET", "/cdn/V1/" + v1_.fileName), 1u);
}

// The name alone decides: a file already there is kept unchanged, even with other content, and no
// request is made.
TEST_F(DownloadTest, AnExistingNameIsKeptEvenWithOtherContent) {
  fs::create_directories(mods_);
  ASSERT_TRUE(util::WriteFile(mods_ / v1_.fileName, "mine"));
  auto got = svc_->Download({}, mods_.string(), nullptr, fileOfV(v1_));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->existed);
  EXPECT_EQ(readAll(mods_ / v1_.fileName), "mine");
  EXPECT_EQ(graph_.http.Count("", ""), 0u);
}

TEST_F(DownloadTest, AFileThatAppearsDuringTheDownloadStays) {
  const fs::path target = mods_ / v1_.fileName;
  // Progress callback that creates the target file at its first call, while the download is still
  // in progress.
  auto racer = [&](int64_t, int64_t) {
    if (!fs::exists(target)) {
      ASSERT_TRUE(util::WriteFile(target, "the user's own"));
    }
  };
  // The download still succeeds, reports the file as existing, keeps the other content, and leaves
  // no second file behind.
  auto got = svc_->Download({}, mods_.string(), racer, fileOfV(v1_));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->existed);
  EXPECT_EQ(readAll(target), "the user's own");
  EXPECT_EQ(namesIn(mods_), std::vector<std::string>{v1_.fileName});
}

TEST_F(DownloadTest, RefusesBadNamesShasAndUrlsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string fileName;
    std::string sha1;
    std::string url;
    std::string want;
  };
  // Each case spoils one field of an otherwise valid file.
  const std::string good = v1_.fileName, sha = v1_.sha1, url = graph_.fileURL(v1_);
  // A short SHA-1 has 39 characters. "localhost" reaches the very same server but is still
  // refused, because the host name differs from the CDN's.
  const std::vector<Case> cases = {
      {"slash", "a/b.jar", sha, url, R"(Modrinth 给的文件名不对："a/b.jar")"},
      {"dot", ".hidden.jar", sha, url, R"(Modrinth 给的文件名不对：".hidden.jar")"},
      {"zip", "pack.zip", sha, url, R"(Modrinth 给的文件名不对："pack.zip")"},
      {"device", "CON.jar", sha, url, R"(Modrinth 给的文件名不对："CON.jar")"},
      {"quote", "a\"\n.jar", sha, url, R"(Modrinth 给的文件名不对："a\"\n.jar")"},
      {"empty", "", sha, url, R"(Modrinth 给的文件名不对："")"},
      {"no sha", good, "", url, "Modrinth 没给 " + good + " 的 SHA-1，不下载"},
      {"short sha", good, sha.substr(1), url, "Modrinth 没给 " + good + " 的 SHA-1，不下载"},
      {"other host", good, sha, "https://evil.example/a.jar",
       "Modrinth 给的 " + good + " 的下载地址不对"},
      {"localhost name", good, sha,
       "http://localhost:" + std::to_string(graph_.http.port()) + "/cdn/V1/" + good,
       "Modrinth 给的 " + good + " 的下载地址不对"},
      {"not a url", good, sha, "::", "Modrinth 给的 " + good + " 的下载地址不对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = fileOfV(v1_);
    f.FileName = c.fileName;
    f.SHA1 = c.sha1;
    f.URL = c.url;
    auto got = svc_->Download({}, mods_.string(), nullptr, f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), 502);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // No case sends a request or even creates the mods folder.
  EXPECT_EQ(graph_.http.Count("", ""), 0u);
  EXPECT_FALSE(fs::exists(mods_));
}

TEST_F(DownloadTest, TheCdnSchemeMustMatchAndItsPortIsFree) {
  // The CDN named without a port still admits its host on any port.
  auto anyPort = open("http://127.0.0.1");
  auto got = anyPort->Download({}, mods_.string(), nullptr, fileOfV(v1_));
  ASSERT_TRUE(got) << got.error().message();
  // An http URL when the CDN is https is refused.
  auto https = open("https://127.0.0.1");
  File other = fileOfV(v1_);
  // A fresh name keeps the V1 file placed above from answering "already there" before the scheme
  // check is reached.
  other.FileName = "other.jar";
  auto refused = https->Download({}, mods_.string(), nullptr, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Modrinth 给的 other.jar 的下载地址不对");
}

// The graph announces 40 'a's while serving other bytes, so the hash check fails. The folder is
// left empty.
TEST_F(DownloadTest, AShaMismatchLeavesNothingBehind) {
  graph_.AddProject("P2", "liar", "Liar");
  GVersion bad = graph_.AddVersion({.id = "V2", .project = "P2", .sha1 = std::string(40, 'a')});
  auto got = svc_->Download({}, mods_.string(), nullptr, fileOfV(bad));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), 502);
  EXPECT_TRUE(got.error().message().starts_with("下载 " + bad.fileName + " 失败："))
      << got.error().message();
  EXPECT_TRUE(namesIn(mods_).empty());
}

TEST_F(DownloadTest, TheSmallestSizeIsClampedTo1024) {
  // Modrinth announces 5000 bytes; a 1000-byte answer is too small whatever its hash.
  graph_.AddProject("P3", "small", "Small");
  // The version serves 1000 bytes while the File claims 5000; the error reports the real 1000
  // bytes as too small.
  GVersion v = graph_.AddVersion({.id = "V3", .project = "P3", .content = std::string(1000, 'z')});
  File f = fileOfV(v);
  f.Size = 5000;
  auto got = svc_->Download({}, mods_.string(), nullptr, f);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("文件过小 (1000 字节)"), std::string::npos)
      << got.error().message();
  // A size of 0 still asks for at least one byte, which a real file has.
  f.Size = 0;
  f.SHA1 = v.sha1;
  EXPECT_TRUE(svc_->Download({}, mods_.string(), nullptr, f));
}

// Every case fails, because the announced 9 GiB exceeds whatever ceiling applies. A declared size
// at or above the cap, or 0, leaves the cap at kMaxDownload, while 5000 lowers it to 5000. The
// SHA-1 is never reached.
TEST_F(DownloadTest, ADeclaredSizeLowersTheCeilingButNeverRaisesIt) {
  // The CDN announces 9 GiB and sends a little: the length alone decides the answer.
  const int64_t announced = int64_t{9} << 30;
  graph_.http.ShortBody("/cdn/huge/huge.jar", std::string(2000, 'h'), announced);
  struct Case {
    int64_t declared;
    int64_t cap;  // the ceiling the download is refused by
  } cases[] = {
      {int64_t{9'000'000'000'000'000'000}, dl::kMaxDownload},
      {announced + 1, dl::kMaxDownload},
      {0, dl::kMaxDownload},
      {5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    File f{.ProjectID = "P9",
           .VersionID = "V9",
           .FileName = "huge.jar",
           .URL = graph_.cdn() + "/cdn/huge/huge.jar",
           .SHA1 = std::string(40, 'b'),
           .Size = c.declared};
    auto got = svc_->Download({}, mods_.string(), nullptr, f);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(fmt::format("文件过大（超过 {} 字节上限）", c.cap)),
              std::string::npos)
        << got.error().message();
    EXPECT_TRUE(namesIn(mods_).empty());
  }
}

TEST_F(DownloadTest, ScanLocalOfAMissingFolderIsEmpty) {
  // A missing folder gives empty stock and makes no lookup.
  Local l = svc_->ScanLocal({}, (tmp_.path() / "nowhere").string());
  EXPECT_TRUE(l.Files.empty() && l.IDs.empty() && l.ByID.empty() && l.BySHA1.empty() &&
              l.ByProject.empty());
  EXPECT_EQ(graph_.http.Count("", ""), 0u);
}

TEST_F(DownloadTest, ScanLocalTakesStockInOneLookup) {
  // A folder named like a jar is skipped. The uppercase ".JAR" copy counts; ".disabled" and ".txt"
  // files do not.
  fs::create_directories(mods_ / "sub.jar");  // a folder is no jar
  writeMod(mods_ / "a.jar", {{"schemaVersion", 1},
                             {"id", "Alpha"},
                             {"version", "1"},
                             {"provides", {"alpha-api", "alpha_core"}}});
  fs::copy_file(mods_ / "a.jar", mods_ / "b-copy.JAR");
  writeMod(mods_ / "c.jar.disabled", {{"schemaVersion", 1}, {"id", "gamma"}});
  writeMod(mods_ / "d.jar", {{"schemaVersion", 1}, {"id", "delta"}}, "d");
  ASSERT_TRUE(util::WriteFile(mods_ / "notes.txt", "x"));
  // Modrinth knows d.jar as a file of project P1.
  graph_.Recognize(util::HashHex(util::Digest::kSHA1, readAll(mods_ / "d.jar")), "V1");

  Local l = svc_->ScanLocal({}, mods_.string());
  // a.jar and b-copy.JAR share one hash, so BySHA1 has 2 entries and the shared one maps to a.jar.
  // IDs keep every file's ids and provides, duplicates included. ByID is keyed in lower case, and
  // gamma, which is disabled, is absent.
  EXPECT_EQ(l.Files, (std::vector<std::string>{"a.jar", "b-copy.JAR", "d.jar"}));
  EXPECT_EQ(l.BySHA1.size(), 2u);
  EXPECT_EQ(l.BySHA1.at(util::HashHex(util::Digest::kSHA1, readAll(mods_ / "a.jar"))), "a.jar");
  EXPECT_EQ(l.IDs, (std::vector<std::string>{"Alpha", "alpha-api", "alpha_core", "Alpha",
                                             "alpha-api", "alpha_core", "delta"}));
  EXPECT_EQ(l.ByID.at("alpha"), "a.jar");
  EXPECT_EQ(l.ByID.count("gamma"), 0u);
  EXPECT_EQ(l.ByProject, (std::map<std::string, std::string>{{"P1", "d.jar"}}));
  EXPECT_EQ(graph_.http.Count("POST", "/v2/version_files"), 1u);

  // The same again (hashes kept by size and time) gives the same stock.
  Local again = svc_->ScanLocal({}, mods_.string());
  EXPECT_EQ(again.Files, l.Files);
  EXPECT_EQ(again.BySHA1, l.BySHA1);
  EXPECT_EQ(again.ByProject, l.ByProject);
}

// With the lookup failing, ScanLocal still lists files and mod ids and simply knows no projects.
TEST_F(DownloadTest, ScanLocalWithoutModrinthKnowsNoProjects) {
  writeMod(mods_ / "d.jar", {{"schemaVersion", 1}, {"id", "delta"}});
  graph_.FailLookups(500);
  Local l = svc_->ScanLocal({}, mods_.string());
  EXPECT_EQ(l.Files, std::vector<std::string>{"d.jar"});
  EXPECT_TRUE(l.ByProject.empty());
  EXPECT_EQ(l.IDs, std::vector<std::string>{"delta"});
}

TEST_F(DownloadTest, AChangedJarIsHashedAgain) {
  writeMod(mods_ / "a.jar", {{"schemaVersion", 1}, {"id", "a"}}, "one");
  Local before = svc_->ScanLocal({}, mods_.string());
  // The new content is longer, so the size changes and the kept hash is not reused; the map then
  // holds the new file's hash.
  writeMod(mods_ / "a.jar", {{"schemaVersion", 1}, {"id", "a"}}, "two, longer");
  Local after = svc_->ScanLocal({}, mods_.string());
  EXPECT_NE(before.BySHA1, after.BySHA1);
  EXPECT_EQ(after.BySHA1.begin()->first,
            util::HashHex(util::Digest::kSHA1, readAll(mods_ / "a.jar")));
}

}  // namespace
}  // namespace th::modcart
