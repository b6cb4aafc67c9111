/*
 * Tests Updater::Apply against a local fake HTTP server: it downloads a release's executable
 * through a list of mirror URLs, checks its size and SHA-256, and writes it beside the data root
 * as Tarnhold.new.exe. Only after that does it hand a SwapRequest to the start_swap hook. Every
 * Options comes from Opts(), whose mirror list puts a URL answering 502 before the real asset URL.
 * So each successful run makes exactly one failed attempt first, and each error message lists both
 * attempts in that order. start_swap never starts anything; it records the request in swap_ and
 * returns swap_result_.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "app/paths.h"
#include "platform/seal.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::update {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttp;
using testsupport::Reply;

// The body is 1000 bytes over the minimum asset size, so a good download passes the size floor.
constexpr int64_t kBodySize = kMinAssetSize + 1000;

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /asset serves the fake's pattern bytes, which Good() hashes. /mirror-down fails every time.
    fake_.Script("/asset", {Reply{.pattern_length = kBodySize}});
    fake_.Status("/mirror-down", 502);
  }

  Options Opts() {
    return {
        .api_base = fake_.base(),
        .data_root = tmp_.str(),
        // The proxies stand for GitHub's download proxies: the first is down here.
        .mirrors = [this](const std::string& url) -> std::vector<std::string> {
          // This is the order of attempts: the failing mirror first, then the direct URL.
          return {fake_.URL("/mirror-down"), url};
        },
        .executable = []() -> Result<std::string> { return std::string("/opt/th/tarnhold"); },
        .restart = {.args = {"-nogui", "-port", "31000"}, .token = std::string(32, 'a')},
        .start_swap =
            [this](const SwapRequest& req) {
              swap_ = req;
              // swap_result_ stays default-constructed unless a test sets an error. The success
              // tests rely on that default counting as success.
              return swap_result_;
            },
        .download_pause = std::chrono::milliseconds(1),
    };
  }
  // The digest and size here match exactly what SetUp makes /asset serve.
  Release Good() {
    return {.Tag = "v3.2.0",
            .AssetURL = fake_.URL("/asset"),
            .Size = kBodySize,
            .SHA256 = util::Sha256Hex(FakeHttp::PatternBytes(0, kBodySize))};
  }
  // This is where Apply writes the verified download. It writes to a ".part" file next to it
  // first.
  std::string NewFile() const { return tmp_.str() + "/Tarnhold.new.exe"; }

  FakeHttp fake_;
  testsupport::ScopedTempDir tmp_;
  std::optional<SwapRequest> swap_;
  Status swap_result_;
};

TEST_F(ApplyTest, DownloadsVerifiedExecutableAndStartsSwap) {
  Status st = Updater(Opts()).Apply({}, Good());
  ASSERT_TRUE(st) << st.error().message();
  auto body = util::ReadFile(NewFile());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, FakeHttp::PatternBytes(0, kBodySize));
  // The temporary ".part" file must be gone once the download is finished.
  EXPECT_FALSE(fs::exists(NewFile() + ".part"));
  ASSERT_TRUE(swap_);
  EXPECT_EQ(swap_->data_root, tmp_.str());
  EXPECT_EQ(swap_->exe, "/opt/th/tarnhold");
  EXPECT_EQ(swap_->new_exe, NewFile());
  // The swap must wait for this very process to exit, so the pid is the test's own.
  EXPECT_EQ(swap_->pid, long(getpid()));
  // The swap starts the new program as this run was started, on this run's token.
  EXPECT_EQ(swap_->restart.args, (std::vector<std::string>{"-nogui", "-port", "31000"}));
  EXPECT_EQ(swap_->restart.token, std::string(32, 'a'));
  EXPECT_EQ(fake_.Count("GET", "/mirror-down"), 1u);
  EXPECT_EQ(fake_.Count("GET", "/asset"), 1u);
}

TEST_F(ApplyTest, WrongDigestRemovesDownloadAndStartsNothing) {
  Release r = Good();
  // Sixty-four zeros never match the pattern's digest, so only the hash check can fail.
  r.SHA256 = std::string(64, '0');
  Status st = Updater(Opts()).Apply({}, r);
  ASSERT_FALSE(st);
  // The message joins each attempt's failure in mirror order: the 502 from the mirror, then the
  // hash failure at the direct URL.
  EXPECT_EQ(st.error().message(), "下载新版本失败: 多次尝试后仍下载失败（" + fake_.HostPort() +
                                      ": HTTP 502；" + fake_.HostPort() +
                                      ": 哈希校验失败：SHA-256 校验失败）");
  // Neither the final file nor the partial one may be left behind, and no swap may start.
  EXPECT_FALSE(fs::exists(NewFile()));
  EXPECT_FALSE(fs::exists(NewFile() + ".part"));
  EXPECT_FALSE(swap_);
}

TEST_F(ApplyTest, TooSmallExecutableIsRefused) {
  const std::string small = "#!/bin/sh\necho tiny\n";
  fake_.Serve("/asset", small);
  Release r = Good();
  // The digest matches the small body, so the size floor is the only check that can refuse it.
  r.SHA256 = util::Sha256Hex(small);
  Status st = Updater(Opts()).Apply({}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载新版本失败: 多次尝试后仍下载失败（" + fake_.HostPort() +
                                      ": HTTP 502；" + fake_.HostPort() + ": 文件过小 (" +
                                      std::to_string(small.size()) + " 字节)，疑似为错误页面）");
  EXPECT_FALSE(fs::exists(NewFile()));
  EXPECT_FALSE(swap_);
}

TEST_F(ApplyTest, RefusesReleaseWithoutExecutableOrChecksum) {
  Release no_asset = Good();
  no_asset.AssetURL.clear();
  Status st = Updater(Opts()).Apply({}, no_asset);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "这个版本没有附带 Linux 版的程序文件（Tarnhold-linux-x86_64）");

  Release no_sum = Good();
  no_sum.SHA256.clear();
  st = Updater(Opts()).Apply({}, no_sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "拿不到这个版本的 SHA256SUMS（文件没有，或下不下来）。没有这份校验，已取消更新。");
  // Both refusals happen before any request reaches the fake server.
  EXPECT_EQ(fake_.Count("GET"), 0u);
}

TEST_F(ApplyTest, ChecksumFromCheckFeedsApply) {
  // The whole road: the release API and checksum file on the fake, then Apply.
  const std::string digest = util::Sha256Hex(FakeHttp::PatternBytes(0, kBodySize));
  Json doc = {{"tag_name", "v3.2.0"},
              {"assets",
               {{{"name", "Tarnhold-linux-x86_64"},
                 {"browser_download_url", fake_.URL("/asset")},
                 {"size", kBodySize}},
                {{"name", "SHA256SUMS"}, {"browser_download_url", fake_.URL("/sums")}}}}};
  fake_.Serve("/repos/o/n/releases/latest", doc.dump());
  fake_.Serve("/sums", digest + "  Tarnhold-linux-x86_64\n");
  Updater updater(Opts());
  // Check reads /repos/o/n/releases/latest and the SHA256SUMS asset. The release it returns
  // already carries the digest Apply needs.
  auto check = updater.Check({}, "o/n");
  ASSERT_TRUE(check) << check.error().message();
  ASSERT_TRUE(check->newer);
  Status st = updater.Apply({}, check->release);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(swap_);
}

TEST_F(ApplyTest, SwapFailureIsReturned) {
  // A failure from the swap hook reaches the caller unchanged, with no prefix added.
  swap_result_ = Error("无法启动 setsid：找不到这个程序");
  Status st = Updater(Opts()).Apply({}, Good());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法启动 setsid：找不到这个程序");
}

TEST_F(ApplyTest, StopsAtTimeLimit) {
  fake_.Stall("/asset", std::chrono::seconds(5));
  Options o = Opts();
  // There is no failing mirror here, so the only attempt stalls for 5 s against a 100 ms limit.
  o.mirrors = [](const std::string& url) -> std::vector<std::string> { return {url}; };
  o.apply_limit = std::chrono::milliseconds(100);
  Status st = Updater(o).Apply({}, Good());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载新版本失败: 操作已取消");
  EXPECT_FALSE(fs::exists(NewFile()));
}

TEST_F(ApplyTest, DownloadsIntoApplicationDataRootByDefault) {
  // The seal key points into the temporary folder so that InitAt uses it. It is reset before the
  // asserts, so a failed assert cannot leave it set.
  platform::SetUserSealKeyFile(tmp_.path() / "seal.key");
  const std::string root = tmp_.str() + "/root";
  fs::create_directories(root);
  ASSERT_TRUE(app::InitAt(root));
  Options o = Opts();
  // With data_root empty, Apply falls back to the root set up by InitAt.
  o.data_root.clear();
  Status st = Updater(o).Apply({}, Good());
  platform::SetUserSealKeyFile({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(root + "/Tarnhold.new.exe"));
  ASSERT_TRUE(swap_);
  EXPECT_EQ(swap_->data_root, root);
}

// scripts/run starts a copy of the program installed outside the build folder: the
// update replaces whichever executable is running, found from the process itself.
TEST_F(ApplyTest, SwapsTheRunningExecutableByDefault) {
  Options o = Opts();
  // With no executable hook, the path comes from /proc/self/exe, which is the test binary itself.
  o.executable = nullptr;
  Status st = Updater(o).Apply({}, Good());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(swap_);
  std::error_code ec;
  EXPECT_EQ(swap_->exe, fs::read_symlink("/proc/self/exe", ec).string());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(swap_->new_exe, NewFile());
}

}  // namespace
}  // namespace th::update
