/*
 * Tests TcpListenerInodes, which takes a port number and returns the socket inodes of the TCP
 * listeners on that port. Each inode is compared with the one fstat reports for a descriptor the
 * test holds. Small helpers read a descriptor's inode, search a list of inodes and open an IPv6
 * loopback listener where the machine has one. Both ends of a connection on the port and a
 * datagram socket bound to the same number must be left out. An IPv4 listener must come before an
 * IPv6 one. A port with no listener gives an empty list, and 0 or 65536 give no value at all.
 */
#include "platform/socket_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/free_port.h"
#include "support/held_socket.h"

namespace th::platform {
namespace {

// The inode from fstat is the number the listing is matched against. A failed fstat shows up as a
// test failure, not an abort.
unsigned long Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<unsigned long>(st.st_ino);
}

bool Has(const std::vector<unsigned long>& inodes, unsigned long inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

// A TCP listener on ::1 at `port`; -1 when the machine has no IPv6 loopback.
int ListenV6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // IPV6_V6ONLY keeps this socket to IPv6 alone, so it can bind the port the IPv4 listener already
  // holds.
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpListenerInodes, NamesTheListenersOfThePortOnly) {
  testsupport::HeldSocket listener(false);
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();

  // A connection to it: both its ends are on the machine, the accepted one on the same
  // port, and neither listens.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // This may be -1, and the expected number of listeners below depends on it.
  int v6 = ListenV6(port);

  auto inodes = TcpListenerInodes(port);
  ASSERT_TRUE(inodes.has_value());
  EXPECT_TRUE(Has(*inodes, Inode(listener.fd())));
  EXPECT_FALSE(Has(*inodes, Inode(accepted)));
  EXPECT_FALSE(Has(*inodes, Inode(client)));
  if (v6 >= 0) {
    ASSERT_EQ(inodes->size(), 2u);
    EXPECT_EQ(inodes->front(), Inode(listener.fd()));  // IPv4 first
    EXPECT_EQ(inodes->back(), Inode(v6));
    ::close(v6);
  } else {
    EXPECT_EQ(inodes->size(), 1u);
  }
  ::close(accepted);
  ::close(client);
}

TEST(TcpListenerInodes, NoneForAPortWithoutListenerAndNothingForAPortOutOfRange) {
  const int port = testsupport::FreePort();
  // A datagram socket on the same number is no listener.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  auto inodes = TcpListenerInodes(port);
  ::close(udp);
  EXPECT_TRUE(bound);
  ASSERT_TRUE(inodes.has_value());
  EXPECT_TRUE(inodes->empty());
  EXPECT_FALSE(TcpListenerInodes(0).has_value());
  EXPECT_FALSE(TcpListenerInodes(65536).has_value());
}

}  // namespace
}  // namespace th::platform
