/*
 * Checks the server-sent-events reader, which cuts a byte stream fed in pieces of any size into
 * events made of a name and joined data lines, enforcing limits on line and event size. Errors
 * from the consumer stop it. Also checks the watchdog, which runs its cancel callback once a
 * stream has stayed silent for a whole interval, and kickReader, which keeps it from firing while
 * data arrives.
 */
#include "ai/sse.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/eventually.h"

namespace th::ai {
namespace {

struct Got {
  std::vector<std::pair<std::string, std::string>> events;  // name, data
  Status st;
};

// Feeds `stream` in pieces of `step` bytes (0 = whole), then finishes.
Got Read(std::string_view stream, size_t step, size_t max_line = sseReader::kMaxLine) {
  Got g;
  sseReader r(max_line);
  auto on = [&](const sseEvent& e) -> Status {
    g.events.emplace_back(std::string(e.name), std::string(e.data));
    return Ok();
  };
  // A step of 0 becomes longer than the stream, so one Feed takes it all. Any failed Feed returns
  // at once without calling Finish.
  if (step == 0) step = stream.size() + 1;
  for (size_t i = 0; i < stream.size(); i += step) {
    g.st = r.Feed(stream.substr(i, step), on);
    if (!g.st) return g;
  }
  g.st = r.Finish(on);
  return g;
}

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(SseReader, Events) {
  struct Case {
    std::string name, stream;
    Events want;
  };
  // Only one space after the colon is dropped, and data lines join with newlines, a bare data line
  // adding an empty one. A lone CR is not a line end, and Finish delivers a last event that has no
  // blank line after it.
  const Case cases[] = {
      {"blank after colon is optional", "data:a\n\ndata: a\n\ndata:  a\n\n",
       {{"", "a"}, {"", "a"}, {"", " a"}}},
      {"data lines join", "data: x\ndata\ndata: y\n\n", {{"", "x\n\ny"}}},
      {"event names, later wins", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1"}}},
      {"event name alone is content", "event: ping\n\n", {{"ping", ""}}},
      {"comments and other fields give nothing", ": hi\nid: 5\nretry: 10\n\n: again\n\n", {}},
      {"comment does not end an event", "data: 1\n: c\ndata: 2\n\n", {{"", "1\n2"}}},
      {"CRLF reads like LF", "event: e\r\ndata: v\r\n\r\n", {{"e", "v"}}},
      {"lone CR ends nothing", "data: a\rb\n\n", {{"", "a\rb"}}},
      {"final event without blank line", "data: 1\n\ndata: last", {{"", "1"}, {"", "last"}}},
      {"blank lines before content skipped", "\n\n\ndata: z\n\n\n", {{"", "z"}}},
      {"each event starts fresh", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}},
  };
  for (const Case& c : cases) {
    // Each case is fed whole and in 1-, 3- and 7-byte pieces, so line and event boundaries fall
    // inside pieces.
    for (size_t step : {size_t(0), size_t(1), size_t(3), size_t(7)}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      Got g = Read(c.stream, step);
      EXPECT_TRUE(g.st.ok());
      EXPECT_EQ(g.events, c.want);
    }
  }
}

TEST(SseReader, LineLimitAtSixteenMiB) {
  const size_t max = sseReader::kMaxLine;
  // "data: " + payload + "\n" is exactly the limit.
  std::string ok = "data: " + std::string(max - 7, 'x') + "\n\n";
  // Pieces of 65536 and 1000003 bytes end at differing points inside the long line.
  for (size_t step : {size_t(0), size_t(65536), size_t(1000003)}) {
    Got g = Read(ok, step);
    ASSERT_TRUE(g.st.ok()) << step;
    ASSERT_EQ(g.events.size(), 1u);
    EXPECT_EQ(g.events[0].second.size(), max - 7);
    std::string over = "data: " + std::string(max - 6, 'x') + "\n\n";
    Got bad = Read(over, step);
    ASSERT_FALSE(bad.st.ok());
    EXPECT_TRUE(bad.st.error().Is(errLineTooLong));
    EXPECT_EQ(bad.st.error().message(), "SSE 单行过长");
  }
}

TEST(SseReader, SmallLimitsAndEventSize) {
  // With a limit of 8: "data: 1\n" (8 bytes) passes, a 9-byte line fails even unterminated.
  EXPECT_TRUE(Read("data: 1\n\n", 1, 8).st.ok());
  // "data: 12\n" is 9 bytes, and "data: 123" reaches 9 bytes with no newline at all.
  EXPECT_TRUE(Read("data: 12\n", 0, 8).st.error().Is(errLineTooLong));
  EXPECT_TRUE(Read("data: 123", 0, 8).st.error().Is(errLineTooLong));
  // Many short data lines cannot grow one event past the limit.
  EXPECT_TRUE(Read("data: 1\ndata: 2\ndata: 3\ndata: 4\ndata: 5\n\n", 2, 8).st.error().Is(errEventTooLong));
}

TEST(SseReader, ErrorFromConsumerStops) {
  sseReader r;
  int n = 0;
  // The consumer's error ends Feed at once and is returned unchanged, so the second event is never
  // delivered.
  Status st = r.Feed("data: 1\n\ndata: 2\n\n", [&](const sseEvent&) -> Status {
    n++;
    return Error("stop");
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(st.error().message(), "stop");
}

TEST(Watchdog, FiresOnceAfterSilence) {
  std::atomic<int> cancels{0};
  // After 20 ms with no kick the callback runs once; stop afterwards runs nothing more.
  watchdog w(std::chrono::milliseconds(20), [&] { cancels++; });
  EXPECT_TRUE(testsupport::Eventually([&] { return w.Fired(); }));
  EXPECT_EQ(cancels.load(), 1);
  w.stop();
  EXPECT_EQ(cancels.load(), 1);
}

TEST(Watchdog, KicksKeepItFromFiring) {
  // Kicks go on for five times the timer's length: without them it would have fired.
  constexpr auto kLimit = std::chrono::milliseconds(500);
  std::atomic<int> cancels{0};
  watchdog w(kLimit, [&] { cancels++; });
  // Each non-empty piece passed through kickReader kicks the watchdog and goes on to the inner
  // reader, which here accepts everything.
  kickReader k{&w, [](std::string_view) { return Ok(); }};
  const auto until = std::chrono::steady_clock::now() + 5 * kLimit;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(k(": keep-alive\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(w.Fired());
  EXPECT_EQ(cancels.load(), 0);
  // An empty piece is no sign of life; silence lets it fire.
  ASSERT_TRUE(k(""));
  EXPECT_TRUE(testsupport::Eventually([&] { return w.Fired(); }));
  EXPECT_EQ(cancels.load(), 1);
}

TEST(Watchdog, CancelsABlockedWaitAtOnce) {
  std::stop_source src;
  watchdog w(std::chrono::milliseconds(30), [&] { src.request_stop(); });
  // Stands for a read blocked on a silent connection: it ends only through the stop.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv and the predicate never holds, so only the stop token ends the wait.
  // wait_for returns false once stop is requested, about 30 ms in, long before 60 s.
  bool stopped = cv.wait_for(lock, src.get_token(), std::chrono::seconds(60), [] { return false; });
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(src.stop_requested());
  EXPECT_TRUE(w.Fired());
}

}  // namespace
}  // namespace th::ai
