/*
 * Tests Store, a JSON file of named secrets whose values are written sealed. Get returns "" for an
 * absent name or file. State reports whether a name is set and whether its value or the file
 * cannot be read. Set rewrites the file and deletes names given an empty value. A malformed file
 * makes Get fail with ErrMalformed, while Set logs, moves the file aside under a ".bad-" name and
 * starts a fresh one; other read errors are returned unchanged.
 */
#include "secret/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/seal.h"
#include "secret/seal.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace th::secret {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets its own key file inside the temporary directory.
  void SetUp() override { platform::SetUserSealKeyFile(dir_.path() / "me.key"); }
  void TearDown() override { platform::SetUserSealKeyFile({}); }
  std::string FilePath() const { return (dir_.path() / "secrets.json").string(); }
  void WriteRaw(const std::string& text) { ASSERT_TRUE(util::WriteFile(FilePath(), text)); }
  // "<missing>" marks an absent file, so content checks fail visibly instead of matching an empty
  // string.
  std::string ReadRaw() const { return util::ReadFile(FilePath()).value_or("<missing>"); }

  testsupport::ScopedTempDir dir_;
  // Declared after dir_ because members initialize in declaration order and FilePath() needs dir_
  // to exist.
  Store store_{FilePath()};
};

TEST_F(StoreTest, MissingFileMeansNoSecrets) {
  // A missing file is not an error: Get succeeds with "" and State says neither set nor broken.
  EXPECT_EQ(*store_.Get("cf.key"), "");
  EXPECT_EQ(store_.State("cf.key"), (KeyState{.set = false, .broken = false}));
}

TEST_F(StoreTest, SetThenGetFromAnotherStoreOnTheSameFile) {
  ASSERT_TRUE(store_.Set("cf.key", "abc"));
  ASSERT_TRUE(store_.Set("ai.key", "xyz"));
  // A second Store on the same path shows the values reached the file.
  Store other = NewStore(FilePath());
  EXPECT_EQ(*other.Get("cf.key"), "abc");
  EXPECT_EQ(*other.Get("ai.key"), "xyz");
  EXPECT_EQ(other.State("cf.key"), (KeyState{.set = true, .broken = false}));
  // Sorted keys, two-space indent, sealed values only, no newline at the end, private.
  std::string raw = ReadRaw();
  // The plain value must not appear anywhere in the file.
  EXPECT_EQ(raw.find("abc"), std::string::npos);
  EXPECT_TRUE(raw.starts_with("{\n  \"ai.key\": \"dpapi:")) << raw;
  EXPECT_NE(raw.find("\",\n  \"cf.key\": \"dpapi:"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\"\n}")) << raw;
  struct stat st;
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  // Permission bits must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, EmptyValueDeletesTheName) {
  ASSERT_TRUE(store_.Set("cf.key", "abc"));
  ASSERT_TRUE(store_.Set("mcp.token", "t"));
  ASSERT_TRUE(store_.Set("cf.key", ""));
  EXPECT_EQ(*store_.Get("cf.key"), "");
  EXPECT_EQ(*store_.Get("mcp.token"), "t");
  // Deleting removes the name from the JSON entirely, not just its value.
  EXPECT_EQ(ReadRaw().find("cf.key"), std::string::npos);
}

