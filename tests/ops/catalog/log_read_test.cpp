// Bounded reads of log and crash files: heads, tails read backwards, searches with
// context, on real files in a temporary folder.
#include "ops/catalog/log_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class LogRead : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, std::string_view bytes) {
    fs::path p = dir_.path() / name;
    EXPECT_TRUE(util::WriteFile(p, bytes));
    return p.string();
  }
  // "line 1\n" ... "line n\n"
  static std::string Numbered(int n, std::string_view prefix = "line ") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
    return s;
  }
  testsupport::ScopedTempDir dir_;
};

TEST(Utf8Cut, NeverEndsInsideACharacter) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  struct Case {
    size_t max, want;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {7, 5}, {8, 8}, {100, 8}};
  for (const auto& c : cases) EXPECT_EQ(utf8Cut(s, c.max), c.want) << c.max;
  EXPECT_EQ(utf8Cut("\x80\x80\x80\x80\x80\x80", 5), 5u);  // not UTF-8: cut where asked
}

TEST_F(LogRead, ReadLimitedStopsAtTheLimit) {
  std::string p = Write("a.txt", "0123456789");
  EXPECT_EQ(*readLimited(p, 4), "0123");
  EXPECT_EQ(*readLimited(p, 100), "0123456789");
  EXPECT_FALSE(readLimited((dir_.path() / "missing").string(), 4).ok());
}

TEST_F(LogRead, NothingButRegularFilesIsRead) {
  fs::path fifo = dir_.path() / "latest.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block an ordinary open and read for ever.
  auto r = readLimited(fifo.string(), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("不是普通文件"), std::string::npos);
  EXPECT_FALSE(tailFile(fifo.string(), 10).ok());
  EXPECT_FALSE(searchFile(fifo.string(), "x", 50, 2).ok());
  EXPECT_FALSE(tailFile(dir_.path().string(), 10).ok());
}

