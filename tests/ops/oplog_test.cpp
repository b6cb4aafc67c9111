/*
 * Tests the operation log. Record::Encode writes one JSON line with a fixed key order and leaves
 * out empty fields, and Record::Decode reads such a line back. Log files each record under the
 * month of the record's own time, with owner-only permissions. On the first write it prunes old
 * month files by count and by total size, and Query returns records newest first across files,
 * with filters and a limit. Redact masks secret-looking members, and Registry::Record moves "inst"
 * out of the arguments and logs errors and durations.
 */
#include "ops/oplog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "demo_ops.h"
#include "ops/registry.h"
#include "util/json.h"
#include "util/log.h"

namespace th::ops {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Builds a record with only time, op, instance and source set. The instance defaults to empty, so
// it is left out of the encoded line.
Record At(std::string t, std::string op, std::string inst = "", std::string src = "ui") {
  Record r;
  r.T = std::move(t);
  r.Op = std::move(op);
  r.Inst = std::move(inst);
  r.Src = std::move(src);
  return r;
}

// The content is not a valid record; only the file's byte size matters to the pruning tests.
void Fill(const fs::path& file, std::uintmax_t size) {
  std::ofstream out(file, std::ios::binary);
  out << std::string(size, 'x');
}

// The names are sorted so that assertions do not depend on directory iteration order. Subfolders
// are listed too.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The expected key order is t, op, src, actor, inst, args, ok, ms. "args" is embedded as a JSON
// value, not as a quoted string, and ok is true unless set otherwise.
TEST(Oplog, RecordLineKeepsKeyOrderAndLeavesOutEmptyFields) {
  Record r = At("2025-03-14T10:00:00+08:00", "instance.start", "s1");
  r.Actor = "本机";
  r.Args = R"({"port":25565})";
  r.MS = 12;
  EXPECT_EQ(r.Encode(),
            R"({"t":"2025-03-14T10:00:00+08:00","op":"instance.start","src":"ui","actor":"本机",)"
            R"("inst":"s1","args":{"port":25565},"ok":true,"ms":12})");
  Record back;
  ASSERT_TRUE(Record::Decode(r.Encode(), &back));
  EXPECT_EQ(back.Encode(), r.Encode());
  EXPECT_FALSE(Record::Decode("not json", &back));
  // Decode refuses input that is not JSON, and also valid JSON whose "op" has the wrong type.
  EXPECT_FALSE(Record::Decode(R"({"op":5})", &back));
}

// Two records written back to back still land in two files when their times fall in different
// months.
TEST(Oplog, WritesIntoTheMonthOfTheRecordWithPrivateFiles) {
  TempDir dir;
  Log log(dir.path() / "logs" / "ops");
  log.Write(At("2025-03-15T12:00:00+08:00", "a"));
  log.Write(At("2025-04-15T12:00:00+08:00", "b"));
  // File names follow the record's local month.
  std::vector<std::string> names = Files(log.folder());
  ASSERT_EQ(names.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((log.folder() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty filters match everything. A limit of 0 means the default cap of 100 seen in
  // QueryFiltersAndLimits.
  std::vector<Record> got = log.Query("", "", "", 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Op, "b");  // newest first, across files
  EXPECT_EQ(got[1].Op, "a");
}

// Thirteen month files plus the new month make 14 log files. Keeping 12 removes the two oldest.
// Names outside the year-month pattern (notes.txt, a one-digit month) and a directory with a
// log-like name are neither counted nor deleted, so 12 log files plus those 3 entries remain.
TEST(Oplog, PruningDropsOldestButNeverTheCurrentFile) {
  TempDir dir;
  fs::path folder = dir.path() / "ops";
  fs::create_directories(folder);
  // Thirteen sparse months (gaps between them) plus files that are not log files.
  const char* months[] = {"2022-01", "2022-07", "2023-02", "2023-03", "2023-09",
                          "2023-12", "2024-01", "2024-04", "2024-05", "2024-06",
                          "2024-08", "2024-11", "2025-01"};
  for (const char* m : months) Fill(folder / (std::string(m) + ".jsonl"), 10);
  Fill(folder / "notes.txt", 10);
  Fill(folder / "2021-1.jsonl", 10);
  fs::create_directories(folder / "2020-01.jsonl");
  Log log(folder);
  // The first write after start prunes: 14 log files with the new month → 12 remain.
  log.Write(At("2025-02-10T12:00:00+08:00", "x"));
  std::vector<std::string> names = Files(folder);
  EXPECT_EQ(names.front(), "2020-01.jsonl");  // a folder is not a log file
  EXPECT_EQ(std::count(names.begin(), names.end(), "2022-01.jsonl"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "2022-07.jsonl"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "2023-02.jsonl"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "2021-1.jsonl"), 1);
  EXPECT_EQ(names.size(), 12u + 3u);
}

// Three 2 MiB files plus a small one exceed the 5 MiB limit set here. Deleting goes oldest first,
// so only the first file goes and the folder then holds about 4 MiB.
TEST(Oplog, PruningBySizeStopsAtTheCurrentFile) {
  TempDir dir;
  fs::path folder = dir.path() / "ops";
  fs::create_directories(folder);
  for (const char* m : {"2024-01", "2024-02", "2024-03"}) {
    Fill(folder / (std::string(m) + ".jsonl"), 2 * 1024 * 1024);
  }
  Fill(folder / "2024-09.jsonl", 10);  // a later month, after the clock was set back
  Log log(folder);
  // This is set before the first Write because pruning runs on that write.
  log.MaxBytes = 5 * 1024 * 1024;
  // Writing into 2024-02 makes it the current file: only 2024-01 may go, although the
  // folder is still over the limit afterwards.
  log.Write(At("2024-02-20T12:00:00+08:00", "x"));
  EXPECT_EQ(Files(folder),
            (std::vector<std::string>{"2024-02.jsonl", "2024-03.jsonl", "2024-09.jsonl"}));
}

// Twelve files of 2,000,000 bytes make 24,000,000 bytes against a 20 MiB limit (20,971,520 bytes).
// Dropping one leaves 22,000,000, still over. Dropping two leaves 20,000,000 plus the new line,
// which is under. So 10 files remain, and the oldest left is the third month.
TEST(Oplog, TwelveFilesOfTwoMegabytesLoseTheOldestTwo) {
  TempDir dir;
  fs::path folder = dir.path() / "ops";
  fs::create_directories(folder);
  // 24 MB in all: two files must go to come under 20 MiB again (the new record included).
  for (int m = 1; m <= 12; ++m) {
    Fill(folder / fmt::format("2024-{:02d}.jsonl", m), 2'000'000);
  }
  Log log(folder);
  log.Write(At("2024-12-20T12:00:00+08:00", "x"));
  std::vector<std::string> names = Files(folder);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "2024-03.jsonl");
}

// The file holds a line longer than Log::kMaxLine, a line that is not JSON, and a last line
// without a line feed. The first two are skipped, and reading continues to the end.
TEST(Oplog, QuerySkipsAnOverLongLineAndReadsOn) {
  TempDir dir;
  fs::path folder = dir.path() / "ops";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "2025-01.jsonl", std::ios::binary);
    out << At("2025-01-01T00:00:00Z", "before").Encode() << "\n";
    Record huge = At("2025-01-01T00:00:01Z", "huge");
    huge.Reason = std::string(Log::kMaxLine + 10, 'r');
    out << huge.Encode() << "\n";
    out << "garbage line\n";
    out << At("2025-01-01T00:00:02Z", "after").Encode();  // no final line feed
  }
  Log log(folder);
  std::vector<Record> got = log.Query("", "", "", 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Op, "after");
  EXPECT_EQ(got[1].Op, "before");
}

// All 1100 records go into one file. A limit of 0 yields 100, and 5000 is capped at 1000. The op
// filter matches by prefix: "instance.players." finds "instance.players.op", which every odd i
// gets.
TEST(Oplog, QueryFiltersAndLimits) {
  TempDir dir;
  Log log(dir.path() / "ops");
  for (int i = 0; i < 1100; ++i) {
    log.Write(At("2025-01-01T00:00:00+08:00", i % 2 ? "instance.players.op" : "instance.start",
                 i % 3 ? "s1" : "s2", i % 5 ? "ui" : "schedule"));
  }
  EXPECT_EQ(log.Query("", "", "", 0).size(), 100u);
  EXPECT_EQ(log.Query("", "", "", 5000).size(), 1000u);
  std::vector<Record> players = log.Query("s1", "", "instance.players.", 1000);
  ASSERT_FALSE(players.empty());
  for (const auto& r : players) {
    EXPECT_EQ(r.Op, "instance.players.op");
    EXPECT_EQ(r.Inst, "s1");
  }
  std::vector<Record> sched = log.Query("", "schedule", "", 1000);
  // Every fifth of the 1100 records, i = 0, 5, …, 1095, has source "schedule", which makes 220.
  // All 220 come back, although the oldest ones lie outside the newest 1000 lines. So the limit
  // counts matching records, not lines read.
  EXPECT_EQ(sched.size(), 220u);
  EXPECT_TRUE(log.Query("nobody", "", "", 10).empty());
}

// Case by case: "apiKey", "hotkey" and "key" are masked while "keyword" is not. An empty string,
// null and false are kept as they are. A pair whose "key" names a secret has its whole "value"
// masked, even an object. Masked members also come out sorted, with upper-case names first.
TEST(Oplog, RedactMasksSecretLookingMembers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"password":"hunter2","port":25565})", R"({"password":"***","port":25565})"},
      {R"({"apiKey":"k","hotkey":5,"keyword":"x"})",
       R"({"apiKey":"***","hotkey":"***","keyword":"x"})"},
      {R"({"token":"","enabled":true,"webhookUrl":null,"Secret":false})",
       R"({"Secret":false,"enabled":true,"token":"","webhookUrl":null})"},
      {R"({"pairs":[{"key":"rcon.password","value":"x"},{"key":"motd","value":"hi"}]})",
       R"({"pairs":[{"key":"rcon.password","value":"***"},{"key":"motd","value":"hi"}]})"},
      {R"({"pairs":[{"key":"rcon.password","value":{"a":1}},{"key":"m","value":{"token":1}}]})",
       R"({"pairs":[{"key":"rcon.password","value":"***"},{"key":"m","value":{"token":"***"}}]})"},
      {R"({"nested":{"credential":{"a":1},"list":[{"passwd":[1]}]}})",
       R"({"nested":{"credential":"***","list":[{"passwd":"***"}]}})"},
      {R"({"key":5})", R"({"key":"***"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    RawValue v;
    ASSERT_TRUE(ParseRaw(c.in, &v, nullptr));
    EXPECT_EQ(EncodeRaw(Redact(v)), c.want);
  }
}

