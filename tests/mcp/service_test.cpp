/*
 * Tests the MCP service through its public calls and some internals. They cover the first
 * switch-on that makes a 64-hex token and settings.json, the runtime.json written by Start and
 * removed by Stop or switching off, bearer verdicts, and failures that keep the old state. They
 * also cover the capped client and session lists, name cleaning, identity parsing, process
 * liveness, and the voiding of MCP proposals on switch-off. Each service comes from Make over a
 * temporary data folder, an in-memory key store and a fake clock shared with the registry, so time
 * moves only by Advance, and a second Make reads back what the first saved.
 */
#include "mcp/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "ai/service.h"
#include "ops/demo_ops.h"
#include "ops/registry.h"
#include "support/scoped_temp_dir.h"
#include "mcp/memory_keys.h"
#include "util/files.h"

namespace th::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MemoryKeys;

class McpServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Make() {
    // The version and exe are fixed so runtime.json can be checked against them. The clock is the
    // same FakeClock the registry uses.
    return New(Options{.reg = reg.get(),
                       .dir = DataDir(tmp.path()),
                       .keys = keys,
                       .version = "3.1.1",
                       .exe = "/opt/tarnhold/tarnhold",
                       .clock = &clock});
  }
  fs::path File(const char* name) const { return DataDir(tmp.path()) / name; }
  OrderedJson Read(const char* name) const {
    auto text = util::ReadFile(File(name));
    // Gives a null JSON when the file cannot be read.
    return text ? *util::ParseOrderedJSON(*text) : OrderedJson();
  }

  testsupport::ScopedTempDir tmp;
  util::FakeClock clock{util::SysTime{} + 1000h};
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
  // The registry shares the fake clock, so proposals age with clock.Advance.
  std::shared_ptr<ops::Registry> reg = std::make_shared<ops::Registry>(nullptr, clock);
};

TEST_F(McpServiceTest, FirstSwitchOnMakesATokenAndTheFiles) {
  auto s = Make();
  EXPECT_FALSE(s->Enabled());
  EXPECT_FALSE(s->Status(true).tokenSet);
  ASSERT_TRUE(s->SetEnabled(true).ok());

  const std::string token = keys->values[kTokenName];
  EXPECT_EQ(token.size(), 64u);
  // The token is 64 lowercase hex characters.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*s->Token(), token);
  EXPECT_EQ(Read("settings.json"), OrderedJson({{"enabled", true}}));
  EXPECT_FALSE(fs::exists(File("runtime.json"))) << "no runtime file before the port is known";

  // Start takes the bound port and a second port. runtime.json records the first, 27400.
  s->Start(27400, 27333);
  OrderedJson rt = Read("runtime.json");
  EXPECT_EQ(rt["v"], 1);
  EXPECT_EQ(rt["pid"], ::getpid());
  EXPECT_EQ(rt["port"], 27400);
  EXPECT_EQ(rt["exe"], "/opt/tarnhold/tarnhold");
  EXPECT_EQ(rt["version"], "3.1.1");
  EXPECT_TRUE(util::ParseRFC3339(rt["started"].get<std::string>()).ok());

  EXPECT_EQ(s->auth("Bearer " + token), Verdict::kAccepted);
  // The switch and the token survive a restart.
  auto again = Make();
  EXPECT_TRUE(again->Enabled());
  // A new service reads the saved switch and token back, and the scheme word is matched regardless
  // of case.
  EXPECT_EQ(again->auth("bearer " + token), Verdict::kAccepted);
}

TEST_F(McpServiceTest, AuthVerdicts) {
  auto s = Make();
  // Before any token exists, every header gets kNoToken, even a bearer one.
  EXPECT_EQ(s->auth("Bearer anything"), Verdict::kNoToken) << "no token made yet";
  ASSERT_TRUE(s->SetEnabled(true).ok());
  const std::string token = keys->values[kTokenName];
  struct Case {
    std::string header;
    Verdict want;
  } cases[] = {
      {"", Verdict::kNoBearer},
      {"Bearer", Verdict::kNoBearer},
      {"Bearer    ", Verdict::kNoBearer},
      {"Basic " + token, Verdict::kNoBearer},
      {"BEARER " + token, Verdict::kAccepted},
      {"  Bearer   " + token + "  ", Verdict::kAccepted},
      {"Bearer " + token + "0", Verdict::kWrongToken},
      {"Bearer " + std::string(64, '0'), Verdict::kWrongToken},
  };
  // An empty or missing token after the scheme, or another scheme, gives kNoBearer. Scheme case
  // and surrounding spaces are ignored. A token one character longer, or the right length but
  // different, gives kWrongToken.
  for (const Case& c : cases) EXPECT_EQ(s->auth(c.header), c.want) << "[" << c.header << "]";

  ASSERT_TRUE(s->ResetToken().ok());
  EXPECT_EQ(s->auth("Bearer " + token), Verdict::kWrongToken) << "the old token is refused at once";
  EXPECT_EQ(s->auth("Bearer " + keys->values[kTokenName]), Verdict::kAccepted);
}

