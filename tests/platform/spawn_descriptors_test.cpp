// Every way the program starts a desktop helper (the browser opener, the folder opener, an
// outside link, the folder dialog, the start-up error box) hands it only its standard
// streams: a descriptor the program holds without close-on-exec (here a listening socket,
// as a library may leave one) reaches neither the helper nor what the helper leaves
// running, such as a browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/folder_dialog.h"
#include "platform/outside_link.h"
#include "support/descriptors.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::DescriptorsOf;
using testsupport::Eventually;
using testsupport::kOnlyNullStreams;
using testsupport::ScopedTempDir;

// A helper that leaves a process behind as a browser would (it lives while `hold` exists,
// so never past the test's folder) and notes that process's id in `pid_file`; as a
// dialog, it answers a folder path.
std::string StandIn(const ScopedTempDir& dir, const fs::path& pid_file, bool dialog) {
  const fs::path hold = dir.path() / "hold";
  EXPECT_TRUE(util::WriteFile(hold, ""));
  const fs::path path = dir.path() / "helper";
  EXPECT_TRUE(util::WriteFile(path,
                              "#!/bin/sh\n( while [ -e '" + hold.string() +
                                  "' ]; do sleep 0.05; done ) </dev/null >/dev/null 2>&1 &\n"
                                  "echo $! > '" +
                                  pid_file.string() + ".part'\nmv '" + pid_file.string() +
                                  ".part' '" + pid_file.string() + "'\n" +
                                  (dialog ? "printf /chosen\n" : ""),
                              0755));
  return path.string();
}

struct StartCase {
  const char* what;
  bool dialog;
  std::function<void(const std::string& helper)> start;
};

TEST(SpawnDescriptors, EveryHelperGetsOnlyTheStandardStreams) {
  // Listening on 127.0.0.1 without close-on-exec, as the program's listener once was.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(leaked, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(leaked, 4), 0);

  const StartCase cases[] = {
      {"browser opener", false,
       [](const std::string& h) { EXPECT_TRUE(OpenURL("http://127.0.0.1/", h)); }},
      {"folder opener", false, [](const std::string& h) { EXPECT_TRUE(OpenFolder("/srv", h)); }},
      {"outside link", false,
       [](const std::string& h) {
         EXPECT_TRUE(OpenExternalURL("https://example.com/a", nullptr, h));
       }},
      {"folder dialog", true,
       [](const std::string& h) {
         auto chosen = ShowFolderDialog(
             {.kind = FolderDialogKind::kZenity, .program = h, .title = "选择文件夹"});
         ASSERT_TRUE(chosen) << chosen.error().message();
         EXPECT_EQ(*chosen, "/chosen");
       }},
      {"start-up error box", false,
       [](const std::string& h) {
         const char* old = std::getenv("DISPLAY");
         const std::string saved = old != nullptr ? old : "";
         ::setenv("DISPLAY", ":99", 1);
         ShowStartupError("端口被占用", h);
         if (old != nullptr) {
           ::setenv("DISPLAY", saved.c_str(), 1);
         } else {
           ::unsetenv("DISPLAY");
         }
       }},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    c.start(StandIn(dir, pid_file, c.dialog));
    ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file); }));
    std::string pid = util::ReadFile(pid_file).value_or("");
    pid = pid.substr(0, pid.find('\n'));
    // Its standard streams become /dev/null just after it was noted.
    EXPECT_TRUE(Eventually([&] { return DescriptorsOf(pid) == kOnlyNullStreams; }))
        << ::testing::PrintToString(DescriptorsOf(pid));
  }
  ::close(leaked);
}

}  // namespace
}  // namespace th::platform
