#include "inst/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "inst/temp_dir.h"
#include "support/free_port.h"
#include "util/thread_start.h"

namespace th::inst {
namespace {

using testing::TempDir;

// A TCP listener held by the test on 127.0.0.1 at a free port; `reuse` sets
// SO_REUSEADDR as the game server's socket has it.
class Listener {
 public:
  explicit Listener(bool reuse = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~Listener() { Close(); }
  int port() const { return ntohs(addr_.sin_port); }
  int fd() const { return fd_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

TEST(CheckBindPort, HeldPortGivesTheBusyText) {
  Listener held;
  for (const char* host : {"127.0.0.1", "", "localhost"}) {
    for (const char* network : {"tcp", "tcp4"}) {
      SCOPED_TRACE(std::string(host) + " " + network);
      Status s = checkBindPort(network, host, held.port());
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(),
                fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", held.port()));
      EXPECT_TRUE(IsPortBusy(s.error()));
    }
  }
}

// Without a thread to ask the name service on, an address written as numbers is still
// checked at once; a name counts as free, as one that does not resolve in time does.
TEST(CheckBindPort, WithoutAThreadANumericAddressIsStillChecked) {
  Listener held;
  util::ThreadStartFailure failure(0);
  Status s = checkBindPort("tcp4", "127.0.0.1", held.port());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsPortBusy(s.error()));
  EXPECT_TRUE(checkBindPort("tcp", "localhost", held.port()).ok());
  EXPECT_EQ(failure.refused(), 2);
}

TEST(CheckBindPort, FreePortAndForeignAddressCountAsFree) {
  const int port = testsupport::FreePort();
  EXPECT_TRUE(checkBindPort("tcp", "127.0.0.1", port).ok());
  EXPECT_TRUE(checkBindPort("tcp", "", port).ok());
  Listener held;
  // An address that is not one of this machine's: the bind fails, the port counts as free.
  EXPECT_TRUE(checkBindPort("tcp", "203.0.113.7", held.port()).ok());
  EXPECT_TRUE(checkBindPort("tcp", "no-such-host.invalid", held.port()).ok());
}

// The port of a server that just stopped with players connected: its listener is gone,
// only connections in TIME_WAIT remain. Java binds it (SO_REUSEADDR), so it is free.
TEST(CheckBindPort, PortHeldOnlyByTimeWaitConnectionsIsFree) {
  Listener server(/*reuse=*/true);
  const int port = server.port();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, server.addr(), sizeof(sockaddr_in)), 0);
  int served = ::accept(server.fd(), nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The server side closes first, so its end of the connection waits in TIME_WAIT.
  ::close(served);
  char byte;
  ASSERT_EQ(::read(client, &byte, 1), 0);  // the server's FIN arrived
  ::close(client);
  server.Close();

  // Without SO_REUSEADDR the port cannot be bound: the connection still holds it.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = ::bind(plain, server.addr(), sizeof(sockaddr_in));
  int err = errno;
  ::close(plain);
  ASSERT_NE(rc, 0) << "no TIME_WAIT connection on port " << port;
  ASSERT_EQ(err, EADDRINUSE);

  EXPECT_TRUE(checkBindPort("tcp", "127.0.0.1", port).ok());
  EXPECT_TRUE(checkBindPort("tcp4", "", port).ok());
  EXPECT_TRUE(checkBindPort("tcp", "", port).ok());
}

TEST(CheckBindPort, MapsBindErrors) {
  Status reserved = bindErrnoStatus(80, EACCES);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().message(),
            "端口 80 用不了：1024 以下的端口要管理员权限才能用，换个端口试试");
  EXPECT_TRUE(IsPortBusy(reserved.error()));
  Status busy = bindErrnoStatus(25565, EADDRINUSE);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "端口 25565 被别的程序占着，换个端口或关掉占用它的程序");
  EXPECT_TRUE(bindErrnoStatus(25565, EADDRNOTAVAIL).ok());
  EXPECT_TRUE(bindErrnoStatus(25565, 0).ok());
  EXPECT_FALSE(IsPortBusy(Error("端口 1 被别的程序占着，换个端口或关掉占用它的程序")));
}

TEST(ServerPort, ReadsALeadingPositiveInteger) {
  struct Case {
    const char* props;  // nullptr: no file
    int want;
  } cases[] = {
      {.props = "server-port= 25570 \n", .want = 25570},
      {.props = "server-port=25570abc\n", .want = 25570},
      {.props = "server-port=+25571\n", .want = 25571},
      {.props = "server-port=0\n", .want = 25565},
      {.props = "server-port=-5\n", .want = 25565},
      {.props = "server-port=abc\n", .want = 25565},
      {.props = "server-port=99999999999\n", .want = 25565},
      {.props = "motd=x\n", .want = 25565},
      {.props = "server-port 25580\nserver-port:25581\n", .want = 25581},
      {.props = nullptr, .want = 25565},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props ? c.props : "no file");
    TempDir dir;
    if (c.props) dir.Write("server.properties", c.props);
    EXPECT_EQ(ServerPort(dir.path()), c.want);
  }
}

TEST(StartPort, DecidesWhatToTest) {
  struct Case {
    const char* name;
    const char* core;
    const char* props;
    std::vector<std::string> extra;
    PortTest want;
  } cases[] = {
      {.name = "missing file",
       .core = "paper",
       .props = nullptr,
       .want = {.network = "tcp", .host = "", .port = 25565, .test = true}},
      {.name = "port zero", .core = "paper", .props = "server-port= 0\n", .want = {}},
      {.name = "proxy", .core = "velocity", .props = "server-port=25577\n", .want = {}},
      {.name = "bracketed ip",
       .core = "fabric",
       .props = "server-ip=[::1]\nserver-port=25570\n",
       .want = {.network = "tcp", .host = "::1", .port = 25570, .test = true}},
      {.name = "ipv4 stack",
       .core = "paper",
       .props = "server-ip= 10.0.0.2 \n",
       .extra = {"-Djava.net.preferIPv4Stack=TRUE"},
       .want = {.network = "tcp4", .host = "10.0.0.2", .port = 25565, .test = true}},
      {.name = "last preferIPv4Stack wins",
       .core = "paper",
       .props = "",
       .extra = {"-Djava.net.preferIPv4Stack=true", "-Djava.net.preferIPv4Stack=false"},
       .want = {.network = "tcp", .host = "", .port = 25565, .test = true}},
      {.name = "brackets only",
       .core = "paper",
       .props = "server-ip=[]\n",
       .want = {.network = "tcp", .host = "[]", .port = 25565, .test = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.props) dir.Write("server.properties", c.props);
    Settings s;
    s.Core = c.core;
    PortTest got = startPort(s, dir.path(), c.extra);
    EXPECT_EQ(got.test, c.want.test);
    if (!c.want.test) continue;
    EXPECT_EQ(got.network, c.want.network);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
  }
}

}  // namespace
}  // namespace th::inst
