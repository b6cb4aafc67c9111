// The front's listener and every connection it accepts are close-on-exec from the moment
// they exist, so that no program the application starts (a browser the opener starts)
// keeps the port or a connection open.
#include <gtest/gtest.h>

#include <string>

#include "support/descriptors.h"
#include "support/eventually.h"
#include "web/front_fixture.h"
#include "web/raw_client.h"

namespace th::web {
namespace {

using testing::FrontTest;
using testing::Get;
using testing::RawClient;
using testsupport::Eventually;

TEST_F(FrontTest, ListenerAndConnectionsAreCloseOnExec) {
  Start();
  // One connection whose request a request thread holds, one that waits in the reactor.
  RawClient held(front_->port());
  ASSERT_TRUE(held.Send(Get("/hold")));
  RawClient idle(front_->port());
  ASSERT_TRUE(Eventually([&] { return handled_ == 1 && front_->OpenConnections() == 2; }));

  // The front's sockets have its port as their own; the test's clients have others.
  int front_sockets = 0;
  for (const testsupport::OwnSocket& s : testsupport::OwnInternetSockets()) {
    if (s.local_port != front_->port()) continue;
    ++front_sockets;
    EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd;
  }
  EXPECT_EQ(front_sockets, 3);  // the listener and the two connections

  Release();
  EXPECT_NE(held.ReadUntil("ok").find("ok"), std::string::npos);
}

}  // namespace
}  // namespace th::web