TEST(Oplog, RedactMasksALargeBodyAtEveryLevel) {
  // As deep as arguments may nest, and wide at every level: about 1 MB of JSON.
  const int levels = kMaxJSONDepth - 2;
  std::string row = R"({"port":1.50,"token":"t","name":"服"})";
  std::string list = "[" + row;
  for (int i = 1; i < 400; ++i) list += "," + row;
  list += "]";
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"password":"p","list":)" + list + R"(,"next":)";
  text += "null";
  for (int i = 0; i < levels; ++i) text += "}";
  ASSERT_GT(text.size(), 900000u);

  RawValue v;
  RawParseError err;
  ASSERT_TRUE(ParseRaw(text, &v, &err)) << err.message;
  // The copying Redact and RedactInPlace must give the same text for the same input.
  RawValue masked = Redact(v);
  RedactInPlace(&v);
  EXPECT_EQ(EncodeRaw(masked), EncodeRaw(v));
  const RawValue* level = &v;
  for (int i = 0; i < levels; ++i) {
    ASSERT_TRUE(level->is_object()) << i;
    EXPECT_EQ(level->Find("password")->text, "***");
    const RawValue* items = level->Find("list");
    ASSERT_EQ(items->items.size(), 400u);
    for (const RawValue& item : items->items) {
      ASSERT_EQ(item.Find("token")->text, "***");
      ASSERT_EQ(item.Find("port")->text, "1.50");
      ASSERT_EQ(item.Find("name")->text, "服");
    }
    level = level->Find("next");
  }
  EXPECT_TRUE(level->is_null());
}

