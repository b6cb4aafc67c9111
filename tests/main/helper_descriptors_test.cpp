// What the program starts through the desktop (the browser opener for its page, at start
// and when a second start asks for it, the folder opener, the folder dialogs) keeps
// nothing of it: a browser those helpers leave running holds only its standard streams,
// and once the program has quit, its port is free although that browser lives on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/program_child.h"
#include "support/descriptors.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::DescriptorsOf;
using testsupport::Eventually;
using testsupport::kOnlyNullStreams;
using testsupport::ScopedTempDir;

// Stand-ins for xdg-open, zenity and kdialog first on PATH. Each leaves a process behind
// as a browser would (it lives while `hold` exists) and notes its id in pids/<name>-<n>.
// zenity then fails, so that the program tries kdialog too, which picks `picked`.
struct Helpers {
  fs::path bin, pids, hold, picked;

  explicit Helpers(const ScopedTempDir& dir)
      : bin(dir.path() / "bin"),
        pids(dir.path() / "pids"),
        hold(dir.path() / "hold"),
        picked(dir.path() / "picked") {
    fs::create_directories(bin);
    fs::create_directories(pids);
    fs::create_directories(picked);
    EXPECT_TRUE(util::WriteFile(hold, ""));
    const std::string script = "#!/bin/sh\n( while [ -e '" + hold.string() +
                               "' ]; do sleep 0.05; done ) </dev/null >/dev/null 2>&1 &\n"
                               "note='" +
                               pids.string() +
                               "/'$(basename \"$0\")-$$\n"
                               "echo $! > \"$note.part\" && mv \"$note.part\" \"$note\"\n"
                               "case $(basename \"$0\") in\n"
                               "  zenity) exit 2 ;;\n"
                               "  kdialog) printf '%s\\n' '" +
                               picked.string() +
                               "' ;;\n"
                               "esac\n";
    for (const char* name : {"xdg-open", "zenity", "kdialog"}) {
      EXPECT_TRUE(util::WriteFile(bin / name, script, 0755));
    }
  }

  // How many processes each helper left behind so far, by helper.
  std::map<std::string, int> Counts() const {
    std::map<std::string, int> n;
    for (const auto& e : fs::directory_iterator(pids)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".part")) ++n[name.substr(0, name.rfind('-'))];
    }
    return n;
  }

  // The ids of the processes left behind.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pids)) {
      if (e.path().extension() == ".part") continue;
      std::string pid = util::ReadFile(e.path()).value_or("");
      out.push_back(pid.substr(0, pid.find('\n')));
    }
    return out;
  }
};

// Whether a new listener can take 127.0.0.1:`port` (as the program's next start would).
bool PortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

TEST(HelperDescriptors, WhatTheProgramStartsKeepsNothingOfIt) {
  ScopedTempDir dir;
  Helpers helpers(dir);
  const char* path = std::getenv("PATH");
  const testprog::ChildOptions options{
      .env = {"DISPLAY=:99", "PATH=" + helpers.bin.string() + ":" + (path ? path : "/usr/bin")},
      .leave_out = {"tarnhold-window.so"}};
  Child program(dir, {"-port", "0"}, options);
  auto started = program.WaitForStart();
  ASSERT_TRUE(started) << program.stderr_text();
  // Without the window the page opens in the browser.
  ASSERT_TRUE(Eventually([&] { return helpers.Counts()["xdg-open"] == 1; }))
      << program.stderr_text();

  httplib::Client client("127.0.0.1", started->port);
  const httplib::Headers token = {{"X-Token", started->token}};
  const std::string folder = nlohmann::json{{"path", dir.path().string()}}.dump();
  auto opened = client.Post("/api/openpath", token, folder, "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200) << opened->body;
  auto picked = client.Post("/api/pickdir", token, "", "application/json");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->status, 200) << picked->body;
  EXPECT_NE(picked->body.find(helpers.picked.filename().string()), std::string::npos)
      << picked->body;

  // A second start asks the running program to open its page once more.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "data" / "running.json"); }));
  Child second(dir, {"-port", "0"}, options);
  EXPECT_EQ(second.Wait(), 1) << second.stderr_text();

  const std::map<std::string, int> all = {{"kdialog", 1}, {"xdg-open", 3}, {"zenity", 1}};
  ASSERT_TRUE(Eventually([&] { return helpers.Counts() == all; })) << program.stderr_text();
  const std::vector<std::string> left = helpers.Left();
  // Their standard streams become /dev/null just after they were noted.
  for (const std::string& pid : left) {
    EXPECT_TRUE(Eventually([&] { return DescriptorsOf(pid) == kOnlyNullStreams; }))
        << "process " << pid << ": " << ::testing::PrintToString(DescriptorsOf(pid));
  }

  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(), 0) << program.stderr_text();
  for (const std::string& pid : left) {
    EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "process " << pid << " ended too early";
  }
  EXPECT_TRUE(PortIsFree(started->port));
}

}  // namespace
}  // namespace th::main
