/*
 * Tests LineReader, which splits the bytes read from a file descriptor into lines, by feeding
 * input through a pipe from a writer thread. A table of cases pins down LF and CRLF endings, the
 * removal of only the one CR right before LF, a last line without LF, empty input, the cutting of
 * lines longer than a maximum, and byte-for-byte passthrough. Each case runs with writes of 1, 3
 * and 65536 bytes, so the result must not depend on how the data arrives. A second test sends many
 * lines through repeated buffer refills.
 */
#include "platform/process_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace th::platform {
namespace {

// Feeds `input` through a pipe in chunks of `chunk` bytes and collects the lines.
std::vector<std::string> ReadThroughPipe(const std::string& input, size_t max_line, size_t chunk) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The writer runs on its own thread so a large input cannot fill the pipe and block while
  // nothing reads. Closing fds[1] at the end gives the reader end of file, which ends the loop
  // below.
  std::jthread writer([&] {
    for (size_t at = 0; at < input.size(); at += chunk) {
      size_t n = std::min(chunk, input.size() - at);
      EXPECT_EQ(write(fds[1], input.data() + at, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  LineReader reader(fds[0], max_line);
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(&line)) lines.push_back(line);
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(LineReader, SplitsLinesTable) {
  struct Case {
    std::string name;
    std::string input;
    size_t max_line = LineReader::kDefaultMaxLine;
    std::vector<std::string> want;
  };
  // In the cut cases, a line of exactly two pieces followed by LF gives no extra empty line
  // ("abcdefgh" gives "abcd" and "efgh"). A real empty line after a cut line is still kept
  // ("abcd\n\n" gives "abcd" and "").
  const Case cases[] = {
      {.name = "lf", .input = "a\nb\n", .want = {"a", "b"}},
      {.name = "crlf and last line without lf", .input = "a\r\nb", .want = {"a", "b"}},
      {.name = "empty lines", .input = "\n\r\n\n", .want = {"", "", ""}},
      {.name = "cr inside a line stays", .input = "a\rb\n", .want = {"a\rb"}},
      {.name = "only the cr before lf goes", .input = "a\r\r\n", .want = {"a\r"}},
      {.name = "nothing", .input = "", .want = {}},
      {.name = "long line cut in pieces",
       .input = "abcdefghij\nk\n",
       .max_line = 4,
       .want = {"abcd", "efgh", "ij", "k"}},
      {.name = "line of exactly two pieces",
       .input = "abcdefgh\nk\n",
       .max_line = 4,
       .want = {"abcd", "efgh", "k"}},
      {.name = "empty line after a cut line stays",
       .input = "abcd\n\nk",
       .max_line = 4,
       .want = {"abcd", "", "k"}},
      {.name = "bytes pass unchanged",
       .input = std::string("\xff\xfe\x00z\n", 5),
       .want = {std::string("\xff\xfe\x00z", 4)}},
  };
  for (const Case& c : cases) {
    // Chunks of 1 split every CR from its LF across writes, chunks of 3 split lines in the middle,
    // and 1<<16 sends each input in one write.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(ReadThroughPipe(c.input, c.max_line, chunk), c.want);
    }
  }
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string input;
  // 20000 CRLF lines are written 4096 bytes at a time, so lines straddle the buffer refills. The
  // count must be exact, and the first and last lines must have their CR removed.
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\r\n";
  std::vector<std::string> lines = ReadThroughPipe(input, LineReader::kDefaultMaxLine, 4096);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[19999], "line 19999");
}

}  // namespace
}  // namespace th::platform
