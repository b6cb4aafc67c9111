/*
 * Tests sealing with a per-user key file. Protect creates the 32-byte key file on first use, mode
 * 0600 in a 0700 folder, and returns a blob of a 12-byte nonce, the cipher text and a 16-byte tag.
 * Unprotect needs the same key file and the same associated data, fails on any changed byte, and
 * never creates a key. UserSealKeyFile picks the key's location from the environment unless
 * SetUserSealKeyFile has replaced it.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::platform {
namespace {

using testsupport::ScopedTempDir;

// The associated data used by every test. Opening with any other value must fail.
constexpr std::string_view kAad = "fixed-aad";

TEST(Seal, ProtectThenUnprotectGivesThePlainTextBack) {
  ScopedTempDir dir;
  auto key = dir.path() / "conf" / "tarnhold" / "seal.key";
  for (std::string plain :
       {std::string("a"), std::string("密钥 with \0 byte", 18), std::string(5000, 'x')}) {
    auto blob = Protect(key, plain, kAad);
    ASSERT_TRUE(blob) << blob.error().message();
    // The blob is 28 bytes larger than the plain text. For "a", that is 12 + 1 + 16 = 29 bytes.
    EXPECT_EQ(blob->size(), 12 + plain.size() + 16);
    // Only texts of 8 bytes or more are checked for absence from the blob, where a chance match is
    // unlikely.
    if (plain.size() >= 8) {  // not in the clear
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = Unprotect(key, *blob, kAad);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

// Each test runs in a process of its own, so the set-up is the first use of the library.
TEST(Seal, AfterTheSetUpForOpeningOnlyBlobsStillOpenAndChangedOnesFail) {
  // Both Protect and Unprotect keep working after SetUpForOpeningOnly.
  SetUpForOpeningOnly();
  ScopedTempDir dir;
  auto key = dir.path() / "seal.key";
  auto blob = Protect(key, "token-123", kAad);
  ASSERT_TRUE(blob) << blob.error().message();
  auto back = Unprotect(key, *blob, kAad);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "token-123");
  // Associated data that differs makes an unchanged blob fail to open.
  EXPECT_FALSE(Unprotect(key, *blob, "other-aad"));
}

TEST(Seal, KeyFileIsMadeOnFirstProtectWithPrivateMode) {
  ScopedTempDir dir;
  // Neither the key nor its folders exist yet, and Protect creates both.
  auto key = dir.path() / "tarnhold" / "seal.key";
  ASSERT_TRUE(Protect(key, "x", kAad));
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file holds 32 bytes.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  // Only the folder directly holding the key is checked for mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same key serves the next protect: both blobs open.
  auto again = Protect(key, "y", kAad);
  ASSERT_TRUE(again);
  EXPECT_EQ(*Unprotect(key, *again, kAad), "y");
}

TEST(Seal, RacingFirstUsesAgreeOnOneKey) {
  ScopedTempDir dir;
  auto key = dir.path() / "tarnhold" / "seal.key";
  // Eight threads make the first Protect calls at once against a key file that does not exist yet.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back(
        [&, i] { blobs[i] = Protect(key, "v" + std::to_string(i), kAad).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    // Every blob opens with the one key that remains, so all threads sealed with the same key.
    auto back = Unprotect(key, blobs[i], kAad);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "v" + std::to_string(i));
  }
  // No temporary key files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Seal, TwoProtectsOfOneTextDiffer) {
  ScopedTempDir dir;
  auto key = dir.path() / "seal.key";
  // Sealing the same text twice gives different blobs, since each Protect uses new nonce bytes.
  EXPECT_NE(*Protect(key, "same", kAad), *Protect(key, "same", kAad));
}

TEST(Seal, ChangedBlobFailsToOpen) {
  ScopedTempDir dir;
  auto key = dir.path() / "seal.key";
  std::string blob = *Protect(key, "secret value", kAad);
  // One byte of the nonce, of the cipher text and of the tag.
  for (size_t at : {size_t{0}, size_t{12}, blob.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = blob;
    // Flipping one bit is enough to fail the check with the message tested below.
    bad[at] ^= 0x01;
    auto r = Unprotect(key, bad, kAad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("数据校验失败"), std::string::npos);
  }
  // 27 bytes is shorter than the 28 bytes of nonce plus tag, so the blob is refused.
  EXPECT_FALSE(Unprotect(key, blob.substr(0, 27), kAad));
  EXPECT_FALSE(Unprotect(key, blob, "other-aad"));
}

TEST(Seal, BlobFromAnotherKeyFileFailsToOpen) {
  ScopedTempDir dir;
  auto mine = dir.path() / "me" / "seal.key";
  auto theirs = dir.path() / "other" / "seal.key";
  std::string blob = *Protect(theirs, "their secret", kAad);
  ASSERT_TRUE(Protect(mine, "mine", kAad));
  // A blob sealed with another key file does not open, even though both files exist.
  EXPECT_FALSE(Unprotect(mine, blob, kAad));
}

TEST(Seal, UnprotectNeverMakesAKeyFile) {
  ScopedTempDir dir;
  auto key = dir.path() / "none" / "seal.key";
  // A missing key file makes Unprotect fail without creating the file or its folder.
  EXPECT_FALSE(Unprotect(key, std::string(40, 'a'), kAad));
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(Seal, DamagedKeyFileIsReported) {
  ScopedTempDir dir;
  auto key = dir.path() / "seal.key";
  // A 5-byte file where 32 bytes are expected is reported as damaged rather than replaced.
  ASSERT_TRUE(util::WriteFile(key, "short", 0600));
  auto r = Protect(key, "x", kAad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("已损坏"), std::string::npos);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Records the value, and whether the variable was set at all, so an unset variable is unset
  // again afterwards.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) old_ = v;
    had_ = v != nullptr;
  }
  // Puts the variable back as it was, or unsets it if it had not been set.
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Seal, UserKeyFileFollowsXdgConfigHomeUnlessSetForTests) {
  EnvGuard xdg("XDG_CONFIG_HOME");
  EnvGuard home("HOME");
  ScopedTempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
  // An absolute XDG_CONFIG_HOME gives <it>/tarnhold/seal.key.
  EXPECT_EQ(UserSealKeyFile(), dir.path() / "tarnhold" / "seal.key");
  ::setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_CONFIG_HOME is ignored, and $HOME/.config is used instead.
  EXPECT_EQ(UserSealKeyFile(), std::filesystem::path("/home/someone/.config/tarnhold/seal.key"));
  SetUserSealKeyFile(dir.path() / "test.key");
  // A path set for tests takes precedence over both variables.
  EXPECT_EQ(UserSealKeyFile(), dir.path() / "test.key");
  // Setting an empty path clears the test path, and the environment decides again.
  SetUserSealKeyFile({});
  EXPECT_EQ(UserSealKeyFile(), std::filesystem::path("/home/someone/.config/tarnhold/seal.key"));
}

}  // namespace
}  // namespace th::platform
