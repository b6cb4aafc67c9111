/*
 * Tests LocalConn, a TCP client connection to a local port, against a listening socket that the
 * test reads and writes directly. Dial takes a port, an absolute deadline and an optional stop
 * token. Read, Write and the per-direction deadlines report failures as errors tagged
 * ErrConnDeadline or ErrConnClosed. Close may be called from another thread and ends a Read that
 * is already waiting.
 */
#include "platform/local_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/free_port.h"

namespace th::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Dials with a 3 second deadline, records a test failure with the error text, and returns nullptr
// when the dial fails.
std::shared_ptr<LocalConn> Connect(int port) {
  auto c = LocalConn::Dial(port, Clock::now() + 3s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

// A listening socket whose accepted side the test drives directly.
struct Server {
  // Port 0 left in the zeroed address makes the kernel pick a free loopback port, which
  // getsockname then reads back into port.
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The bind result is not checked, so a failed bind only shows up later as a wrong port or a
    // failed dial.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The accepted side is closed only if Accept was called and the test has not already closed it.
  ~Server() {
    if (peer >= 0) ::close(peer);
    ::close(fd);
  }
  // Dial can finish before this runs because the listen backlog queues the connection.
  void Accept() { peer = ::accept(fd, nullptr, nullptr); }
  // -1 marks a descriptor that is not open.
  int fd = -1, peer = -1, port = 0;
};

TEST(LocalConn, ReadsWritesAndSeesThePeersEnd) {
  Server s;
  auto c = Connect(s.port);
  ASSERT_TRUE(c);
  // Accept comes after Connect, and the backlog holds the connection until then.
  s.Accept();
  EXPECT_EQ(c->Port(), s.port);
  ASSERT_TRUE(c->Write("ping"));
  char buf[16];
  // All 4 bytes of "ping" arrive in a single read of the accepted side.
  ASSERT_EQ(::read(s.peer, buf, sizeof buf), 4);
  ASSERT_EQ(::write(s.peer, "pong", 4), 4);
  auto n = c->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pong");
  ::close(s.peer);
  s.peer = -1;
  // Once the peer has closed, Read succeeds with 0 bytes as the end-of-stream signal, not an
  // error.
  auto end = c->Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(LocalConn, ARefusedOrCancelledDialFails) {
  // Nothing listens on a free port, so the dial is refused at once, and that failure is not
  // reported as a deadline.
  auto refused = LocalConn::Dial(testsupport::FreePort(), Clock::now() + 3s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrConnDeadline));
  std::stop_source stop;
  // The stop is requested before Dial starts, so the dial ends with ErrConnClosed even though a
  // server is listening.
  stop.request_stop();
  Server s;
  auto cancelled = LocalConn::Dial(s.port, Clock::now() + 3s, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrConnClosed));
  // Port 0 cannot be dialled.
  EXPECT_FALSE(LocalConn::Dial(0, Clock::now() + 3s));
}

TEST(LocalConn, AReadDeadlinePasses) {
  Server s;
  auto c = Connect(s.port);
  ASSERT_TRUE(c);
  // The peer never writes, so the Read waits until the 50ms deadline and then fails with
  // ErrConnDeadline.
  c->SetReadDeadline(Clock::now() + 50ms);
  char buf[4];
  auto r = c->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConnDeadline));
}

// The peer never reads, so writes of 1 MiB, up to 256 of them, fill the socket buffers until a
// Write blocks past the 200ms deadline.
TEST(LocalConn, AWriteDeadlinePassesWhenThePeerDoesNotRead) {
  Server s;
  auto c = Connect(s.port);
  ASSERT_TRUE(c);
  c->SetWriteDeadline(Clock::now() + 200ms);
  const std::string chunk(1 << 20, 'x');
  Status st;
  // The loop stops at the first failed Write, and that failure must be the deadline.
  for (int i = 0; i < 256 && st; ++i) st = c->Write(chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrConnDeadline));
}

TEST(LocalConn, CloseFromAnotherThreadBreaksABlockedRead) {
  Server s;
  auto c = Connect(s.port);
  ASSERT_TRUE(c);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c->Close();
  });
  char buf[4];
  auto r = c->Read(buf, sizeof buf);  // no deadline: only Close ends it
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConnClosed));
  // The exact message text of a closed connection is part of what is tested.
  EXPECT_EQ(r.error().message(), "连接已关闭");
  EXPECT_TRUE(c->Closed());
  // Write after Close fails with ErrConnClosed.
  EXPECT_TRUE(c->Write("x").error().Is(ErrConnClosed));
  // Calling Close again does nothing.
  c->Close();  // again: nothing
}

}  // namespace
}  // namespace th::platform
