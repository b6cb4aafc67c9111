#include "platform/port_owners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/process_tree.h"
#include "platform/system_info.h"
#include "support/free_port.h"
#include "support/held_socket.h"

namespace th::platform {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed at the end.
class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("port-owners-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories((path_ / rel).parent_path());
    fs::create_symlink(target, path_ / rel);
  }

 private:
  fs::path path_;
};

const char kTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One table row: local "<hex address>:<hex port>", state, inode.
std::string Row(int sl, const std::string& local, const std::string& st, unsigned long inode) {
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kAny6 = "00000000000000000000000000000000";

// A process tree with sockets on port 25565 (0x63DD):
//   tcp  listener 1001 (pids 300 and 1000 share it), a connection 1002 (pid 200),
//        a listener on 8080 (1003, no holder), a listener without an inode
//   tcp6 listener 1004 (pids 200 and 300)
//   udp  2001 (pid 500), 2003 on the last line, which has no line feed (pid 800);
//   udp6 2002 (pids 500 and 600)
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tcp = kTitles;
    tcp += Row(0, "00000000:63DD", "0A", 1001);
    tcp += Row(1, "0100007F:63DD", "01", 1002);
    tcp += Row(2, "0100007F:1F90", "0A", 1003);
    tcp += Row(3, "0100007F:63DD", "0A", 0);
    t_.Write("net/tcp", tcp);
    std::string tcp6 = kTitles;
    tcp6 += Row(0, kAny6 + ":63DD", "0A", 1004);
    t_.Write("net/tcp6", tcp6);
    std::string udp = kTitles;
    udp += Row(0, "00000000:63DD", "07", 2001);
    std::string last = Row(1, "0100007F:63DD", "07", 2003);
    udp += last.substr(0, last.size() - 1);
    t_.Write("net/udp", udp);
    std::string udp6 = kTitles;
    udp6 += "garbage line\n";
    udp6 += Row(1, kAny6 + ":63DD", "07", 2002);
    t_.Write("net/udp6", udp6);
    t_.Link("300/fd/5", "socket:[1001]");
    t_.Link("300/fd/6", "socket:[1004]");
    t_.Link("300/exe", "/opt/jdk/bin/java");
    t_.Link("1000/fd/3", "socket:[1001]");
    t_.Link("200/fd/3", "socket:[1002]");
    t_.Link("200/fd/4", "socket:[1004]");
    t_.Link("200/fd/5", "/dev/null");
    t_.Link("200/exe", "/usr/local/bin/tarnhold (deleted)");
    t_.Link("500/fd/9", "socket:[2001]");
    t_.Link("500/fd/10", "socket:[2002]");
    t_.Link("600/fd/2", "socket:[2002]");
    t_.Link("800/fd/2", "socket:[2003]");
    t_.Link("700/fd/1", "pipe:[2001]");
    t_.Link("self", "300");
    t_.Write("400/status", "no fd folder, no exe\n");
  }
  TempTree t_;
};

TEST_F(FakeProc, OwnersInTableOrderEachOnce) {
  struct Case {
    int port;
    bool udp;
    std::vector<int> want;
  } cases[] = {
      // The IPv4 listener's holders first (ascending), then the IPv6 one's new ones;
      // the connection's process 200 counts only through its IPv6 listener.
      {.port = 25565, .udp = false, .want = {300, 1000, 200}},
      {.port = 25565, .udp = true, .want = {500, 800, 600}},
      {.port = 8080, .udp = false, .want = {}},  // a socket no process holds
      {.port = 8080, .udp = true, .want = {}},
      {.port = 1234, .udp = false, .want = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + (c.udp ? "/udp" : "/tcp"));
    EXPECT_EQ(portOwners(c.port, c.udp, t_.path()), c.want);
    // The check of one process agrees, for holders, other processes and no process.
    for (int pid : {200, 300, 400, 500, 600, 700, 800, 1000, 0, -1}) {
      const bool owner = std::find(c.want.begin(), c.want.end(), pid) != c.want.end();
      EXPECT_EQ(portHeldBy(c.port, c.udp, pid, t_.path()), owner) << pid;
    }
  }
}

TEST_F(FakeProc, UnreadableTablesGiveNoOwners) {
  EXPECT_TRUE(portOwners(25565, false, t_.path() / "missing").empty());
  fs::remove(t_.path() / "net/tcp");
  fs::remove(t_.path() / "net/tcp6");
  EXPECT_TRUE(portOwners(25565, false, t_.path()).empty());
}

