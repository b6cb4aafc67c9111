/*
 * Tests sealing of secrets. Seal turns text into "dpapi:" plus base64 of a blob made with the
 * per-user key file. Unseal reverses it and passes unsealed text through unchanged, and Readable
 * says whether Unseal would succeed. The fixture points the key file into a fresh temporary "me"
 * directory for each test and clears the setting afterwards; UseOtherUser switches to a second key
 * file.
 */
#include "secret/seal.h"

#include <gtest/gtest.h>

#include "platform/seal.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::secret {
namespace {

class SealTest : public ::testing::Test {
 protected:
  // Each test starts without a key file; one appears only once something is sealed, as the
  // empty-text test checks.
  void SetUp() override { platform::SetUserSealKeyFile(dir_.path() / "me" / "seal.key"); }
  void TearDown() override { platform::SetUserSealKeyFile({}); }
  void UseOtherUser() { platform::SetUserSealKeyFile(dir_.path() / "other" / "seal.key"); }
  testsupport::ScopedTempDir dir_;
};

TEST_F(SealTest, SealThenUnsealRoundTrips) {
  auto sealed = Seal("cf-key-123 密钥");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("dpapi:"));
  EXPECT_TRUE(IsSealed(*sealed));
  // The 6 skipped characters are the "dpapi:" prefix.
  EXPECT_TRUE(util::Base64Decode(sealed->substr(6)));
  auto plain = Unseal(*sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "cf-key-123 密钥");
  EXPECT_TRUE(Readable(*sealed));
}

TEST_F(SealTest, EmptyTextSealsToEmptyWithoutMakingAKey) {
  auto sealed = Seal("");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "");
  // Empty input comes back empty and never creates the key file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "me" / "seal.key"));
}

TEST_F(SealTest, TextThatIsNotSealedStandsForItself) {
  // The prefix match is case-sensitive and anchored at the first character, so "DPAPI:" and "
  // dpapi:" are plain text.
  for (std::string text : {"plain", "", "DPAPI:upper", " dpapi:x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsSealed(text));
    EXPECT_EQ(*Unseal(text), text);
    EXPECT_TRUE(Readable(text));
  }
}

TEST_F(SealTest, BadBase64IsTheUnreadableError) {
  auto r = Unseal("dpapi:!!!not base64");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnreadable()));
  // For bad base64 the message is exactly the bare unreadable message, with nothing appended.
  EXPECT_EQ(r.error().message(), ErrUnreadable().message());
  EXPECT_FALSE(Readable("dpapi:!!!not base64"));
}

TEST_F(SealTest, ValueSealedByAnotherUserCannotBeOpened) {
  UseOtherUser();
  std::string theirs = *Seal("their key");
  // Calling SetUp again switches back to this user's key file.
  SetUp();
  ASSERT_TRUE(Seal("mine"));  // this user has a key of its own
  auto r = Unseal(theirs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnreadable()));
  const std::string& msg = r.error().message();
  // A key mismatch, unlike bad base64, appends detail in full-width parentheses after the base
  // message.
  EXPECT_TRUE(msg.starts_with(ErrUnreadable().message() + "（")) << msg;
  EXPECT_TRUE(msg.ends_with("）")) << msg;
  EXPECT_NE(msg.find("数据校验失败"), std::string::npos) << msg;
  EXPECT_FALSE(Readable(theirs));
}

TEST_F(SealTest, TamperedValueIsUnreadable) {
  std::string sealed = *Seal("value");
  std::string blob = *util::Base64Decode(sealed.substr(6));
  // Flipping one bit in the middle of the decoded blob must make Unseal fail rather than return
  // altered text.
  blob[blob.size() / 2] ^= 0x40;
  std::string bad = "dpapi:" + util::Base64Encode(blob);
  auto r = Unseal(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnreadable()));
}

TEST_F(SealTest, SealFailureIsReportedAsEncryptionFailure) {
  // A key path below a regular file cannot be made.
  std::filesystem::path blocker = dir_.path() / "file";
  ASSERT_TRUE(util::WriteFile(blocker, "x"));
  // Creating the key under a regular file fails, so Seal has no key to use.
  platform::SetUserSealKeyFile(blocker / "seal.key");
  auto r = Seal("x");
  ASSERT_FALSE(r);
  // Seal failures carry their own prefix and are not ErrUnreadable.
  EXPECT_TRUE(r.error().message().starts_with("加密失败: ")) << r.error().message();
}

}  // namespace
}  // namespace th::secret
