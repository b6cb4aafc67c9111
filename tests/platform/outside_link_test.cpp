/*
 * Tests the path from a page's link to the system opener. CheckExternalURL accepts only
 * well-formed http or https addresses up to kMaxOutsideURLBytes and returns them unchanged.
 * EscapeStrayPercent turns any "%" that does not start a two-hex-digit escape into "%25".
 * RunOpener runs a program with the address as its one argument and reports the exit code.
 * OpenExternalURL checks the address first, then starts the opener and reports a later failure
 * through a callback and OpenURLFailedJS.
 */
#include "platform/outside_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::platform {
namespace {

using testsupport::ScopedTempDir;

// Each case is either accepted unchanged or refused with an exact message, grouped as bad byte,
// scheme, host and form errors.
TEST(OutsideLink, CheckTable) {
  // An empty expected error means the address must be accepted.
  const std::string ok;
  const std::string bad_byte = "地址里有空格、引号或别的不该出现的字符";
  const std::string scheme = "只能打开 http 或 https 开头的网址";
  const std::string host = "网址里没有主机名";
  const std::string form = "地址的格式不对";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://example.com/path?q=1#top", ok},
      {"HTTPS://Example.COM/", ok},
      {"http://127.0.0.1:8080/x", ok},
      {"http://[::1]:80/", ok},
      {"http://user:pw@host.example/", ok},
      {"http://a@b@c.example/", ok},
      {"http://example.com/100%", ok},
      {"http://example.com/%zz%2F", ok},
      {"https://example.com/%E4%B8%AD", ok},
      {"", "地址是空的"},
      {"http://exa mple.com/", bad_byte},
      {"http://example.com/\t", bad_byte},
      {"http://example.com/中文", bad_byte},
      {"http://example.com/\"", bad_byte},
      {"http://example.com/\x7f", bad_byte},
      {"mailto:someone@example.com", scheme},
      {"file:///etc/passwd", scheme},
      {"javascript:alert(1)", scheme},
      {"ftp://example.com/", scheme},
      {"example.com/page", scheme},
      {"//example.com/page", scheme},
      {"http:example.com", host},
      {"http:/example.com", host},
      {"http:///example.com", host},
      {"http://:80/", host},
      {"http://user@/x", host},
      {"https://", host},
      {"://example.com", form},
      {"1http://example.com", form},
      {"http://example.com:port/", form},
      {"http://[::1/", form},
  };
  // SCOPED_TRACE puts the failing URL into every assertion message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckExternalURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.url);  // the opener gets the text exactly as the page sent it
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// An address of exactly kMaxOutsideURLBytes bytes passes and one more byte is refused, so the
// limit counts bytes and includes the maximum.
TEST(OutsideLink, LengthLimitIsInclusive) {
  std::string base = "http://example.com/";
  // The 19-byte base is padded with 'a' up to the limit, so at_limit.size() equals
  // kMaxOutsideURLBytes.
  std::string at_limit = base + std::string(kMaxOutsideURLBytes - base.size(), 'a');
  EXPECT_TRUE(CheckExternalURL(at_limit));
  auto over = CheckExternalURL(at_limit + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "地址太长");
}

// A "%" is kept only when two hex digits of either case follow it. In "%%41" the first "%" is
// stray and becomes "%25", while "%41" stays.
TEST(OutsideLink, EscapeStrayPercentTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"100%", "100%25"},     {"%zz", "%25zz"},       {"%2F", "%2F"},      {"%2f%41", "%2f%41"},
      {"%4", "%254"},         {"%", "%25"},           {"%%41", "%25%41"},  {"a%g1b", "a%25g1b"},
      {"no percent", "no percent"}, {"", ""},
  };
  // Input with no "%" at all, including empty input, comes back unchanged.
  for (const Case& c : cases) EXPECT_EQ(EscapeStrayPercent(c.in), c.out) << c.in;
}

// The generated call does nothing when the page has not defined __thOpenURLFailed. The message
// becomes a JSON-style string literal with quotes and the newline escaped.
TEST(OutsideLink, FailureScriptCallsThePageOnlyWhenDefined) {
  EXPECT_EQ(OpenURLFailedJS("打不开 \"x\"\n</script>"),
            "window.__thOpenURLFailed && window.__thOpenURLFailed(\"打不开 \\\"x\\\"\\n</script>\")");
}

// Writes a fake opener that records its arguments and ends with `code`.
std::string FakeOpener(const ScopedTempDir& dir, const std::string& out, int code) {
  // The exit code is part of the file name, so openers with different codes can sit in one folder.
  std::string path = (dir.path() / ("opener" + std::to_string(code))).string();
  // The script prints each argument on its own line into out and exits with code. Mode 0755 makes
  // it runnable.
  EXPECT_TRUE(util::WriteFile(path,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out +
                                  "\nexit " + std::to_string(code) + "\n",
                              0755));
  return path;
}

TEST(OutsideLink, RunOpenerPassesOneArgumentAndReportsTheExitCode) {
  ScopedTempDir dir;
  std::string out = (dir.path() / "args").string();
  // The "$(...)" and quotes have to reach the opener as literal text.
  std::string url = "http://example.com/?a=$(touch%20x)&b='c'";
  ASSERT_TRUE(RunOpener(url, FakeOpener(dir, out, 0)));
  // Exactly one line, equal to the URL, shows it arrived as one argument with no shell expansion.
  EXPECT_EQ(*util::ReadFile(out), url + "\n");
  Status failed = RunOpener(url, FakeOpener(dir, out, 4));
  ASSERT_FALSE(failed);
  // A nonzero exit becomes an error whose message names the exit code.
  EXPECT_NE(failed.error().message().find("退出码 4"), std::string::npos) << failed.error().message();
  // A program that does not exist gives a start failure, not an exit code.
  Status missing = RunOpener(url, (dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("无法启动"), std::string::npos);
}

// The opener exits with 3 after OpenExternalURL has already returned success, so the failure can
// only arrive through on_fail. The mutex and condition variable hand it back to the test thread.
TEST(OutsideLink, OpenReportsLateFailuresToTheCallbackAndRefusesWithoutIt) {
  ScopedTempDir dir;
  std::string out = (dir.path() / "args").string();
  std::mutex mu;
  std::condition_variable cv;
  std::string reported;
  bool called = false;
  // Records the first report and wakes the waiting test.
  auto on_fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    reported = e.message();
    called = true;
    cv.notify_all();
  };
  ASSERT_TRUE(OpenExternalURL("https://example.com/a", on_fail, FakeOpener(dir, out, 3)));
  {
    std::unique_lock lock(mu);
    // Waits up to 20 seconds for the callback instead of assuming any timing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return called; }));
  }
  // rfind at position 0 checks only that the message starts with this text, whatever detail
  // follows.
  EXPECT_EQ(reported.rfind("用默认浏览器打开 https://example.com/a 失败：系统没能打开它", 0), 0u)
      << reported;
  // A refused text never reaches the opener nor the callback.
  called = false;
  std::string never = (dir.path() / "never").string();
  // The file address is refused by the check before any process starts.
  Status refused = OpenExternalURL("file:///etc/passwd", on_fail, FakeOpener(dir, never, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "只能打开 http 或 https 开头的网址");
  // The opener would have created never had it run, so its absence shows it did not run.
  EXPECT_FALSE(std::filesystem::exists(never));
  std::lock_guard lock(mu);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace th::platform
