/*
 * Tests for the API key kept sealed in secrets.json. At init, a plain key found in config.json is
 * sealed into the store and removed from config.json; if sealing fails, the plain text stays.
 * SetCFKey trims and stores a key, and an empty value deletes it. CFKeyState reports whether a key
 * is set or broken, where broken means the stored key cannot be unsealed with the current key
 * file. The tests point the seal functions at different key files through
 * platform::SetUserSealKeyFile, and the fixture clears that setting on teardown.
 */
#include "app/cfkey.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app_fixture.h"
#include "secret/seal.h"
#include "util/log.h"

namespace th::app {
namespace {

class CFKeyTest : public AppTest {
 protected:
  // Starts on a config.json holding a legacy plain key; returns the log lines of Init.
  std::vector<std::string> InitWithLegacyKey() {
    std::vector<std::string> log;
    // The capture lives until the function returns, so it collects only the lines logged during
    // InitWith.
    util::LogCapture capture([&](std::string_view line) { log.emplace_back(line); });
    InitWith(R"({"source": "auto", "cfApiKey": "legacy-key"})");
    return log;
  }
};

TEST_F(CFKeyTest, PlainKeyInConfigIsMovedIntoTheStoreAtInit) {
  std::vector<std::string> log = InitWithLegacyKey();
  // The key is gone from the live settings and from the rewritten file, and CFKey now reads it
  // from the store.
  EXPECT_EQ(GetConfig().cfApiKey, "");
  EXPECT_EQ(ReadConfigFile().find("cfApiKey"), std::string::npos);
  EXPECT_EQ(CFKey(), "legacy-key");
  EXPECT_EQ(CFKeyState(), (secret::KeyState{.set = true, .broken = false}));
  // The store holds only sealed text, so the plain key must not appear in secrets.json.
  auto raw = util::ReadFile(root_ + "/secrets.json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("legacy-key"), std::string::npos);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("已把 config.json 里的 CurseForge API Key 加密挪进 secrets.json"),
            std::string::npos);
}

TEST_F(CFKeyTest, PlainKeyStaysWhenSealingFails) {
  // The key file cannot be made below a regular file.
  ASSERT_TRUE(util::WriteFile(dir_.path() / "blocker", "x"));
  // The key file's parent is a regular file, so the key cannot be created and sealing fails.
  platform::SetUserSealKeyFile(dir_.path() / "blocker" / "seal.key");
  std::vector<std::string> log = InitWithLegacyKey();
  // On failure the plain key is kept in memory and on disk, CFKey still returns it, and the state
  // reports it as set.
  EXPECT_EQ(GetConfig().cfApiKey, "legacy-key");
  EXPECT_NE(ReadConfigFile().find("legacy-key"), std::string::npos);
  EXPECT_EQ(CFKey(), "legacy-key");
  EXPECT_EQ(CFKeyState(), (secret::KeyState{.set = true, .broken = false}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("CurseForge API Key 加密失败，暂时保留 config.json 里的明文: 加密失败: "),
            std::string::npos)
      << log[0];
}

TEST_F(CFKeyTest, SetCFKeyTrimsStoresAndDeletes) {
  Init();
  // A default KeyState means nothing is stored.
  EXPECT_EQ(CFKeyState(), (secret::KeyState{}));
  // Leading and trailing spaces and the newline are stripped before storing.
  ASSERT_TRUE(SetCFKey("  new-key \n"));
  EXPECT_EQ(CFKey(), "new-key");
  // An empty value deletes the stored key and returns the state to the default.
  ASSERT_TRUE(SetCFKey(""));
  EXPECT_EQ(CFKey(), "");
  EXPECT_EQ(CFKeyState(), (secret::KeyState{}));
}

TEST_F(CFKeyTest, StoredKeyUnderAnotherUserIsBroken) {
  Init();
  // The key is sealed under other.key, and the original key file is then restored.
  platform::SetUserSealKeyFile(dir_.path() / "other.key");
  ASSERT_TRUE(SetCFKey("their-key"));
  platform::SetUserSealKeyFile(dir_.path() / "seal.key");
  // The stored key cannot be unsealed with seal.key, so it reads as empty and the state reports
  // broken rather than set.
  EXPECT_EQ(CFKey(), "");
  EXPECT_EQ(CFKeyState(), (secret::KeyState{.set = false, .broken = true}));
}

}  // namespace
}  // namespace th::app
