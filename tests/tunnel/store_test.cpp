/*
 * Checks the tunnel store behind Manager: ids, the tunnels.json file with sealed credentials,
 * loading of plain, foreign, damaged or bad entries, failed saves, update rules and config
 * scrubbing. Each test builds managers on a temporary data root. Building another manager on the
 * same root rereads what the last one saved, which acts as a restart. Credentials are sealed with
 * a key file set in SetUp, and the ValidateTest tables call validate directly to pin each error
 * message and how fields are normalised.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/seal.h"
#include "secret/seal.h"
#include "support/scoped_temp_dir.h"
#include "tunnel/manager.h"
#include "tunnel/validate.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace th::tunnel {
namespace {

namespace fs = std::filesystem;

// The seal key file lives in the per-test temp directory, and TearDown clears that setting after
// each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUserSealKeyFile(dir_.path() / "me.key"); }
  void TearDown() override { platform::SetUserSealKeyFile({}); }
  // Each call gives a new Manager on the same data root; own_port is passed on for the check that
  // a tunnel may not expose the program's own port.
  std::shared_ptr<Manager> Make(int own_port = 0) {
    Options o;
    o.data_root = dir_.path().string();
    o.own_port = own_port;
    return NewManager(std::move(o));
  }
  fs::path File() const { return dir_.path() / "tunnels.json"; }
  // "<missing>" stands for an absent file, so the find checks fail instead of searching nothing.
  std::string Raw() const { return util::ReadFile(File()).value_or("<missing>"); }
  void WriteRaw(const std::string& text) { ASSERT_TRUE(util::WriteFile(File(), text)); }

  // A custom tunnel that passes validation, with token "abc" unless another is given.
  static Tunnel Custom(std::string token = "abc") {
    return Tunnel{.Provider = "custom",
                  .Name = "t",
                  .Credential = std::move(token),
                  .ServerAddr = "127.0.0.1",
                  .ServerPort = 7000,
                  .RemotePort = 25565,
                  .LocalPort = 25565};
  }

  testsupport::ScopedTempDir dir_;
};

TEST_F(StoreTest, AddGivesSequentialIdsThatAreNeverReused) {
  auto m = Make();
  auto a = m->Add(Custom());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ID, "tun1");
  // Add returns the stored tunnel with its credential blanked.
  EXPECT_EQ(a->Credential, "");
  ASSERT_TRUE(m->Delete("tun1"));
  auto b = m->Add(Custom());
  ASSERT_TRUE(b);
  // tun1 was deleted, yet the next id is tun2: the sequence only grows.
  EXPECT_EQ(b->ID, "tun2");
  // Also across a restart.
  auto again = Make();
  // The new manager reads seq from the file, so ids continue at tun3.
  auto c = again->Add(Custom());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "tun3");
}

TEST_F(StoreTest, FileHoldsSealedCredentialPrivatelyAndListNeverShowsIt) {
  auto m = Make();
  ASSERT_TRUE(m->Add(Custom("s3cret-token")));
  std::string raw = Raw();
  EXPECT_EQ(raw.find("s3cret-token"), std::string::npos) << raw;
  // The file holds the sealed form, pretty-printed with seq first and id first in each tunnel.
  EXPECT_NE(raw.find("\"credential\": \"dpapi:"), std::string::npos) << raw;
  EXPECT_TRUE(raw.starts_with("{\n  \"seq\": 1,\n  \"tunnels\": [\n    {\n      \"id\": \"tun1\""))
      << raw;
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].HasCredential);
  // List keeps HasCredential but blanks the value, and its JSON shows an empty credential.
  EXPECT_EQ(list[0].T.Credential, "");
  std::string shown = util::Dump(ToJson(list[0]));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find("dpapi:"), std::string::npos);
  EXPECT_NE(shown.find("\"credential\":\"\""), std::string::npos) << shown;
  // Secrets returns the plain token.
  EXPECT_EQ(m->Secrets(), std::vector<std::string>{"s3cret-token"});
}

TEST_F(StoreTest, PlaintextCredentialIsSealedAtLoad) {
  // A hand-written plain credential is sealed and the file rewritten while the manager is built,
  // before any change is made.
  WriteRaw(R"({"seq": 1, "tunnels": [{"id": "tun1", "provider": "natfrp", "name": "n",
    "credential": "plainkey", "proxyId": "42", "autoStart": false}]})");
  auto m = Make();
  std::string raw = Raw();
  EXPECT_EQ(raw.find("plainkey"), std::string::npos) << raw;
  EXPECT_NE(raw.find("dpapi:"), std::string::npos);
  EXPECT_EQ(m->Secrets(), std::vector<std::string>{"plainkey"});
  EXPECT_FALSE(m->List()[0].CredBroken);
}

TEST_F(StoreTest, CredentialThatCannotBeSealedIsRetriedAtTheNextSave) {
  WriteRaw(R"({"seq": 1, "tunnels": [{"id": "tun1", "provider": "natfrp", "name": "n",
    "credential": "plainkey", "proxyId": "42"}]})");
  // The key file's folder cannot be created there, so sealing fails.
  platform::SetUserSealKeyFile("/proc/no-such-folder/seal.key");  // sealing fails
  std::vector<std::string> logged;
  auto m = [&] {
    util::LogCapture cap([&](std::string_view l) { logged.emplace_back(l); });
    return Make();
  }();
  ASSERT_FALSE(logged.empty());
  // The log names the tunnel but not the credential, and the plain value stays on disk.
  EXPECT_NE(logged[0].find("隧道「n」的凭据加密失败，暂时保留明文"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("plainkey"), std::string::npos);
  EXPECT_NE(Raw().find("plainkey"), std::string::npos);
  platform::SetUserSealKeyFile(dir_.path() / "me.key");
  // With a usable key again, the next save from Add also seals the kept plain credential.
  ASSERT_TRUE(m->Add(Custom()));
  EXPECT_EQ(Raw().find("plainkey"), std::string::npos);
  // Secrets follow tunnel order: the loaded tunnel first, then the added one.
  EXPECT_EQ(m->Secrets(), (std::vector<std::string>{"plainkey", "abc"}));
}

TEST_F(StoreTest, CredentialSealedForAnotherUserListsAsBroken) {
  platform::SetUserSealKeyFile(dir_.path() / "other.key");
  // Sealed under another key file; switching back leaves a value this key cannot open.
  auto foreign = secret::Seal("k");
  ASSERT_TRUE(foreign);
  platform::SetUserSealKeyFile(dir_.path() / "me.key");
  WriteRaw(R"({"seq": 1, "tunnels": [{"id": "tun1", "provider": "openfrp", "name": "o",
    "credential": ")" + *foreign + R"(", "proxyId": "7", "serverPort": 7000, "autoStart": false}]})");
  auto m = Make();
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  // Broken yet still HasCredential, and Secrets leaves it out.
  EXPECT_TRUE(list[0].CredBroken);
  EXPECT_TRUE(list[0].HasCredential);
  // Provider tunnels keep no server fields.
  EXPECT_EQ(list[0].T.ServerPort, 0);
  EXPECT_TRUE(m->Secrets().empty());
}

TEST_F(StoreTest, DamagedFileIsKeptAsideAndTheListStartsEmpty) {
  WriteRaw("{not json");
  std::vector<std::string> logged;
  util::LogCapture cap([&](std::string_view l) { logged.emplace_back(l); });
  auto m = Make();
  EXPECT_TRUE(m->List().empty());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // The damaged file is kept under a tunnels.json.bad- name instead of being overwritten.
    kept = kept || e.path().filename().string().starts_with("tunnels.json.bad-");
  }
  EXPECT_TRUE(kept);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("tunnels.json 读不出来"), std::string::npos);
}

TEST_F(StoreTest, BadIdsAreDroppedAndSeqCatchesUpWithStoredIds) {
  // Of these entries only the first tun5 survives: "../x" and tun0 are dropped, the second tun5 is
  // a duplicate, and the tun6 entry has a numeric name.
  WriteRaw(R"({"seq": 1, "tunnels": [
    {"id": "../x", "provider": "custom", "name": "a"},
    {"id": "tun0", "provider": "custom", "name": "b"},
    {"id": "tun5", "provider": "custom", "name": "c", "serverAddr": "h", "serverPort": 1,
     "remotePort": 2, "localPort": 3, "autoStart": true},
    {"id": "tun5", "provider": "custom", "name": "dup"},
    {"id": "tun6", "provider": "custom", "name": 12}]})");
  // Swallows the warnings about the dropped entries.
  util::LogCapture cap([](std::string_view) {});
  auto m = Make();
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].T.ID, "tun5");
  // AutoStart true shows the first tun5 was kept, not the duplicate.
  EXPECT_TRUE(list[0].T.AutoStart);
  auto added = m->Add(Custom());
  ASSERT_TRUE(added);
  // seq 1 catches up to the highest kept id, 5, so Add gives tun6; the rejected tun6 entry does
  // not count.
  EXPECT_EQ(added->ID, "tun6");
}

TEST_F(StoreTest, FailedSaveFailsTheChangeAndKeepsMemory) {
  auto m = Make();
  ASSERT_TRUE(m->Add(Custom()));
  // A folder in the file's place makes every save fail.
  fs::remove(File());
  fs::create_directory(File());
  auto added = m->Add(Custom());
  // Each failed save leaves the in-memory list as it was.
  EXPECT_FALSE(added);
  EXPECT_EQ(m->List().size(), 1u);
  Tunnel changed = Custom("");
  changed.Name = "renamed";
  EXPECT_FALSE(m->UpdateOpt("tun1", false, changed));
  EXPECT_EQ(m->List()[0].T.Name, "t");
  EXPECT_FALSE(m->Delete("tun1"));
  EXPECT_EQ(m->List().size(), 1u);
}

// Each row starts from a fresh manager holding custom tunnel tun1 with token "tok" and applies one
// UpdateOpt; keeps_token says whether "tok" remains, which holds for every failed update.
TEST_F(StoreTest, UpdateRules) {
  struct Case {
    const char* what;
    bool clear;
    Tunnel next;
    const char* err;  // "" = success
    bool keeps_token;
  };
  Tunnel port_changed = Custom("");
  port_changed.ServerPort = 7001;
  Tunnel bracketed = Custom("");
  bracketed.ServerAddr = " [127.0.0.1] ";
  Tunnel natfrp_clear{.Provider = "natfrp", .Name = "n", .ProxyID = "1"};
  Tunnel clear_with_new = Custom("new");
  // Switching to openfrp with an empty credential cannot reuse the custom token.
  Tunnel to_openfrp{.Provider = "openfrp", .Name = "o", .Credential = "", .ProxyID = "1"};
  const Case cases[] = {
      {"same address keeps token", false, Custom(""), "", true},
      {"bracketed same address keeps token", false, bracketed, "", true},
      {"port change needs token", false, port_changed,
       "换了服务商或 frps 地址、端口，要重新填一次凭据", true},
      {"clear on natfrp", true, natfrp_clear,
       "只有自定义 frps 的隧道能清除凭据，OpenFrp 和樱花穿透启动时必须带凭据", true},
      {"clear with new", true, clear_with_new, "要清除凭据，就不要同时填新的凭据", true},
      {"openfrp needs credential", false, to_openfrp,
       "请填写凭据与隧道 ID（在服务商官网创建隧道后获取）", true},
      {"clear", true, Custom(""), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScopedTempDir dir;
    Options o;
    o.data_root = dir.path().string();
    auto m = NewManager(o);
    ASSERT_TRUE(m->Add(Custom("tok")));
    th::Status s = m->UpdateOpt("tun1", c.clear, c.next);
    // An empty err string marks a row that must succeed.
    if (*c.err == '\0') {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
    EXPECT_EQ(m->Secrets().size(), c.keeps_token ? 1u : 0u);
    if (c.keeps_token) {
      EXPECT_EQ(m->Secrets()[0], "tok");
    }
  }
}

TEST_F(StoreTest, UnknownIdIs404) {
  auto m = Make();
  auto s = m->Delete("tun9");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "隧道不存在");
  EXPECT_EQ(s.error().code(), 404);
  auto u = m->UpdateOpt("tun9", false, Custom());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().code(), 404);
}

TEST_F(StoreTest, ScrubRemovesOnlyOldConfigsWithAPlainToken) {
  // Runtime files sit under runtimes/frpc/<provider>.
  fs::path dir = dir_.path() / "runtimes" / "frpc" / "custom";
  fs::create_directories(dir);
  ASSERT_TRUE(util::WriteFile(dir / "tun1.toml", "auth.token = \"abc\"\n"));
  ASSERT_TRUE(util::WriteFile(dir / "tun2.toml", "auth.token = \"{{ .Envs.TARNHOLD_FRP_TOKEN }}\"\n"));
  ASSERT_TRUE(util::WriteFile(dir / "other.toml", "auth.token = \"abc\"\n"));
  // Building the manager runs the scrub: tun1.toml goes though no tunnel tun1 is stored, the
  // template-based tun2.toml stays, and other.toml stays despite its plain token.
  Make();
  EXPECT_FALSE(fs::exists(dir / "tun1.toml"));
  EXPECT_TRUE(fs::exists(dir / "tun2.toml"));
  EXPECT_TRUE(fs::exists(dir / "other.toml"));
}

TEST(ValidateTest, Table) {
  struct Case {
    const char* what;
    Tunnel in;
    const char* err;  // "" = passes
    int own_port = 0;
  };
  auto custom = [](std::string addr, int sp = 7000, int rp = 25565, int lp = 25565) {
    return Tunnel{.Provider = "custom", .Name = " n ", .ServerAddr = std::move(addr),
                  .ServerPort = sp, .RemotePort = rp, .LocalPort = lp};
  };
  const char* host_err = "frps 地址只能填域名或 IP，比如 frp.example.com，不要带 http:// 和端口";
  Tunnel voice_cap = custom("h");
  voice_cap.Purpose = "Voice";
  Tunnel udp_cap = custom("h");
  udp_cap.Proto = "UDP";
  // 249 a plus ".com" is 253 characters and passes, while 250 plus ".com" is 254 and fails;
  // Purpose "Voice" and Proto "UDP" are rejected as written.
  const Case cases[] = {
      {"plain host", custom("frp.example.com"), ""},
      {"unicode host", custom("例子.中国."), ""},
      {"ipv6 in brackets", custom(" [::1] "), ""},
      {"scheme", custom("http://frp.example.com"), host_err},
      {"port in address", custom("frp.example.com:7000"), host_err},
      {"254 characters", custom(std::string(250, 'a') + ".com"), host_err},
      {"253 characters", custom(std::string(249, 'a') + ".com"), ""},
      {"no address", custom(""), "自定义 frps 需填写服务器地址、端口与公网远程端口"},
      {"no local port", custom("h", 7000, 1, 0), "请填写本地端口（MC 服务器端口）"},
      {"port too large", custom("h", 70000), "端口只能在 1 到 65535 之间"},
      {"own port", custom("h", 7000, 80, 27333), "本地端口 27333 是 Tarnhold 自己的管理端口，"
       "不能穿透到公网（会把管理接口暴露出去）", 27333},
      {"Voice", voice_cap, "未知的用途：Voice（可选 game 游戏、voice 语音）"},
      {"UDP", udp_cap, "自定义 frps 的协议只能是 tcp 或 udp"},
      {"empty name", Tunnel{.Provider = "custom", .Name = "  "}, "请填写隧道名称"},
      {"unknown provider", Tunnel{.Provider = "x", .Name = "n"}, "未知服务商: x"},
      {"natfrp ok", Tunnel{.Provider = "natfrp", .Name = "n", .Credential = "k", .ProxyID = "1"},
       ""},
      {"natfrp blank id", Tunnel{.Provider = "natfrp", .Name = "n", .Credential = "k",
                                 .ProxyID = " "},
       "请填写凭据与隧道 ID（在服务商官网创建隧道后获取）"},
      {"option-like key", Tunnel{.Provider = "openfrp", .Name = "n", .Credential = "-c",
                                 .ProxyID = "1"},
       "凭据和隧道 ID 不能以 - 开头"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tunnel t = c.in;
    // own_port is 0 in rows that leave it out.
    th::Status s = validate(t, c.own_port);
    if (*c.err == '\0') {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

TEST(ValidateTest, NormalisesFields) {
  Tunnel t{.Provider = "custom", .Name = " n ", .Credential = " tok ", .ServerAddr = " [::1] ",
           .ServerPort = 7000, .RemotePort = 1, .LocalPort = 2};
  // validate changes the tunnel in place: name and credential trimmed, brackets and spaces removed
  // from the address, Purpose and Proto defaulted.
  ASSERT_TRUE(validate(t));
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Credential, "tok");
  EXPECT_EQ(t.ServerAddr, "::1");
  EXPECT_EQ(t.Purpose, "game");
  EXPECT_EQ(t.Proto, "tcp");
  Tunnel o{.Provider = "openfrp", .Name = "o", .Credential = "k", .ProxyID = " 7 ",
           .ServerAddr = "x", .ServerPort = 7000, .Proto = "udp"};
  // For a provider tunnel the server address, the port and Proto are cleared.
  ASSERT_TRUE(validate(o));
  EXPECT_EQ(o.ServerAddr, "");
  EXPECT_EQ(o.ServerPort, 0);
  EXPECT_EQ(o.Proto, "");
  EXPECT_EQ(o.ProxyID, " 7 ");  // kept as given; trimmed where it is used
}

}  // namespace
}  // namespace th::tunnel