// Reads from the store fail here. The saved switch stays on, auth gives kNoToken for any header,
// and the status view must not contain the stored value.
TEST_F(McpServiceTest, ABrokenTokenRefusesEveryoneUntilReplaced) {
  keys->values[kTokenName] = "whatever";
  fs::create_directories(DataDir(tmp.path()));
  ASSERT_TRUE(util::WriteFile(File("settings.json"), R"({"enabled": true})").ok());
  keys->broken = true;
  auto s = Make();
  EXPECT_TRUE(s->Enabled());
  EXPECT_EQ(s->auth("Bearer whatever"), Verdict::kNoToken);
  View v = s->Status(true);
  EXPECT_TRUE(v.tokenBroken);
  EXPECT_FALSE(v.tokenSet);
  EXPECT_EQ(util::Dump(OrderedJson(v)).find("whatever"), std::string::npos);

  // MemoryKeys::Set clears broken, so the new token written on switch-on reads back.
  ASSERT_TRUE(s->SetEnabled(true).ok()) << "switching on again replaces the broken token";
  v = s->Status(true);
  EXPECT_FALSE(v.tokenBroken);
  EXPECT_TRUE(v.tokenSet);
  EXPECT_EQ(s->auth("Bearer " + keys->values[kTokenName]), Verdict::kAccepted);
}

TEST_F(McpServiceTest, FailuresKeepTheOldState) {
  auto s = Make();
  ASSERT_TRUE(s->SetEnabled(true).ok());
  const std::string token = keys->values[kTokenName];

  // With writes failing, ResetToken returns the store's message behind its own prefix, and the old
  // token keeps working.
  keys->full = true;
  auto reset = s->ResetToken();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().message(), "重置 MCP 令牌失败：磁盘满了");
  EXPECT_EQ(s->auth("Bearer " + token), Verdict::kAccepted) << "the old digest stays in force";

  // With no key store given, switching on fails, the switch stays off, and Token reports the
  // missing store.
  auto none = New(Options{.reg = reg.get(), .dir = DataDir(tmp.path()) / "x", .clock = &clock});
  auto on = none->SetEnabled(true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message(), "生成 MCP 令牌失败：没有存放令牌的地方");
  EXPECT_FALSE(none->Enabled());
  EXPECT_EQ(none->Token().error().message(), "没有存放令牌的地方");

  // A folder where the settings file should be: saving fails, the switch stays off.
  keys->full = false;
  fs::remove_all(DataDir(tmp.path()));
  // A directory at the settings file's path makes saving fail.
  fs::create_directories(File("settings.json"));
  auto fresh = Make();
  auto save = fresh->SetEnabled(false);
  ASSERT_FALSE(save.ok());
  EXPECT_TRUE(save.error().message().starts_with("保存 MCP 设置失败：")) << save.error().message();
}

TEST_F(McpServiceTest, StopRemovesOnlyThisProcessesRuntimeFile) {
  auto s = Make();
  ASSERT_TRUE(s->SetEnabled(true).ok());
  s->Start(27400, 27400);
  ASSERT_TRUE(fs::exists(File("runtime.json")));
  s->Stop();
  EXPECT_FALSE(fs::exists(File("runtime.json")));

  // Stop removes runtime.json only when it names this process. A file with pid 1 is kept, while
  // text that does not parse is removed, as the first-character check encodes.
  for (const char* text : {R"({"v":1,"pid":1,"port":27400})", "not json"}) {
    ASSERT_TRUE(util::WriteFile(File("runtime.json"), text).ok());
    s->Stop();
    EXPECT_EQ(fs::exists(File("runtime.json")), text[0] == '{') << text;
  }

  // Switching off removes it too.
  s->Start(27401, 27400);
  ASSERT_TRUE(fs::exists(File("runtime.json")));
  ASSERT_TRUE(s->SetEnabled(false).ok());
  EXPECT_FALSE(fs::exists(File("runtime.json")));
}