TEST_F(StoreTest, EmptyValueForAnAbsentNameLeavesTheFileUncreated) {
  ASSERT_TRUE(store_.Set("cf.key", ""));
  // An empty value for an absent name writes nothing, so the file is never created.
  EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

TEST_F(StoreTest, PlainValueInTheFileIsReturnedAndCountsAsSet) {
  // An unsealed value is returned as it is; an empty string counts as not set.
  WriteRaw(R"({"cf.key": "plain-key", "ai.key": ""})");
  EXPECT_EQ(*store_.Get("cf.key"), "plain-key");
  EXPECT_EQ(store_.State("cf.key"), (KeyState{.set = true, .broken = false}));
  EXPECT_EQ(store_.State("ai.key"), (KeyState{.set = false, .broken = false}));
}

TEST_F(StoreTest, MalformedFileFailsGetAndStateReportsBroken) {
  // Four malformed shapes: not JSON, a non-object, a non-string value, and a bare string.
  for (std::string text : {"not json", "[1,2]", R"({"cf.key": 5})", "\"text\""}) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    auto r = store_.Get("cf.key");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMalformed()));
    // The error message starts with the file path followed by the malformed-file marker.
    EXPECT_TRUE(r.error().message().starts_with(FilePath() + " 格式不对: ")) << r.error().message();
    // A malformed file makes every name broken and not set.
    EXPECT_EQ(store_.State("cf.key"), (KeyState{.set = false, .broken = true}));
  }
}

TEST_F(StoreTest, SetOnAMalformedFileLogsKeepsItAsideAndWritesAFreshOne) {
  // Two damaged files in a row (within one second, too): each is kept under a name of
  // its own, the second never replaces the first.
  const std::vector<std::string> damaged = {"{\"ai.key\": \"dpapi:AAAA\", oops", "[1, 2]"};
  for (const auto& text : damaged) {
    WriteRaw(text);
    std::vector<std::string> lines;
    {
      util::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
      ASSERT_TRUE(store_.Set("cf.key", "new"));
    }
    // Set logs exactly two lines: the first names the file and says it was rebuilt, the second
    // gives the path it was moved to.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(FilePath() + " 格式不对: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("，已重新建立"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(FilePath() + ".bad-"), std::string::npos) << lines[1];
    EXPECT_EQ(*store_.Get("cf.key"), "new");
    auto parsed = util::ParseJSON(ReadRaw());
    ASSERT_TRUE(parsed);
    // The fresh file holds only the new name; the damaged file's "ai.key" entry is not carried
    // over.
    EXPECT_EQ(parsed->size(), 1u);
  }
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    // Collects the contents of every kept copy; sorting makes the comparison independent of
    // directory order.
    if (name.starts_with("secrets.json.bad-")) kept.push_back(*util::ReadFile(e.path()));
  }
  std::sort(kept.begin(), kept.end());
  // Both damaged texts survive, so the second move did not overwrite the first.
  EXPECT_EQ(kept, (std::vector<std::string>{"[1, 2]", damaged[0]}));
}

TEST_F(StoreTest, ValueSealedUnderAnotherKeyIsBrokenUntilSetAgain) {
  // Seals the value with a different key file, then switches back, so this Store cannot open it.
  platform::SetUserSealKeyFile(dir_.path() / "other.key");
  ASSERT_TRUE(store_.Set("ai.key", "their key"));
  platform::SetUserSealKeyFile(dir_.path() / "me.key");
  // A value that cannot be opened counts as broken, not set.
  EXPECT_EQ(store_.State("ai.key"), (KeyState{.set = false, .broken = true}));
  auto r = store_.Get("ai.key");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnreadable()));
  EXPECT_NE(r.error().message().find("（"), std::string::npos);
  // Setting again seals under the current key, which clears the broken state.
  ASSERT_TRUE(store_.Set("ai.key", "my key"));
  EXPECT_EQ(*store_.Get("ai.key"), "my key");
  EXPECT_EQ(store_.State("ai.key"), (KeyState{.set = true, .broken = false}));
}

TEST_F(StoreTest, UnreadableFileIsReturnedAsItIs) {
  // A directory at the file path makes reading fail with an error other than ErrMalformed.
  std::filesystem::create_directory(FilePath());  // a folder where the file should be
  auto r = store_.Get("cf.key");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrMalformed()));
  EXPECT_EQ(store_.State("cf.key"), (KeyState{.set = false, .broken = true}));
  // Set fails on such a path instead of moving it aside.
  EXPECT_FALSE(store_.Set("cf.key", "x"));
}

}  // namespace
}  // namespace th::secret