TEST_F(LogRead, TailCases) {
  struct Case {
    std::string name, bytes;
    int n;
    Lines want;
  } cases[] = {
      {"ends with a line feed, fewer lines than asked", "a\nb\nc\n", 10, {"a", "b", "c"}},
      {"no final line feed", "a\nb\nc", 2, {"b", "c"}},
      {"CRLF", "a\r\nb\r\nc\r\n", 2, {"b", "c"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "first\nsecond\n",
       5,
       {"first", "second"}},
      {"GBK", "\xB7\xFE\xCE\xF1\xC6\xF7\r\n\xD6\xD0\xCE\xC4\r\n", 5, {"服务器", "中文"}},
      {"empty file", "", 5, {}},
      {"blank lines inside stay", "a\n\nb\n", 5, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tailFile(Write("t.log", c.bytes), c.n);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LogRead, TailOfATwentyMegabyteLogKeepsItsCharacters) {
  // 3-byte characters: the backward read starts inside one almost surely, and a decode of
  // that partial first line would fail the UTF-8 test and turn everything into GBK.
  std::string log;
  int n = 0;
  while (log.size() < 20u * 1024 * 1024)
    log += "第" + std::to_string(++n) + "行：服务器运行中，一切正常\n";
  std::string p = Write("latest.log", log);
  auto got = tailFile(p, 1000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(got->front(), "第" + std::to_string(n - 999) + "行：服务器运行中，一切正常");
  EXPECT_EQ(got->back(), "第" + std::to_string(n) + "行：服务器运行中，一切正常");
}

TEST_F(LogRead, TailReadsAtMostEightMegabytes) {
  // Four lines of 3 MiB: the last 8 MiB hold the end of one line and two whole ones.
  std::string big(3u * 1024 * 1024, 'x');
  std::string p = Write("big.log", "A" + big + "\nB" + big + "\nC" + big + "\nD" + big + "\n");
  auto got = tailFile(p, 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).substr(0, 2), "Cx");
  EXPECT_EQ(got->at(1).substr(0, 2), "Dx");
  // One line longer than the read: no whole line to give.
  std::string p2 = Write("one.log", std::string(9u * 1024 * 1024, 'y'));
  EXPECT_EQ(*tailFile(p2, 10), Lines{});
}

TEST_F(LogRead, SearchContextAtTheEdges) {
  std::string p = Write("s.log", "Needle first\nb\nc\nd\ne\nlast NEEDLE");
  auto got = searchFile(p, "needle", 50, 2);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->matches.size(), 2u);
  EXPECT_TRUE(got->scannedAll);
  EXPECT_EQ(util::Dump(logMatchJSON(got->matches[0])),
            R"({"line":1,"text":"Needle first","after":["b","c"]})");
  EXPECT_EQ(util::Dump(logMatchJSON(got->matches[1])),
            R"({"line":6,"text":"last NEEDLE","before":["d","e"]})");
}

TEST_F(LogRead, SearchNeighbouringHits) {
  std::string p = Write("s.log", "x1\nhit a\nhit b\ny\nz\n");
  auto got = searchFile(p, "hit", 50, 2);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->matches.size(), 2u);
  EXPECT_EQ(got->matches[0].before, Lines{"x1"});
  EXPECT_EQ(got->matches[0].after, (Lines{"hit b", "y"}));
  EXPECT_EQ(got->matches[1].before, (Lines{"x1", "hit a"}));
  EXPECT_EQ(got->matches[1].after, (Lines{"y", "z"}));
}

TEST_F(LogRead, SearchLimitFiftyAndFiftyOne) {
  for (int hits : {50, 51}) {
    SCOPED_TRACE(hits);
    std::string p = Write("m.log", Numbered(hits, "match "));
    auto got = searchFile(p, "MATCH", 50, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->matches.size(), 50u);
    EXPECT_EQ(got->scannedAll, hits == 50);
  }
  auto none = searchFile(Write("n.log", "a\nb\n"), "zzz", 50, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->matches.empty());
  EXPECT_TRUE(none->scannedAll);
}

TEST_F(LogRead, SearchGBKAndCRLF) {
  // "[12:00:00] 服务器启动\r\n玩家 Steve 加入\r\n出现错误 ERROR\r\n" in GBK.
  std::string gbk =
      "[12:00:00] \xB7\xFE\xCE\xF1\xC6\xF7\xC6\xF4\xB6\xAF\r\n"
      "\xCD\xE6\xBC\xD2 Steve \xBC\xD3\xC8\xEB\r\n"
      "\xB3\xF6\xCF\xD6\xB4\xED\xCE\xF3 ERROR\r\n";
  auto got = searchFile(Write("g.log", gbk), "错误", 50, 2);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->matches.size(), 1u);
  EXPECT_EQ(got->matches[0].line, 3);
  EXPECT_EQ(got->matches[0].text, "出现错误 ERROR");
  EXPECT_EQ(got->matches[0].before, (Lines{"[12:00:00] 服务器启动", "玩家 Steve 加入"}));
}

TEST_F(LogRead, SearchAnOverLongLineInItsFirstMegabyteAndReadOn) {
  // The 1 MiB cut falls inside the last "文": it is dropped whole.
  std::string head(1024 * 1024 - 20, 'a');
  std::string line =
      head + "中文needle" + "bbbbbbb" + "文" + std::string(2 * 1024 * 1024, 'b') + "late";
  std::string p = Write("long.log", "before\n" + line + "\nafter needle\n");
  auto got = searchFile(p, "needle", 50, 2);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->matches.size(), 2u);
  EXPECT_EQ(got->matches[0].line, 2);
  EXPECT_LE(got->matches[0].text.size(), 1024u * 1024);
  EXPECT_EQ(got->matches[0].text, head + "中文needle" + "bbbbbbb");
  EXPECT_EQ(got->matches[1].line, 3);
  EXPECT_EQ(got->matches[1].before.at(0), "before");
  EXPECT_TRUE(got->scannedAll);
  // Text beyond the first megabyte of a line is not searched.
  auto late = searchFile(p, "late", 50, 2);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->matches.empty());
}

TEST_F(LogRead, SearchStopsAfterSixtyFourMegabytes) {
  std::string p = Write("huge.log", "needle\n");
  ASSERT_EQ(::truncate(p.c_str(), 65 * 1024 * 1024), 0);  // sparse zeros after the line
  auto got = searchFile(p, "needle", 50, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->matches.size(), 1u);
  EXPECT_FALSE(got->scannedAll);
}

}  // namespace
}  // namespace th::ops::catalog