// Start(0, 27333) falls back to 27333 with portChanged false. Start(27334, 27333) uses 27334 and
// reports portChanged. Status(false) reports local false, keeps clients as an empty array and
// omits tokenBroken.
TEST_F(McpServiceTest, AddressAndPorts) {
  auto s = Make();
  s->Start(0, 27333);
  EXPECT_EQ(s->URL(), "http://127.0.0.1:27333/mcp");
  EXPECT_FALSE(s->Status(true).portChanged);
  s->Start(27334, 27333);
  EXPECT_EQ(s->URL(), "http://127.0.0.1:27334/mcp");
  View v = s->Status(false);
  EXPECT_TRUE(v.portChanged);
  EXPECT_FALSE(v.local);
  EXPECT_EQ(v.port, 27334);
  EXPECT_EQ(v.versions.front(), "2026-07-28");
  OrderedJson j = v;
  EXPECT_EQ(j["clients"], OrderedJson::array());
  EXPECT_FALSE(j.contains("tokenBroken"));
}

// Clients c0 to c7 are seen one second apart. Seeing c0 again moves it to the front and updates
// its title and protocol. c8 over http pushes out c1, the oldest. c8 over stdio is a separate
// entry keyed by transport and pushes out c2. A nameless identity is not recorded.
TEST_F(McpServiceTest, ClientListKeepsTheEightLatest) {
  auto s = Make();
  for (int i = 0; i < 8; ++i) {
    s->seen(Identity{.Name = "c" + std::to_string(i)}, "http", "2025-06-18", false);
    clock.Advance(1s);
  }
  s->seen(Identity{.Name = "c0", .Title = "Zero"}, "http", "2026-07-28", true);  // seen again
  s->seen(Identity{.Name = "c8"}, "http", "2025-06-18", false);  // pushes out c1
  s->seen(Identity{.Name = "c8"}, "stdio", "2025-06-18", false);  // another transport
  s->seen(Identity{}, "http", "2025-06-18", true);               // no name: not recorded

  std::vector<Client> clients = s->Status(true).clients;
  ASSERT_EQ(clients.size(), 8u);
  std::vector<std::string> order;
  for (const Client& c : clients) order.push_back(c.name + "/" + c.transport);
  EXPECT_EQ(order, (std::vector<std::string>{"c8/stdio", "c8/http", "c0/http", "c7/http",
                                             "c6/http", "c5/http", "c4/http", "c3/http"}));
  // calls counts only sightings whose last argument is true: c0 was seen twice but counted once.
  EXPECT_EQ(clients[2].calls, 1);
  EXPECT_EQ(clients[2].title, "Zero");
  EXPECT_EQ(clients[2].protocol, "2026-07-28");
  EXPECT_LT(clients[2].first, clients[2].last);
}

// Sessions expire when idle longer than 24 hours. The old session is looked up at exactly 24 h and
// survives. After 24 h + 1 ns more, it and edge are gone, and an empty id is never found.
TEST_F(McpServiceTest, SessionsExpireAndAreCapped) {
  auto s = Make();
  const std::string old = s->newSession(Identity{.Name = "old"}, "2025-06-18", "http");
  EXPECT_EQ(old.size(), 32u);
  clock.Advance(24h);
  const std::string edge = s->newSession(Identity{.Name = "edge"}, "2025-06-18", "http");
  EXPECT_TRUE(s->session(old).has_value()) << "exactly 24 hours idle survives";
  clock.Advance(24h + 1ns);
  s->newSession(Identity{}, "2025-06-18", "http");
  EXPECT_FALSE(s->session(old).has_value());
  EXPECT_FALSE(s->session(edge).has_value());
  EXPECT_FALSE(s->session("").has_value());

  std::vector<std::string> ids;
  // Sixty-four sessions are made one second apart. Using ids[1] and ids[2] leaves ids[0] least
  // recently used, so the next session evicts it and only it.
  for (int i = 0; i < 64; ++i) {
    clock.Advance(1s);
    ids.push_back(s->newSession(Identity{.Name = std::to_string(i)}, "2025-03-26", "stdio"));
  }
  clock.Advance(1s);
  ASSERT_TRUE(s->session(ids[1]).has_value());  // used: no longer the least recent
  clock.Advance(1s);
  auto got = s->session(ids[2]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id.Name, "2");
  EXPECT_EQ(got->transport, "stdio");
  clock.Advance(1s);
  s->newSession(Identity{}, "2025-03-26", "http");  // one more pushes out the least used
  EXPECT_FALSE(s->session(ids[0]).has_value());
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(s->session(ids[i]).has_value()) << i;
}

// cleanName trims and turns runs of whitespace and control characters into one space. Zero-width
// and direction marks also become spaces. It cuts to max characters, counted per character as the
// four-character case shows, adding an ellipsis. A name of only control bytes becomes empty, and
// invalid UTF-8 becomes U+FFFD.
TEST(McpNames, CleanName) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"  Claude Desktop  ", 40, "Claude Desktop"},
      {"a\tb\r\n\nc", 40, "a b c"},
      {"zero\u200Bwidth\u202Emark", 40, "zero width mark"},
      {std::string(50, 'x'), 40, std::string(40, 'x') + "…"},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {"名字很长的客户端", 4, "名字很长…"},
      {"\x01\x02", 40, ""},
      {"bad\xff", 40, "bad\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanName(c.in, c.max), c.want) << c.in;
}

