// port.check through Registry.Do: ports this test holds, a port a running fake server
// holds, the instances configured for a port, and the bind test that answers when no
// owner can be seen.
#include "ops/catalog/port_ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "inst/port.h"
#include "platform/system_info.h"
#include "support/held_socket.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::CatalogTest;
using testing::kAssistant;

// A socket of this test: listening (TCP) or bound (UDP) on 127.0.0.1.
struct HeldPort : testsupport::HeldSocket {
  // Fails the test at construction if the socket could not be opened. With port 0, the port
  // actually bound is read back through port().
  explicit HeldPort(bool udp, int port = 0) : HeldSocket(udp, port) { EXPECT_TRUE(ok()); }
};

// port.check names a process by the base name of its executable, so this is what it should report
// for the test binary itself.
std::string SelfName() { return platform::baseExe(platform::ExecutablePath().value()); }

using PortOps = CatalogTest;

// A TCP port held by this process lists one owner with its pid, its process name and the flag
// marking this program. The whole reply is compared as dumped JSON, so key order matters too.
TEST_F(PortOps, PortHeldByThisProgramNamesItsOwner) {
  Build();
  HeldPort tcp(false);
  OrderedJson got =
      Value("port.check", R"({"port":)" + std::to_string(tcp.port()) + R"(,"proto":"tcp"})");
  OrderedJson want = {
      {"port", tcp.port()},
      {"tcp",
       {{"free", false},
        {"owners",
         OrderedJson::array(
             {{{"pid", platform::SelfPid()}, {"process", SelfName()}, {"tarnhold", true}}})}}}};
  EXPECT_EQ(util::Dump(got), util::Dump(want));

  HeldPort udp(true);
  got = Value("port.check", R"({"port":)" + std::to_string(udp.port()) + R"(,"proto":"udp"})",
              kAssistant);
  // With proto udp only the udp part is answered, and the assistant may call this read directly.
  EXPECT_FALSE(got.contains("tcp"));
  ASSERT_EQ(got["udp"]["owners"].size(), 1u);
  EXPECT_EQ(got["udp"]["owners"][0]["pid"], platform::SelfPid());
  EXPECT_EQ(got["udp"]["free"], false);
}

// Without proto both protocols are checked. A free port gives just free true for each, with no
// owners and no note.
TEST_F(PortOps, FreePortHasNoOwnersAndNoNote) {
  Build();
  const int port = testsupport::FreePort();
  OrderedJson got = Value("port.check", R"({"port":)" + std::to_string(port) + "}");
  EXPECT_EQ(util::Dump(got),
            fmt::format(R"({{"port":{},"tcp":{{"free":true}},"udp":{{"free":true}}}})", port));
}

// The client's local port belongs to a connected socket, not a listener or a bound UDP socket, so
// port.check must not list an owner for it.
TEST_F(PortOps, ConnectingSocketIsNoOwner) {
  Build();
  HeldPort server(false);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname fills addr with the client's own end, so this is the ephemeral local port, not the
  // server's.
  const int from = ntohs(addr.sin_port);

  OrderedJson got =
      Value("port.check", R"({"port":)" + std::to_string(from) + R"(,"proto":"tcp"})");
  EXPECT_FALSE(got["tcp"].contains("owners")) << util::Dump(got);
  ::close(client);
}

// alpha and beta are configured for the same port (beta through server.properties), while gamma
// keeps the default. Only alpha and beta appear under instances, each with its status.
TEST_F(PortOps, InstancesConfiguredForThePortAndTheServerHoldingIt) {
  fs::path alpha = FakeServer("alpha");
  const int port = inst::ServerPort(alpha);
  fs::path beta = Server("beta", {{"createdAt", "2024-04-01T08:30:00Z"}});
  ASSERT_TRUE(util::WriteFile(beta / "server.properties", fmt::format("server-port={}\n", port)));
  Server("gamma");  // the default port
  // The fake server binds its port while it runs.
  ASSERT_TRUE(util::WriteFile(alpha / "fakeserver.properties", "bindPort=true\n"));
  Build();

  const std::string args = R"({"port":)" + std::to_string(port) + R"(,"proto":"tcp"})";
  // While alpha is stopped, the port is free yet still reported as configured for both instances.
  OrderedJson idle = Value("port.check", args);
  EXPECT_EQ(idle["tcp"], (OrderedJson{{"free", true}}));
  EXPECT_EQ(util::Dump(idle["instances"]),
            R"([{"instance":"alpha","status":"stopped"},{"instance":"beta","status":"stopped"}])");

  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));
  // Once alpha runs, the fake server's java process owns the port. The owner is matched to
  // instance alpha and lacks the flag reserved for this program.
  OrderedJson busy = Value("port.check", args);
  ASSERT_TRUE(busy["tcp"].contains("owners")) << util::Dump(busy);
  OrderedJson owner = busy["tcp"]["owners"][0];
  EXPECT_EQ(owner["pid"], Inst("alpha")->PID());
  EXPECT_EQ(owner["process"], "java");
  EXPECT_EQ(owner["instance"], "alpha");
  EXPECT_FALSE(owner.contains("tarnhold"));
  EXPECT_EQ(busy["tcp"]["free"], false);
  EXPECT_EQ(busy["instances"][0], (OrderedJson{{"instance", "alpha"}, {"status", "running"}}));

  EXPECT_EQ(Value("instance.kill", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
}

TEST_F(PortOps, BadArgumentsAreRefused) {
  Build();
  // The rejected arguments are port 0 and 65536 (out of range), sctp (not a protocol), a missing
  // port, and a port given as a string.
  for (const char* args : {R"({"port":0})", R"({"port":65536})", R"({"port":80,"proto":"sctp"})",
                           R"({"proto":"tcp"})", R"({"port":"80"})"}) {
    SCOPED_TRACE(args);
    DoResult r = Do("port.check", args);
    EXPECT_FALSE(r.ok());
  }
  auto op = reg_->Op("port.check");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Title, "检查端口占用");
  EXPECT_EQ(op->Level, Level::R);
  // As a read at level R, port.check has no preview.
  EXPECT_FALSE(op->Preview);
}

// With the owners hidden (an empty process tree), the bind test decides.
TEST(PortStateOf, WithoutVisibleOwnersTheBindTestDecides) {
  // The temp folder is passed as the process root, so the owner scan finds nothing and only the
  // bind attempt can tell.
  testsupport::ScopedTempDir proc;
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    // Free once let go: no other test is given it meanwhile.
    const int port = testsupport::FreePort();
    {
      HeldPort held(udp, port);
      // Held on 127.0.0.1, so the bind on all interfaces fails.
      portState busy = portStateOf(port, udp, {}, proc.path());
      EXPECT_FALSE(busy.free);
      EXPECT_TRUE(busy.owners.empty());
      EXPECT_EQ(
          util::Dump(ToJson(busy)),
          R"({"free":false,"note":"端口被占用了，但没查到是哪个程序（可能需要管理员权限）"})");
    }
    // Once the socket is closed, the bind succeeds and the state is just free, with no note.
    EXPECT_EQ(util::Dump(ToJson(portStateOf(port, udp, {}, proc.path()))), R"({"free":true})");
  }
}

}  // namespace
}  // namespace th::ops::catalog
