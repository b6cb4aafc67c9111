/*
 * Tests how an instance.json file becomes a Settings value and back again. readSettings loads a
 * server folder's file into a caller-owned Settings, and EncodeSettings or SettingsJSON turn it
 * back into text. The round trip is exact: a leading UTF-8 byte-order mark is dropped, keys come
 * in a fixed order with two-space indents, and empty optional keys are left out. Tests that format
 * a creation time first set TZ to UTC, so the expected text does not depend on the host's zone.
 */
#include "inst/settings.h"

#include <gtest/gtest.h>

#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;

// Every key is set here, the optional ones included. Key order, spacing and the absence of a
// trailing newline are exactly what the encoder emits, because the round-trip test compares bytes.
constexpr char kFull[] = R"({
  "name": "生存<服>&",
  "core": "paper",
  "mc": "1.20.4",
  "build": "496",
  "javaMajor": 17,
  "javaPath": "/usr/lib/jvm/java-17/bin/java",
  "xmxMb": 4096,
  "xmsMb": 1024,
  "launchTarget": "jar:server.jar",
  "extraJvm": [
    "-XX:+UseG1GC"
  ],
  "consoleEncoding": "gbk",
  "policies": {
    "crashRestart": true,
    "schedules": [
      {
        "type": "command",
        "at": "04:00",
        "args": "say hi"
      },
      {
        "type": "backup",
        "at": "05:30"
      }
    ]
  },
  "createdAt": "2024-05-01T10:00:00.5Z",
  "adopted": true
})";

TEST(Settings, RoundTripsTheFileByteForByte) {
  TempDir dir;
  // The file as the system writes it, with its escapes of '<', '>' and '&'.
  std::string file = kFull;
  // Each of these characters appears once in kFull, inside the name, so replacing the first
  // occurrence gives the escaped form the encoder writes.
  file.replace(file.find("<"), 1, "\\u003c");
  file.replace(file.find(">"), 1, "\\u003e");
  file.replace(file.find("&"), 1, "\\u0026");
  // The byte-order mark goes only on the file. The encoder's output has none, so the reader must
  // skip it.
  dir.Write("instance.json", "\xEF\xBB\xBF" + file);
  Settings s;
  ASSERT_TRUE(readSettings(dir.path(), &s).ok());
  EXPECT_EQ(s.Name, "生存<服>&");
  EXPECT_EQ(s.JavaMajor, 17);
  EXPECT_EQ(s.XmxMB, 4096);
  ASSERT_EQ(s.Policies.Schedules.size(), 2u);
  EXPECT_EQ(s.Policies.Schedules[0].Args, "say hi");
  EXPECT_TRUE(s.Policies.CrashRestart);
  EXPECT_TRUE(s.Adopted);
  // Pins the zone before encoding so the "Z" time formats the same on any host.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(EncodeSettings(s), file);
}

TEST(Settings, LeavesOutEmptyOptionalKeys) {
  Settings s;
  s.Name = "a";
  // The core strings, numbers, policies and createdAt appear even when empty or zero, and the zero
  // time prints as year 1. extraJvm, consoleEncoding, schedules and a false adopted are left out.
  EXPECT_EQ(EncodeSettings(s), R"({
  "name": "a",
  "core": "",
  "mc": "",
  "build": "",
  "javaMajor": 0,
  "javaPath": "",
  "xmxMb": 0,
  "xmsMb": 0,
  "launchTarget": "",
  "policies": {
    "crashRestart": false
  },
  "createdAt": "0001-01-01T00:00:00Z"
})");
}

// Key matching ignores letter case, nested keys included. An unknown key holding an array is
// skipped without error, and a missing createdAt leaves the zero time.
TEST(Settings, ReadsKeysWhateverTheirLetterCase) {
  TempDir dir;
  dir.Write("instance.json",
            R"({"NAME":"x","Core":"fabric","XMXMB":2048,"Policies":{"CrashRestart":true,
    "SCHEDULES":[{"Type":"restart","AT":"3:00"}]},"unknown":[1,2]})");
  Settings s;
  ASSERT_TRUE(readSettings(dir.path(), &s).ok());
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Core, "fabric");
  EXPECT_EQ(s.XmxMB, 2048);
  EXPECT_TRUE(s.Policies.CrashRestart);
  ASSERT_EQ(s.Policies.Schedules.size(), 1u);
  EXPECT_EQ(s.Policies.Schedules[0].At, "3:00");
  EXPECT_EQ(s.CreatedAt, util::SysTime{});
}