// The name is trimmed. A non-string name makes the identity unknown, and actor falls back to the
// generic label. Empty or non-object input is unknown. The version is cut to 24 characters and an
// ellipsis.
TEST(McpNames, ParseIdentity) {
  Identity id = parseIdentity(R"({"name":" Cursor ","title":"Cursor IDE","version":"1.2.3"})");
  EXPECT_EQ(id.Name, "Cursor");
  EXPECT_EQ(id.Title, "Cursor IDE");
  EXPECT_EQ(id.Version, "1.2.3");
  EXPECT_EQ(id.actor(), "Cursor");
  EXPECT_FALSE(parseIdentity(R"({"name":42,"version":"1"})").known());
  EXPECT_EQ(parseIdentity(R"({"name":42})").actor(), "MCP 客户端");
  EXPECT_FALSE(parseIdentity("").known());
  EXPECT_FALSE(parseIdentity("[1]").known());
  EXPECT_EQ(parseIdentity(R"({"name":"n","version":")" + std::string(30, 'v') + "\"}").Version,
            std::string(24, 'v') + "…");
}

// processAlive needs both a live pid and an executable in the given folder. A wrong folder, a
// zombie and a reaped pid each get their own message.
TEST(McpAlive, ProcessAlive) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(processAlive(::getpid(), self.parent_path()).ok());
  auto other = processAlive(::getpid(), "/somewhere/else");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "进程 " + std::to_string(::getpid()) +
                                         " 不是这个文件夹下的 Tarnhold（" + self.string() + "）");

  // The child exits at once. The loop below polls up to 500 times at 10 ms, about 5 s, until the
  // child shows as a zombie.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped the child is a zombie; then it is gone.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    // In /proc/<pid>/stat the state follows the closing parenthesis of the command name, so ") Z"
    // marks a zombie.
    if (line.find(") Z") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_EQ(processAlive(child, self.parent_path()).error().message(),
            "进程 " + std::to_string(child) + " 已经退出");
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(processAlive(child, self.parent_path()).error().message(),
            "进程 " + std::to_string(child) + " 不在了");
}

// Only proposals from the mcp source count as MCP's. Switching off rejects them with a reason and
// leaves the assistant's in place.
TEST_F(McpServiceTest, SwitchingOffVoidsWaitingProposalsAndSignals) {
  ops::testing::Seen seen;
  reg->Register(ops::testing::Demo("demo.write", "改点东西", ops::Level::W, &seen));
  auto s = Make();
  ASSERT_TRUE(s->SetEnabled(true).ok());
  // Subscribe returns the signal queue and a function that ends the subscription.
  auto [queue, unsubscribe] = s->Subscribe();

  const ops::Caller mcp{.Source = "mcp", .Actor = "Cursor", .Local = true};
  const ops::Caller assistant{.Source = "assistant", .Actor = "AI 助手", .Local = true};
  auto proposed = reg->Do({}, "demo.write", "{}", mcp);
  ASSERT_TRUE(proposed.proposal.has_value());
  ASSERT_TRUE(reg->Do({}, "demo.write", "{}", assistant).proposal.has_value());

  std::vector<PendingItem> pending = s->Pending();
  ASSERT_EQ(pending.size(), 1u) << "only MCP proposals are listed";
  EXPECT_EQ(pending[0].id, proposed.proposal->ID);
  EXPECT_EQ(pending[0].level, "W");
  EXPECT_EQ(pending[0].actor, "Cursor");
  OrderedJson j = pending[0];
  // Arguments of "{}" appear in the JSON as an object, not as a string.
  EXPECT_EQ(j["args"], OrderedJson::object());
  EXPECT_EQ(s->Status(true).pending, 1);

  std::vector<ops::Resolution> resolved;
  reg->OnResolve([&](const ops::Resolution& r) { resolved.push_back(r); });
  ASSERT_TRUE(s->SetEnabled(false).ok());
  EXPECT_TRUE(s->Pending().empty());
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Outcome, "rejected");
  EXPECT_EQ(resolved[0].Reason, "用户关闭了 Tarnhold 的 MCP 接口");
  EXPECT_EQ(reg->Pending("").size(), 1u) << "the assistant's proposal stays";
  EXPECT_TRUE(queue->Wait(0ms)) << "subscribers hear of the switch";
  EXPECT_FALSE(queue->Wait(0ms)) << "signals coalesce into one";
  unsubscribe();
  s->publish();
  // After unsubscribing, publish no longer reaches the queue.
  EXPECT_FALSE(queue->Wait(0ms));
}

}  // namespace
}  // namespace th::mcp