TEST_F(FakeProc, ProgramNamesAreTheExecutablesFileName) {
  EXPECT_EQ(processName(300, t_.path()), "java");
  EXPECT_EQ(processName(200, t_.path()), "tarnhold");  // replaced since it started
  EXPECT_EQ(processName(400, t_.path()), "");
  EXPECT_EQ(processName(0, t_.path()), "");
  EXPECT_EQ(processName(99999, t_.path()), "");
}

TEST_F(FakeProc, ProcessGroupIsTheFifthStatField) {
  // The name may hold spaces and parentheses; fields count from the last ")".
  t_.Write("300/stat", "300 (java) S 1 300 300 0 -1 4194560\n");
  t_.Write("1000/stat", "1000 (my (odd) name) S 300 300 300 0\n");
  t_.Write("200/stat", "200 (tarnhold) S 1 200 200\n");
  t_.Write("800/stat", "800 (cut");
  EXPECT_EQ(processGroup(300, t_.path()), 300);
  EXPECT_EQ(processGroup(1000, t_.path()), 300);
  EXPECT_EQ(processGroup(800, t_.path()), 0);
  EXPECT_EQ(processGroup(400, t_.path()), 0);  // no stat file
  EXPECT_EQ(processGroup(0, t_.path()), 0);
}

TEST_F(FakeProc, PortHeldOnlyWhenEveryListenerIsInTheGroup) {
  t_.Write("300/stat", "300 (java) S 1 300 300\n");
  t_.Write("1000/stat", "1000 (helper) S 300 300 300\n");
  t_.Write("200/stat", "200 (tarnhold) S 1 200 200\n");
  // 25565 is held by 300, 1000 (group 300) and 200 (another group).
  EXPECT_FALSE(portHeldBy(25565, 300, t_.path()));
  fs::remove(t_.path() / "200/fd/4");                // 200 lets go of the IPv6 listener
  EXPECT_TRUE(portHeldBy(25565, 300, t_.path()));    // the leader and its child
  EXPECT_FALSE(portHeldBy(25565, 1000, t_.path()));  // 300 is not in 1000's group
  EXPECT_FALSE(portHeldBy(8080, 300, t_.path()));    // nobody seen: not held
  EXPECT_FALSE(portHeldBy(25565, 0, t_.path()));
}

TEST(BaseExe, LastElementWithEitherSeparator) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {.in = R"(C:\Program Files\Java\bin\java.exe)", .out = "java.exe"},
      {.in = "/usr/lib/jvm/bin/java", .out = "java"},
      {.in = R"(mixed/dir\prog)", .out = "prog"},
      {.in = "java", .out = "java"},
      {.in = "dir/", .out = ""},
      {.in = "", .out = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseExe(c.in), c.out);
  }
}

// A socket of this test: listening (TCP) or bound (UDP) on 127.0.0.1.
struct Held : testsupport::HeldSocket {
  explicit Held(bool udp) : HeldSocket(udp) { EXPECT_TRUE(ok()); }
};

TEST(PortOwners, FindsThisProcessOnTheRealSystem) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    Held h(udp);
    EXPECT_EQ(portOwners(h.port(), udp), std::vector<int>{SelfPid()});
    EXPECT_TRUE(portHeldBy(h.port(), udp, SelfPid()));
    EXPECT_FALSE(canBindPort(h.port(), udp));
  }
  EXPECT_EQ(SelfPid(), static_cast<int>(::getpid()));
  EXPECT_EQ(processName(SelfPid()), baseExe(ExecutablePath().value()));
}

TEST(CanBindPort, FreePortCanBeTakenAgainAfterTheTest) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    const int port = testsupport::FreePort();
    EXPECT_TRUE(canBindPort(port, udp));
    EXPECT_TRUE(canBindPort(port, udp));  // the test itself let go of it
    EXPECT_TRUE(portOwners(port, udp).empty());
  }
  EXPECT_FALSE(canBindPort(0, false));
  EXPECT_FALSE(canBindPort(70000, true));
}

TEST(ListenLoopbackPort, TakesAFreePortAndRefusesAHeldOne) {
  const int picked = ListenLoopbackPort(0);
  ASSERT_GT(picked, 0);
  EXPECT_EQ(ListenLoopbackPort(picked), picked);  // closed again at once
  Held h(false);
  EXPECT_EQ(ListenLoopbackPort(h.port()), 0);
  EXPECT_TRUE(portHeldBy(h.port(), SelfPid()));
  EXPECT_FALSE(portHeldBy(h.port(), 1));
  EXPECT_EQ(ListenLoopbackPort(-1), 0);
  EXPECT_EQ(ListenLoopbackPort(65536), 0);
}

}  // namespace
}  // namespace th::platform
