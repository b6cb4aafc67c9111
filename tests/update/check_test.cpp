/*
 * Tests Updater::Check and fetchChecksum against a fake server that publishes a GitHub-style
 * "latest release" JSON document. Check picks the Linux executable asset and a checksum asset. It
 * reads the digest for the executable's exact name from the checksum asset and reports whether the
 * tag is newer. Repository names are normalised or refused before any request. Failures come back
 * as error messages with fixed text.
 */
#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "update/update.h"
#include "util/json.h"

namespace th::update {
namespace {

using testsupport::FakeHttp;

constexpr char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class CheckTest : public ::testing::Test {
 protected:
  // Publishes a release with these assets ({name, path on the fake}).
  void Publish(const std::string& tag, std::vector<std::pair<std::string, std::string>> assets) {
    Json doc = {{"tag_name", tag}, {"body", "更新说明"}, {"draft", false}};
    doc["assets"] = Json::array();
    // Sizes count up in asset order, so the second asset gets 4200001. That lets a test tell which
    // asset was chosen.
    int64_t size = 4200000;
    for (auto& [name, path] : assets) {
      doc["assets"].push_back(
          {{"name", name}, {"browser_download_url", fake_.URL(path)}, {"size", size++}});
    }
    fake_.Serve("/repos/owner/name/releases/latest", doc.dump(), "application/json");
  }
  Result<CheckResult> Check(std::string_view repo = "owner/name") {
    // Only api_base is set, so every other option keeps its default.
    return Updater({.api_base = fake_.base()}).Check({}, repo);
  }

  FakeHttp fake_;
};

TEST_F(CheckTest, NewerReleaseWithExecutableAndChecksum) {
  Publish(
      "v3.1.2",
      {{"Tarnhold.exe", "/win.exe"}, {"Tarnhold-linux-x86_64", "/linux"}, {"SHA256SUMS", "/sums"}});
  // The Windows line comes first with a different digest. Only the line whose name is the Linux
  // executable's supplies the digest.
  fake_.Serve("/sums", std::string("0000  Tarnhold.exe\n") + kDigest + "  Tarnhold-linux-x86_64\n");
  auto got = Check();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->newer);
  EXPECT_EQ(got->release.Tag, "v3.1.2");
  EXPECT_EQ(got->release.Notes, "更新说明");
  EXPECT_EQ(got->release.AssetURL, fake_.URL("/linux"));
  EXPECT_EQ(got->release.Size, 4200001);
  EXPECT_EQ(got->release.SHA256, kDigest);
  EXPECT_EQ(got->release.checksumURL, fake_.URL("/sums"));
}

TEST_F(CheckTest, SameOrOlderReleaseIsNotNewer) {
  // With or without the "v" prefix, these tags, including a pre-release of 3.1.1, count as not
  // newer, while v3.1.2 counts as newer.
  for (const char* tag : {"3.1.1", "v3.1.0", "3.1.1-beta"}) {
    SCOPED_TRACE(tag);
    Publish(tag, {{"tarnhold-linux-x86_64", "/linux"}});
    auto got = Check();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->newer);
    EXPECT_EQ(got->release.Tag, tag);
  }
}