// Registry::Record removes "inst" from the logged arguments. The remaining number text survives in
// Args, in the encoded line and in the record's JSON() tree.
TEST(Oplog, RecordKeepsNumbersAsWritten) {
  TempDir dir;
  auto log = std::make_shared<Log>(dir.path() / "ops");
  Registry reg(log);
  const std::string args = R"({"big":12345678901234567890123,"inst":"s1","n":1.50,"z":-0})";
  reg.Record({.Source = "schedule"}, "demo.set", args, std::nullopt, {});
  std::vector<Record> got = log->Query("", "", "", 10);
  ASSERT_EQ(got.size(), 1u);
  const std::string want = R"({"big":12345678901234567890123,"n":1.50,"z":-0})";
  EXPECT_EQ(got[0].Args, want);
  EXPECT_NE(got[0].Encode().find(R"("args":)" + want), std::string::npos);
  // The record as a document writes its arguments back unchanged.
  EXPECT_NE(util::Dump(got[0].JSON()).find(R"("args":)" + want), std::string::npos);
}

// 1500 ms plus 999 µs is logged as 1500, truncated rather than rounded. Arguments holding only
// "inst" are logged as an empty string. Query is newest first, so got[0] is the restart and got[1]
// is the failed stop.
TEST(Oplog, RecordOfRegistryLiftsInstanceAndMasks) {
  TempDir dir;
  auto log = std::make_shared<Log>(dir.path() / "ops");
  Registry reg(log);
  reg.Record({.Source = "schedule", .Actor = "定时任务"}, "music.stop",
             R"({"inst":"s1","reason":"服务器停止了"})", Error("失败了"),
             std::chrono::milliseconds(1500) + std::chrono::microseconds(999));
  reg.Record({.Source = "schedule"}, "instance.restart", R"({"inst":"s1"})", std::nullopt, {});
  std::vector<Record> got = log->Query("s1", "", "", 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Op, "music.stop");
  EXPECT_EQ(got[1].Args, R"({"reason":"服务器停止了"})");
  EXPECT_FALSE(got[1].OK);
  EXPECT_EQ(got[1].Err, "失败了");
  EXPECT_EQ(got[1].MS, 1500);
  EXPECT_EQ(got[1].Actor, "定时任务");
  EXPECT_EQ(got[0].Args, "");
  EXPECT_TRUE(got[0].OK);
}

// A plain file where the folder should be makes creating the log folder fail. Write reports this
// as exactly one application-log line instead of failing the caller.
TEST(Oplog, WriteFailureGoesToTheApplicationLog) {
  TempDir dir;
  Fill(dir.path() / "blocker", 1);  // a file where the folder should be
  std::vector<std::string> lines;
  std::mutex mu;
  util::LogCapture capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Log log(dir.path() / "blocker" / "ops");
  log.Write(At("2025-01-01T00:00:00Z", "x"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("写操作记录失败: "), std::string::npos);
}

}  // namespace
}  // namespace th::ops
