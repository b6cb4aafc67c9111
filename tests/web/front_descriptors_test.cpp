// The front's listener and every connection it accepts are close-on-exec from the moment
// they exist, so that no program the application starts (a browser the opener starts)
// keeps the port or a connection open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "web/front_fixture.h"
#include "web/raw_client.h"

namespace th::web {
namespace {

namespace fs = std::filesystem;
using testing::FrontTest;
using testing::Get;
using testing::RawClient;
using testsupport::Eventually;

struct FrontSocket {
  int fd;
  bool close_on_exec;
};

// This process's sockets whose own address has `port`: the front's listener and the
// connections it accepted (the test's clients have ports of their own).
std::vector<FrontSocket> SocketsOnPort(int port) {
  std::vector<FrontSocket> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (!fs::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin6_family != AF_INET && addr.sin6_family != AF_INET6) continue;
    if (ntohs(addr.sin6_port) != port) continue;  // same offset in sockaddr_in
    out.push_back({fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return out;
}

TEST_F(FrontTest, ListenerAndConnectionsAreCloseOnExec) {
  Start();
  // One connection whose request a request thread holds, one that waits in the reactor.
  RawClient held(front_->port());
  ASSERT_TRUE(held.Send(Get("/hold")));
  RawClient idle(front_->port());
  ASSERT_TRUE(Eventually([&] { return handled_ == 1 && front_->OpenConnections() == 2; }));

  const std::vector<FrontSocket> sockets = SocketsOnPort(front_->port());
  EXPECT_EQ(sockets.size(), 3u);  // the listener and the two connections
  for (const FrontSocket& s : sockets) EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd;

  Release();
  EXPECT_NE(held.ReadUntil("ok").find("ok"), std::string::npos);
}

}  // namespace
}  // namespace th::web
