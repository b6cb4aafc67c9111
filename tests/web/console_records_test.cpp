#include "web/console_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ops/raw_json.h"
#include "procutil/console.h"
#include "util/plain_json.h"
#include "util/text.h"
#include "web/http.h"
#include "web/stream.h"

namespace th::web {
namespace {

// The plain check said the slow way: byte by byte, then the whole line as UTF-8.
bool ReferencePlain(std::string_view line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return util::ValidUTF8(line);
}

// Lines that sit on every edge of the check: each byte value at each position of short
// lines (on both sides of 8- and 16-byte blocks), UTF-8 sequences whole, cut and wrong at
// every position, and bytes that need escaping after bytes from 0x80 on.
std::vector<std::string> TrickyLines() {
  std::vector<std::string> lines = {"", "a", "\"", "\\", "\x7f", "\x80", "\xff", "中", "é"};
  const std::string base = "[12:34:56] [Server thread/INFO]: <Steve> hello world";
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string line = base.substr(0, len);
        line[at] = static_cast<char>(b);
        lines.push_back(line);
      }
    }
  }
  const std::vector<std::string> pieces = {"é",        "中",           "😀",
                                           "\xC3",     "\xE4\xB8",     "\xF0\x9F\x98",
                                           "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                           "\x80\x80", "\xFE",         "\x7f",
                                           "\"",       "\\",           "\t",
                                           "\x1b[0m",  "\x00\x00"};
  for (const std::string& piece : pieces) {
    for (size_t len = 0; len <= 48; ++len) {
      std::string line = base.substr(0, len);
      lines.push_back(line + piece);
      lines.push_back(piece + line);
      for (size_t at = 0; at <= len; ++at) {
        std::string mid = line;
        mid.insert(at, piece);
        lines.push_back(mid);
        // A byte that needs escaping after valid UTF-8, and valid UTF-8 after one.
        lines.push_back("中文" + mid + "\"");
        lines.push_back(mid + "中文\x01");
      }
    }
  }
  std::string long_line(1000, 'x');
  lines.push_back(long_line);
  for (const char* bad : {"\"", "\\", "\n", "\x80", "中"}) {
    lines.push_back(long_line + bad);
    lines.push_back(bad + long_line);
    lines.push_back(long_line.substr(0, 500) + bad + long_line.substr(0, 499));
  }
  return lines;
}

TEST(PlainJSON, AgreesWithTheByteByByteCheckOnEveryTrickyLine) {
  size_t plain = 0;
  for (const std::string& line : TrickyLines()) {
    bool want = ReferencePlain(line);
    ASSERT_EQ(util::PlainJSON(line), want) << "line of " << line.size() << " bytes: " << line;
    plain += want;
    // A plain line is its own JSON string, as the encoder writes it.
    if (want) {
      ASSERT_EQ(ops::QuoteJSON(line), "\"" + line + "\"") << line;
    }
  }
  EXPECT_GT(plain, 1000u);  // the table holds both kinds
}

class Collect : public DataSink {
 public:
  bool Write(std::string_view text) override {
    writes.emplace_back(text);
    return fail_after-- > 0;
  }
  std::vector<std::string> writes;
  int fail_after = 1 << 30;
};

procutil::Chunks AsChunks(const std::vector<std::string>& lines, size_t per_chunk) {
  procutil::Chunks chunks;
  for (size_t from = 0; from < lines.size(); from += per_chunk) {
    auto block = std::make_shared<procutil::LineBlock>();
    size_t to = std::min(lines.size(), from + per_chunk);
    for (size_t i = from; i < to; ++i) block->Add(lines[i]);
    chunks.emplace_back(block, 0, block->size());
  }
  return chunks;
}

TEST(RecordWriter, WritesEveryLineAsTheEncoderWouldInPiecesOfAbout64KiB) {
  std::vector<std::string> lines = TrickyLines();
  lines.push_back(std::string(200 * 1024, 'y'));  // one record longer than a piece
  lines.push_back("after the long one");
  std::string want;
  size_t longest = 0;
  for (const std::string& line : lines) {
    std::string record = Record(ops::QuoteJSON(line));
    longest = std::max(longest, record.size());
    want += record;
  }
  Collect data;
  EventSink sink(data, {}, std::make_shared<std::atomic<bool>>(false), -1);
  RecordWriter writer(sink);
  ASSERT_TRUE(writer.Add(AsChunks(lines, 777)));
  ASSERT_TRUE(writer.Flush());
  ASSERT_GT(data.writes.size(), 10u);
  std::string got;
  for (size_t i = 0; i < data.writes.size(); ++i) {
    const std::string& w = data.writes[i];
    if (i + 1 < data.writes.size()) {
      EXPECT_GE(w.size(), 64u * 1024) << "write " << i;
    }
    EXPECT_LT(w.size(), 64u * 1024 + longest) << "write " << i;
    got += w;
  }
  EXPECT_TRUE(got == want) << "the records differ from the encoder's";
}

TEST(RecordWriter, StopsAtTheFirstFailedWriteAndStartsEachStreamEmpty) {
  std::vector<std::string> lines(5000, std::string(100, 'z'));
  Collect data;
  data.fail_after = 1;
  EventSink sink(data, {}, std::make_shared<std::atomic<bool>>(false), -1);
  RecordWriter writer(sink);
  EXPECT_FALSE(writer.Add(AsChunks(lines, 1000)));
  EXPECT_EQ(data.writes.size(), 2u);  // the first piece, then the one that failed

  Collect fresh;
  EventSink other(fresh, {}, std::make_shared<std::atomic<bool>>(false), -1);
  RecordWriter empty(other);
  EXPECT_TRUE(empty.Flush());
  EXPECT_TRUE(fresh.writes.empty());  // nothing gathered, nothing written
}

}  // namespace
}  // namespace th::web
