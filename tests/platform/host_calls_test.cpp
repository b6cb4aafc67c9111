/*
 * Tests the bridge between the web page and the host: ReadHostCall parses one JSON message {"fn",
 * "arg"} into a name and a string argument and refuses anything else. HostFunctionNames lists the
 * functions the window exposes, in order. HostBindingScript(origin) is the page-side script that
 * defines those functions. RunBinding runs that script under node and prints what it defined and
 * what it posted.
 */
#include "platform/host_calls.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::platform {
namespace {

TEST(HostCalls, ReadsOnlyCallsOfKnownFunctions) {
  // A string arg is copied into arg unchanged.
  auto open = ReadHostCall(R"({"fn":"hostOpenURL","arg":"https://example.com/"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->name, "hostOpenURL");
  EXPECT_EQ(open->arg, "https://example.com/");
  // A JSON null arg reads as an empty string.
  auto ready = ReadHostCall(R"({"fn":"hostReady","arg":null})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->arg, "");
  // A message with no arg at all is still accepted.
  EXPECT_TRUE(ReadHostCall(R"({"fn":"hostWinMin"})"));
  // Refused: a name outside the known list, a non-string fn, a top-level array, text that is not
  // JSON, an object or number as arg, and empty input.
  for (const char* bad : {R"({"fn":"eval","arg":null})", R"({"fn":1})", R"(["hostReady"])", "not json",
                          R"({"fn":"hostOpenURL","arg":{"x":1}})", R"({"fn":"hostOpenURL","arg":5})", ""}) {
    EXPECT_FALSE(ReadHostCall(bad)) << bad;
  }
  // The whole message here is just over 70000 bytes, and it is refused even though fn and arg are
  // valid.
  EXPECT_FALSE(ReadHostCall(R"({"fn":"hostOpenURL","arg":")" + std::string(70000, 'a') + "\"}"));
}

TEST(HostCalls, TheNamesTheWindowBinds) {
  // The order is checked as well as the contents, and the 11 names match the "have":11 count the
  // binding test expects.
  std::vector<std::string> names(HostFunctionNames().begin(), HostFunctionNames().end());
  EXPECT_EQ(names, (std::vector<std::string>{"hostWinDrag", "hostWinMin", "hostWinMaxToggle", "hostWinClose",
                                             "hostWinIsMax", "hostDblClickTime", "hostCloseAck", "hostWinHide",
                                             "hostWinQuit", "hostOpenURL", "hostReady"}));
}

// Runs the binding script in node with a stand-in window whose message channel records
// what is posted; prints the recorded calls and which functions exist.
std::string RunBinding(const std::string& origin, const std::string& page_origin, bool top) {
  // Holds the generated script for the node run and is removed when RunBinding returns.
  testsupport::ScopedTempDir dir;
  std::string js = "const posted = [];\n"
                   "const window = {webkit: {messageHandlers: {tarnhold: {postMessage: (m) => {"
                   " posted.push(m); return Promise.resolve(); }}}}};\n"
                   "window.top = " + std::string(top ? "window" : "{}") + ";\n"
                   "const location = {origin: " + "'" + page_origin + "'};\n" +
                   HostBindingScript(origin) +
                   "\nconst have = Object.keys(Object.getOwnPropertyDescriptors(window)).filter(k => k.startsWith('host'));\n"
                   "if (window.hostOpenURL) { window.hostOpenURL('https://x.example/'); window.hostReady(); }\n"
                   "console.log(JSON.stringify({have: have.length, posted}));\n";
  // node is given the script as a file path rather than inline text.
  std::string path = (dir.path() / "binding.js").string();
  EXPECT_TRUE(util::WriteFile(path, js));
  // Merging stderr into stdout puts any node error into the returned text, so a script error makes
  // the exact comparisons fail.
  FILE* p = ::popen(("node " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closing the pipe waits for node to end.
  if (p != nullptr) ::pclose(p);
  return out;
}

// Skips rather than fails on hosts without node.
TEST(HostCalls, TheBindingScriptDefinesTheFunctionsOnlyInTheAppsTopFrame) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string origin = "http://127.0.0.1:27333";
  // Same origin and top frame: all 11 functions exist, and the two calls are posted as {fn, arg},
  // with hostReady's missing argument posted as null.
  EXPECT_EQ(RunBinding(origin, origin, true),
            "{\"have\":11,\"posted\":[{\"fn\":\"hostOpenURL\",\"arg\":\"https://x.example/\"},"
            "{\"fn\":\"hostReady\",\"arg\":null}]}\n");
  // A page whose origin differs from the app's gets no host functions, so nothing is posted.
  EXPECT_EQ(RunBinding(origin, "https://evil.example", true), "{\"have\":0,\"posted\":[]}\n");
  // A page with the right origin in a frame other than the top one also gets nothing.
  EXPECT_EQ(RunBinding(origin, origin, false), "{\"have\":0,\"posted\":[]}\n");
}

}  // namespace
}  // namespace th::platform