TEST(Settings, OnlyANameLoadsWithEverythingElseEmpty) {
  TempDir dir;
  dir.Write("instance.json", R"({"name":"solo"})");
  Settings s;
  ASSERT_TRUE(readSettings(dir.path(), &s).ok());
  EXPECT_EQ(s.Name, "solo");
  EXPECT_EQ(s.Core, "");
  EXPECT_EQ(s.JavaMajor, 0);
  EXPECT_TRUE(s.ExtraJVM.empty());
  EXPECT_FALSE(s.Adopted);
}

// Every case must fail. An empty want accepts any message, and only the case with no file may
// report ErrSettingsNotExist.
TEST(Settings, RefusesBadFiles) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* want;  // exact message, or "" for any
    bool not_exist = false;
  } cases[] = {
      {.name = "missing name", .text = R"({"core":"paper"})", .want = "没有 name"},
      {.name = "empty name", .text = "\xEF\xBB\xBF{\"name\":\"\"}", .want = "没有 name"},
      {.name = "null", .text = "null", .want = "没有 name"},
      {.name = "syntax", .text = "{\"name\":", .want = ""},
      {.name = "bom only", .text = "\xEF\xBB\xBF", .want = ""},
      {.name = "wrong type",
       .text = R"({"name":"a","xmxMb":"4096"})",
       .want = "json: cannot unmarshal string into field xmxMb of type int64"},
      {.name = "float", .text = R"({"name":"a","javaMajor":17.5})", .want = ""},
      {.name = "bad time", .text = R"({"name":"a","createdAt":"yesterday"})", .want = ""},
      {.name = "array",
       .text = "[]",
       .want = "json: cannot unmarshal array into field  of type Settings"},
      {.name = "no file", .text = nullptr, .want = "", .not_exist = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) dir.Write("instance.json", c.text);
    Settings s;
    Status st = readSettings(dir.path(), &s);
    ASSERT_FALSE(st.ok());
    // Compares the message only when the expected text is non-empty.
    if (*c.want) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    // Separates an absent file from a present but unusable one: syntax errors, a bare byte-order
    // mark and type errors are all not "not exist".
    EXPECT_EQ(st.error().Is(ErrSettingsNotExist()), c.not_exist);
  }
}

// Decoding goes on after a type error, so the returned Settings can be partly filled even though
// the status fails. Callers must not trust it on failure.
TEST(Settings, TypeErrorStillBindsTheOtherFields) {
  TempDir dir;
  dir.Write("instance.json", R"({"xmxMb":true,"name":"kept","core":"paper"})");
  Settings s;
  EXPECT_FALSE(readSettings(dir.path(), &s).ok());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Core, "paper");
}

// A time at 10:00 with offset +08:00 is 02:00 UTC. The nine-digit fraction .120000000 loses its
// trailing zeros and prints as .12.
TEST(Settings, CreatedAtKeepsFractionsOnlyAsFarAsNeeded) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = ParseCreatedAt("2024-05-01T10:00:00.120000000+08:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatCreatedAt(*t), "2024-05-01T02:00:00.12Z");
  auto zero = ParseCreatedAt("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  // The zero time text parses to the default SysTime, which is the value an absent createdAt
  // leaves.
  EXPECT_EQ(*zero, util::SysTime{});
  EXPECT_FALSE(ParseCreatedAt("0001-13-01T00:00:00Z").ok());
}

// The zone a creation time was stored with survives a read and a write in another zone.
TEST(Settings, CreatedAtKeepsItsStoredOffset) {
  setenv("TZ", "UTC", 1);
  tzset();
  TempDir dir;
  dir.Write("instance.json",
            R"({"name":"a","createdAt":"2024-05-01T10:00:00.12+08:00"})");
  Settings s;
  ASSERT_TRUE(readSettings(dir.path(), &s).ok());
  // The offset is kept in seconds: +08:00 is 28800.
  EXPECT_EQ(s.CreatedAtOffset, 8 * 3600);
  // SettingsJSON writes the time in its stored zone, not converted to the UTC set above.
  EXPECT_EQ(SettingsJSON(s)["createdAt"], "2024-05-01T10:00:00.12+08:00");
  dir.Write("instance.json", R"({"name":"a","createdAt":"2024-05-01T10:00:00-03:30"})");
  Settings west;
  ASSERT_TRUE(readSettings(dir.path(), &west).ok());
  // A negative half-hour offset of -03:30 survives too, and a time without a fraction prints none.
  EXPECT_EQ(SettingsJSON(west)["createdAt"], "2024-05-01T10:00:00-03:30");
}

}  // namespace
}  // namespace th::inst