TEST_F(CheckTest, RepositoryIsTrimmedOrRefused) {
  Publish("v9.0.0", {});
  // Surrounding spaces and outer slashes are trimmed, leaving owner/name. A value with no owner
  // part, or with nothing left after trimming, gets the same refusal.
  auto got = Check(" /owner/name/ ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fake_.Count("GET", "/repos/owner/name/releases/latest"), 1u);
  for (const char* bad : {"name", "", "  / ", "//name//"}) {
    SCOPED_TRACE(bad);
    auto r = Check(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "未配置更新仓库（在全局设置填写，如 yourname/Tarnhold）");
  }
}

TEST_F(CheckTest, AssetsAndChecksumLinesFollowTheNamingRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> assets;
    std::string sums;
    std::string asset_path;  // "" = no executable
    std::string digest;      // "" = none
  };
  // The "*" before the name is sha256sum's binary-mode mark. The parser must skip it.
  const std::string line = std::string(kDigest) + " *Tarnhold-linux-x86_64\n";
  // These cases show that executable assets match whatever the letter case or version in their
  // name, and that the later match wins. A ".sha256" file also serves as the checksum asset. The
  // name on a checksum line, however, must match exactly, and no digest is kept without an
  // executable.
  const Case cases[] = {
      {.name = "binary-mode mark",
       .assets = {{"Tarnhold-linux-x86_64", "/a"}, {"SHA256SUMS", "/s"}},
       .sums = line,
       .asset_path = "/a",
       .digest = kDigest},
      {.name = "last executable wins, .sha256 file",
       .assets = {{"Tarnhold-linux-x86_64", "/a"},
                  {"TARNHOLD-3.1.2-LINUX-X86_64", "/b"},
                  {"tarnhold.sha256", "/s"}},
       .sums = line,
       .asset_path = "/b",
       .digest = kDigest},
      {.name = "name in other letter case does not match",
       .assets = {{"Tarnhold-linux-x86_64", "/a"}, {"sha256sums", "/s"}},
       .sums = std::string(kDigest) + "  tarnhold-linux-x86_64\n",
       .asset_path = "/a",
       .digest = ""},
      {.name = "no checksum file",
       .assets = {{"Tarnhold-linux-x86_64", "/a"}},
       .sums = line,
       .asset_path = "/a",
       .digest = ""},
      {.name = "no executable for this platform",
       .assets = {{"Tarnhold.exe", "/w"}, {"SHA256SUMS", "/s"}},
       .sums = line,
       .asset_path = "",
       .digest = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("v3.2.0", c.assets);
    fake_.Serve("/s", c.sums);
    auto got = Check();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->release.AssetURL, c.asset_path.empty() ? "" : fake_.URL(c.asset_path));
    EXPECT_EQ(got->release.SHA256, c.digest);
  }
}

TEST_F(CheckTest, ReleaseWithoutTagMeansNoReleaseYet) {
  // An empty tag means the repository has no release yet, not that the document is malformed.
  fake_.Serve("/repos/owner/name/releases/latest", R"({"tag_name":"","body":null,"assets":null})");
  auto got = Check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "这个仓库还没有任何发布版本");
}

TEST_F(CheckTest, UnreachableOrUnreadableServiceFails) {
  fake_.Status("/repos/owner/name/releases/latest", 500);
  auto got = Check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "检查更新失败（连不上 GitHub）：" + fake_.HostPort() + ": HTTP 500");

  // A tag that is a number instead of text is reported as a format error under the same prefix.
  fake_.Serve("/repos/owner/name/releases/latest", R"({"tag_name": 3})");
  got = Check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "检查更新失败（连不上 GitHub）：发布信息格式不对：tag_name 不是文本");

  // A body that is not JSON only has to keep the prefix; the parser's own wording is not checked.
  fake_.Serve("/repos/owner/name/releases/latest", "<html>");
  got = Check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("检查更新失败（连不上 GitHub）："));
}

TEST(FetchChecksum, ReadsAtMostOneMebibyte) {
  FakeHttp fake;
  const std::string filler(1 << 20, '#');
  // The digest line lies inside the first mebibyte for /early and just past it for /late. /gone
  // carries the line in an error response, which must be ignored.
  fake.Serve("/early", std::string(kDigest) + "  Tarnhold-linux-x86_64\n" + filler);
  fake.Serve("/late", filler + "\n" + kDigest + "  Tarnhold-linux-x86_64\n");
  fake.Status("/gone", 404, std::string(kDigest) + "  Tarnhold-linux-x86_64\n");
  EXPECT_EQ(fetchChecksum({}, nullptr, fake.URL("/early"), kChecksumName), kDigest);
  EXPECT_EQ(fetchChecksum({}, nullptr, fake.URL("/late"), kChecksumName), "");
  EXPECT_EQ(fetchChecksum({}, nullptr, fake.URL("/gone"), kChecksumName), "");
  // Only lines with at least two fields count; the name must match exactly.
  fake.Serve(
      "/odd",
      "Tarnhold-linux-x86_64\nabc Tarnhold-linux-x86_64x\n\tdef\t Tarnhold-linux-x86_64 \r\n");
  // The one-field line and the "x"-suffixed name are skipped. Tabs, a trailing space and CR are
  // stripped, so "def" is read.
  EXPECT_EQ(fetchChecksum({}, nullptr, fake.URL("/odd"), kChecksumName), "def");
}

}  // namespace
}  // namespace th::update
