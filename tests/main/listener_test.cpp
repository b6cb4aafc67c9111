/*
 * Tests which host the program listens on and how Listener::Open picks a port. A taken port or one
 * outside 0 to 65535 makes Open fall back to a port the system picks, and an error comes only when
 * that fallback fails too. A listener bound to all interfaces reports itself LAN-active.
 */
#include "main/listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
#include "support/held_socket.h"
#include "web/front.h"
#include "web/http.h"

namespace th::main {
namespace {

TEST(ListenHost, AllInterfacesOnlyWithLanAndPassword) {
  EXPECT_EQ(ListenHost(false, ""), "127.0.0.1");
  EXPECT_EQ(ListenHost(true, ""), "127.0.0.1");
  // Only LAN and a password hash together open all interfaces; either one alone stays on loopback.
  EXPECT_EQ(ListenHost(false, "$2a$10$x"), "127.0.0.1");
  EXPECT_EQ(ListenHost(true, "$2a$10$x"), "0.0.0.0");
}

TEST(Listener, TakenPortFallsBackToARandomOneAndServes) {
  // The held TCP socket keeps this port taken, so Open has to fall back to another.
  testsupport::HeldSocket held(/*udp=*/false);
  ASSERT_TRUE(held.ok());
  auto l = Listener::Open("127.0.0.1", held.port());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GT((*l)->port(), 0);
  EXPECT_NE((*l)->port(), held.port());
  EXPECT_FALSE((*l)->lan_active());
  ASSERT_TRUE((*l)->front().Serve([](web::Request& req, web::Response& res) {
    if (req.path == "/ping") res.SetContent("pong", "text/plain");
  }));
  httplib::Client client("127.0.0.1", (*l)->port());
  auto res = client.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "pong");
  (*l)->Stop();
}

TEST(Listener, FreePortIsTakenAsAsked) {
  // Not one the system picks: given back, that could be another connection's end at once.
  const int free_port = testsupport::FreePort();
  auto l = Listener::Open("127.0.0.1", free_port);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->port(), free_port);
}

TEST(Listener, SecondListenerOnTheSamePortGetsAnotherPort) {
  auto first = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = Listener::Open("127.0.0.1", (*first)->port());
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->port(), (*first)->port());
}

TEST(Listener, PortOutOfRangeFallsBack) {
  for (int64_t port : {int64_t{-5}, int64_t{70000}}) {
    SCOPED_TRACE(port);
    // Both values lie outside the valid port range, so Open falls back instead of failing.
    auto l = Listener::Open("127.0.0.1", port);
    ASSERT_TRUE(l);
    EXPECT_GT((*l)->port(), 0);
  }
}

TEST(Listener, AllInterfacesMakesItLanActive) {
  auto l = Listener::Open(ListenHost(true, "$2a$10$x"), 0);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->lan_active());
  EXPECT_GT((*l)->port(), 0);
}

TEST(Listener, BothAttemptsFailingIsAnError) {
  // An address that belongs to no interface of this machine cannot be bound.
  auto l = Listener::Open("192.0.2.1", 27333);
  ASSERT_FALSE(l);
  // The message names port 0, so the error reported is that of the fallback, the second attempt.
  EXPECT_TRUE(l.error().message().starts_with("listen tcp 192.0.2.1:0: ")) << l.error().message();
}

TEST(Listener, StoppedListenerReleasesItsPort) {
  int port;
  {
    auto l = Listener::Open("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  // The first listener was destroyed at the end of the block above, and getting the same port
  // again shows that destroying it freed the port.
  auto again = Listener::Open("127.0.0.1", port);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->port(), port);
}

}  // namespace
}  // namespace th::main
