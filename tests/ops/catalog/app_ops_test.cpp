// Tests of the app_ops group: the operations as registered, settings patches by caller,
// the stored password and keys, the login entry and the public view.
#include "app_ops_fixture.h"

namespace th::ops::catalog::testing {
namespace {

// ---- the group as registered ------------------------------------------------------------

TEST_F(AppOpsTest, OperationsCarryTheirTitlesLevelsAndTexts) {
  BuildApp();
  struct Case {
    std::string name, title;
    Level level;
    bool local_only = false;
    std::string desc, local_msg;
  };
  const Case cases[] = {
      {.name = "app.info",
       .title = "查看程序信息",
       .level = Level::R,
       .desc =
           "Tarnhold 的版本、本机内存总量和可用量、实际监听端口、实例和备份的存放目录、全局配置（不"
           "含任何密钥）、本机的局域网 IP、局域网访问这次启动是否已生效。"},
      {.name = "app.config.set",
       .title = "修改全局设置",
       .level = Level::H,
       .desc = "只更新传了的键。存放目录、备份目录只能在本机改。"},
      {.name = "app.shutdown",
       .title = "退出 Tarnhold",
       .level = Level::H,
       .desc = "优雅停止所有运行中的服务器（保存世界）后退出程序。"},
      {.name = "app.update.check",
       .title = "检查更新",
       .level = Level::R,
       .desc = "到设置里的 GitHub 仓库查最新版本（要联网）。"},
      {.name = "app.update.apply",
       .title = "更新并重启 Tarnhold",
       .level = Level::H,
       .desc = "下载新版本、校验后替换程序并重启。所有服务器都停止后才能更新。"},
      {.name = "host.pickdir",
       .title = "选择文件夹",
       .level = Level::H,
       .local_only = true,
       .desc = "在主机桌面上弹出系统的文件夹选择框，返回所选目录（取消为空）。",
       .local_msg = "文件夹选择仅支持在本机操作（远程管理时请手动填写路径）"},
      {.name = "host.openpath",
       .title = "在文件管理器中打开文件夹",
       .level = Level::H,
       .local_only = true,
       .local_msg = "打开文件夹仅支持在本机操作"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = reg_->Op(c.name);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Title, c.title);
    EXPECT_EQ(op->Level, c.level);
    EXPECT_EQ(op->Desc, c.desc);
    EXPECT_EQ(op->LocalOnly, c.local_only);
    EXPECT_EQ(op->NoLog, c.local_only);  // the two host operations are not logged
    EXPECT_EQ(op->LocalMsg, c.local_msg);
  }
  // app.config.set: fifteen optional settings; host.openpath: one optional path.
  auto set = reg_->Op("app.config.set");
  ASSERT_TRUE(set->Params);
  EXPECT_EQ(set->Params->Properties.size(), 15u);
  EXPECT_TRUE(set->Params->Required.empty());
  EXPECT_EQ(set->Params->Properties.at("backupKeep").Type, "integer");
  EXPECT_EQ(set->Params->Properties.at("backupKeep").Description,
            "每个实例保留的备份份数，1–1000（超出按边界算）");
  EXPECT_EQ(set->Params->Properties.at("listenLan").Description,
            "允许局域网访问（要先设访问密码，重启生效）");
  auto open = reg_->Op("host.openpath");
  ASSERT_TRUE(open->Params);
  EXPECT_EQ(open->Params->Properties.size(), 1u);
  EXPECT_EQ(open->Params->Properties.at("path").Description, "要打开的目录");
  EXPECT_TRUE(open->Params->Required.empty());
}

// ---- app.config.set -----------------------------------------------------------------

struct patchCase {
  std::string name;
  std::string args;
  Caller caller = kUI;
  std::function<void()> before;  // settings before the call
  std::string err;               // "" = success; otherwise the message (or its prefix, see below)
  bool err_prefix = false;
  int code = 400;
  std::function<void(const app::Config& before, const app::Config& after)> check;
};

TEST_F(AppOpsTest, ConfigPatchesByCaller) {
  BuildApp();
  const std::string file = (dir_.path() / "plain-file").string();
  ASSERT_TRUE(util::WriteFile(file, "x"));
  const std::string servers = (dir_.path() / "elsewhere" / "servers").string();
  const std::string backups = (dir_.path() / "elsewhere" / "backups").string();
  const std::string hook = "https://hooks.example.com:8443/t/abc?k=secret";
  auto with_hook = [hook] { Set([hook](app::Config& c) { c.webhookUrl = hook; }); };
  auto unchanged = [](const app::Config& b, const app::Config& a) { EXPECT_EQ(a, b); };
  auto not_made = [unchanged](std::string relative) {
    return [unchanged, relative](const app::Config& b, const app::Config& a) {
      unchanged(b, a);
      EXPECT_FALSE(fs::exists(fs::current_path() / relative));
    };
  };

  const patchCase cases[] = {
      {.name = "empty patch saves unchanged", .args = "{}", .check = unchanged},
      {.name = "LAN may not reset the servers folder",
       .args = R"({"serversDir":""})",
       .caller = kLAN,
       .err = "存放文件夹仅支持在本机修改",
       .code = 403,
       .check = unchanged},
      {.name = "LAN folder refusal comes before everything",
       .args = R"({"backupsDir":"/x","chromeColor":"bad","onboarded":true})",
       .caller = kLAN,
       .err = "存放文件夹仅支持在本机修改",
       .code = 403,
       .check = unchanged},
      {.name = "local folders are made and stored trimmed",
       .args = OrderedJson{{"serversDir", " " + servers + " "}, {"backupsDir", backups}}.dump(),
       .check =
           [&](const app::Config&, const app::Config& a) {
             EXPECT_EQ(a.serversDir, servers);
             EXPECT_EQ(a.backupsDir, backups);
             EXPECT_TRUE(fs::is_directory(servers));
             EXPECT_TRUE(fs::is_directory(backups));
             EXPECT_EQ(app::ServersRoot(), servers);
           }},
      // "<tmp>/a/../a/bk2/../bk3": stored as "<tmp>/a/bk3", and no "bk2" made on the way.
      {.name = "folders with .. are stored cleaned",
       .args =
           OrderedJson{
               {"serversDir", (dir_.path() / "a" / ".." / "a" / "s2" / ".." / "s3").string()},
               {"backupsDir", (dir_.path() / "a" / ".." / "a" / "bk2" / ".." / "bk3").string()}}
               .dump(),
       .check =
           [&](const app::Config&, const app::Config& a) {
             EXPECT_EQ(a.serversDir, (dir_.path() / "a" / "s3").string());
             EXPECT_EQ(a.backupsDir, (dir_.path() / "a" / "bk3").string());
             EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "bk3"));
             EXPECT_FALSE(fs::exists(dir_.path() / "a" / "bk2"));
             EXPECT_FALSE(fs::exists(dir_.path() / "a" / "s2"));
           }},
      {.name = "unusable servers folder",
       .args = OrderedJson{{"serversDir", file + "/sub"}, {"onboarded", true}}.dump(),
       .err = "存放文件夹不可用: ",
       .err_prefix = true,
       .check = unchanged},
      // A relative folder would land under whatever folder the program started from.
      {.name = "relative servers folder",
       .args = R"({"serversDir":" th-rel-servers ","onboarded":true})",
       .err = "存放文件夹要写完整路径（以 / 开头）：th-rel-servers",
       .check = not_made("th-rel-servers")},
      {.name = "relative backups folder",
       .args = R"({"backupsDir":"./th-rel-backups"})",
       .err = "备份文件夹要写完整路径（以 / 开头）：./th-rel-backups",
       .check = not_made("th-rel-backups")},
      {.name = "backups folder stepping out of the working folder",
       .args = R"({"backupsDir":"../th-rel-up"})",
       .err = "备份文件夹要写完整路径（以 / 开头）：../th-rel-up",
       .check = not_made("../th-rel-up")},
      {.name = "unusable backups folder",
       .args = OrderedJson{{"backupsDir", file + "/sub"}}.dump(),
       .err = "备份文件夹不可用: ",
       .err_prefix = true,
       .check = unchanged},
      {.name = "colour lower-cased",
       .args = R"({"chromeColor":"#A1b2C3"})",
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.chromeColor, "#a1b2c3"); }},
      {.name = "bad colour",
       .args = R"({"chromeColor":"#12345","onboarded":true})",
       .err = "标题栏颜色要写成 #rrggbb",
       .check = unchanged},
      {.name = "empty colour clears",
       .args = R"({"chromeColor":""})",
       .before = [] { Set([](app::Config& c) { c.chromeColor = "#000000"; }); },
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.chromeColor, ""); }},
      {.name = "backupKeep 0 stores 1",
       .args = R"({"backupKeep":0})",
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.backupKeep, 1); }},
      {.name = "backupKeep 5000 stores 1000",
       .args = R"({"backupKeep":5000})",
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.backupKeep, 1000); }},
      {.name = "backupKeep far out of int range stores 1000",
       .args = R"({"backupKeep":99999999999})",
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.backupKeep, 1000); }},
      {.name = "unknown source becomes auto, flags stored",
       .args =
           R"({"source":"fast","onboarded":true,"tosAccepted":true,"minimizeToTray":true,"checkUpdateOnStart":true})",
       .before = [] { Set([](app::Config& c) { c.source = "mirror"; }); },
       .check =
           [](auto&, const app::Config& a) {
             EXPECT_EQ(a.source, "auto");
             EXPECT_TRUE(a.onboarded && a.tosAccepted && a.minimizeToTray && a.checkUpdateOnStart);
           }},
      {.name = "local stores a well-formed webhook, trimmed",
       .args = OrderedJson{{"webhookUrl", "  " + hook + " "}}.dump(),
       .check = [&](auto&, const app::Config& a) { EXPECT_EQ(a.webhookUrl, hook); }},
      {.name = "local may store a URL containing ***",
       .args = R"({"webhookUrl":"http://h.example/***"})",
       .check = [](auto&,
                   const app::Config& a) { EXPECT_EQ(a.webhookUrl, "http://h.example/***"); }},
      {.name = "LAN sends back the masked URL: unchanged",
       .args = R"({"webhookUrl":"https://hooks.example.com:8443/***","onboarded":true})",
       .caller = kLAN,
       .before = with_hook,
       .check =
           [&](auto&, const app::Config& a) {
             EXPECT_EQ(a.webhookUrl, hook);
             EXPECT_TRUE(a.onboarded);
           }},
      {.name = "LAN sends another URL with ***",
       .args = R"({"webhookUrl":"https://other.example/***"})",
       .caller = kLAN,
       .before = with_hook,
       .err = "Webhook 地址里的 *** 是藏起来的部分，要改就把整个地址重新填一遍",
       .check = unchanged},
      {.name = "LAN stores a whole new URL",
       .args = R"({"webhookUrl":"http://10.0.0.5/hook"})",
       .caller = kLAN,
       .before = with_hook,
       .check = [](auto&,
                   const app::Config& a) { EXPECT_EQ(a.webhookUrl, "http://10.0.0.5/hook"); }},
      {.name = "LAN turns the webhook off",
       .args = R"({"webhookUrl":""})",
       .caller = kLAN,
       .before = with_hook,
       .check = [](auto&, const app::Config& a) { EXPECT_EQ(a.webhookUrl, ""); }},
      {.name = "scheme in capitals",
       .args = R"({"webhookUrl":"HTTPS://hooks.example.com/x"})",
       .err = "Webhook 地址需以 http(s):// 开头",
       .check = unchanged},
      {.name = "other scheme",
       .args = R"({"webhookUrl":"ftp://hooks.example.com/x"})",
       .err = "Webhook 地址需以 http(s):// 开头",
       .check = unchanged},
      {.name = "no host",
       .args = R"({"webhookUrl":"http://:8080/x"})",
       .err = "Webhook 地址的格式不对，要写成 https://主机名/路径 这样",
       .check = unchanged},
      {.name = "listenLan alone without a password",
       .args = R"({"listenLan":true,"onboarded":true,"backupKeep":7})",
       .err = "请先设置访问密码",
       .check = unchanged},
      {.name = "webhook error wins over listenLan error",
       .args = R"({"listenLan":true,"webhookUrl":"hooks.example.com"})",
       .err = "Webhook 地址需以 http(s):// 开头",
       .check = unchanged},
      {.name = "listenLan with a new password",
       .args = R"({"listenLan":true,"lanPassword":"门口的钥匙"})",
       .check =
           [](auto&, const app::Config& a) {
             EXPECT_TRUE(a.listenLan);
             EXPECT_TRUE(web::checkPassword(a.accessPasswordHash, "门口的钥匙"));
           }},
      {.name = "listenLan off needs no password",
       .args = R"({"listenLan":false})",
       .before = [] { Set([](app::Config& c) { c.listenLan = true; }); },
       .check = [](auto&, const app::Config& a) { EXPECT_FALSE(a.listenLan); }},
      {.name = "empty password changes nothing",
       .args = R"({"lanPassword":""})",
       .before = [] { Set([](app::Config& c) { c.accessPasswordHash = "$2b$10$kept"; }); },
       .check = unchanged},
      {.name = "password over 72 bytes",
       .args = OrderedJson{{"lanPassword", std::string(73, 'p')}, {"onboarded", true}}.dump(),
       .err = "密码不可用（最长 72 字节）: ",
       .err_prefix = true,
       .check = unchanged},
      {.name = "local changes the update repository",
       .args = R"({"updateRepo":" someone/Tarnhold-fork.2 "})",
       .check = [](auto&,
                   const app::Config& a) { EXPECT_EQ(a.updateRepo, "someone/Tarnhold-fork.2"); }},
      {.name = "repository must be owner/name",
       .args = R"({"updateRepo":"someone/x/releases"})",
       .err = "更新仓库要写成 用户名/仓库名，如 yourname/Tarnhold",
       .check = unchanged},
      {.name = "repository with a space",
       .args = R"({"updateRepo":"some one/x"})",
       .err = "更新仓库要写成 用户名/仓库名，如 yourname/Tarnhold",
       .check = unchanged},
      {.name = "LAN may not change the repository",
       .args = R"({"updateRepo":"evil/Tarnhold"})",
       .caller = kLAN,
       .err = "更新仓库仅支持在本机修改",
       .code = 403,
       .check = unchanged},
      {.name = "LAN sends back the repository unchanged",
       .args =
           OrderedJson{{"updateRepo", std::string(app::kDefaultUpdateRepo)}, {"onboarded", true}}
               .dump(),
       .caller = kLAN,
       .before = [] { Set([](app::Config& c) { c.updateRepo = app::kDefaultUpdateRepo; }); },
       .check = [](auto&, const app::Config& a) { EXPECT_TRUE(a.onboarded); }},
  };
  for (const patchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app::InitAt(root_.string()).ok());
    if (c.before) c.before();
    app::Config before = app::GetConfig();
    DoResult r = Do("app.config.set", c.args, c.caller);
    app::Config after = app::GetConfig();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.err->message();
      EXPECT_EQ(r.value, publicConfig(after, c.caller));
    } else {
      ASSERT_FALSE(r.ok());
      if (c.err_prefix) {
        EXPECT_TRUE(r.err->message().starts_with(c.err)) << r.err->message();
      } else {
        EXPECT_EQ(r.err->message(), c.err);
      }
      EXPECT_EQ(CodeOf(*r.err), c.code);
    }
    if (c.check) c.check(before, after);
    // What was answered is what the file holds.
    ASSERT_TRUE(app::InitAt(root_.string()).ok());
    EXPECT_EQ(app::GetConfig(), after);
  }
}

TEST_F(AppOpsTest, StoredPasswordIsBcryptCostTenThatTheLoginAccepts) {
  BuildApp();
  const std::string pw(72, 'k');  // the longest password bcrypt reads in full
  ASSERT_TRUE(Do("app.config.set", OrderedJson{{"lanPassword", pw}}.dump()).ok());
  std::string hash = app::GetConfig().accessPasswordHash;
  ASSERT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  crypt_data data{};
  const char* again = crypt_r(pw.c_str(), hash.c_str(), &data);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), hash);
  const char* other = crypt_r((pw.substr(1) + "x").c_str(), hash.c_str(), &data);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(std::string(other), hash);
  EXPECT_TRUE(web::checkPassword(hash, pw));
  EXPECT_FALSE(web::checkPassword(hash, "k"));
  // A second hash of the same password has a new salt.
  auto second = util::BcryptHash(pw);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, hash);
}

TEST_F(AppOpsTest, CurseForgeKeyIsStoredSealedAndNeverShown) {
  BuildApp();
  DoResult r = Do("app.config.set", R"({"cfApiKey":"  cf-key-123  "})");
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(app::CFKey(), "cf-key-123");
  EXPECT_EQ(r.value.dump().find("cf-key-123"), std::string::npos);
  auto secrets = util::ReadFile(root_ / "secrets.json");
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->find("cf-key-123"), std::string::npos);
  OrderedJson info = Value("app.info", "");
  EXPECT_EQ(info["cfKeySet"], true);
  EXPECT_EQ(info["cfKeyBroken"], false);
  ASSERT_TRUE(Do("app.config.set", R"({"cfApiKey":""})").ok());
  EXPECT_EQ(app::CFKey(), "");
}

TEST_F(AppOpsTest, KeyOrStartAtLoginFailureKeepsTheSavedSettings) {
  // The secret store cannot be written: the settings are saved all the same.
  fs::create_directories(root_ / "secrets.json");
  autostart_dir_.clear();  // no start-at-login folder: switching fails
  BuildApp();
  DoResult r = Do("app.config.set", R"({"cfApiKey":"k","onboarded":true})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->message().starts_with("保存 CurseForge API Key 失败: ")) << r.err->message();
  EXPECT_EQ(CodeOf(*r.err), 500);
  EXPECT_TRUE(app::GetConfig().onboarded);

  r = Do("app.config.set", R"({"autoStart":true,"tosAccepted":true})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->message().starts_with("设置开机自启失败: ")) << r.err->message();
  EXPECT_EQ(CodeOf(*r.err), 500);
  EXPECT_TRUE(app::GetConfig().tosAccepted);
}

TEST_F(AppOpsTest, AutoStartSwitchesTheLoginEntry) {
  BuildApp();
  EXPECT_EQ(Value("app.info", "")["autoStart"], false);
  ASSERT_TRUE(Do("app.config.set", R"({"autoStart":true})").ok());
  EXPECT_TRUE(fs::exists(fs::path(autostart_dir_) / "tarnhold.desktop"));
  EXPECT_EQ(Value("app.info", "")["autoStart"], true);
  ASSERT_TRUE(Do("app.config.set", R"({"autoStart":false})").ok());
  EXPECT_EQ(Value("app.info", "")["autoStart"], false);
}

TEST_F(AppOpsTest, ConfigSetIsForPeopleOnly) {
  BuildApp();
  DoResult r = Do("app.config.set", R"({"onboarded":true})", kAssistant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 403);
  EXPECT_FALSE(app::GetConfig().onboarded);
}

// ---- app.info and the public view -----------------------------------------------------

TEST_F(AppOpsTest, InfoShowsTheWebhookInFullOnlyToALocalPerson) {
  Server("alpha");
  BuildApp();
  Set([](app::Config& c) {
    c.webhookUrl = "http://hook.lan:9000/secret/path";
    c.accessPasswordHash = "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
    c.cfApiKey = "legacy-plain-key";
  });
  struct Case {
    Caller caller;
    std::string webhook;
  };
  for (const Case& c :
       {Case{kUI, "http://hook.lan:9000/secret/path"}, Case{kLAN, "http://hook.lan:9000/***"},
        Case{kAssistant, "http://hook.lan:9000/***"}}) {
    SCOPED_TRACE(c.caller.Source);
    DoResult r = Do("app.info", "", c.caller);
    ASSERT_TRUE(r.ok()) << r.err->message();
    const OrderedJson& info = r.value;
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "platform", "base", "ramMb",
                                              "availRamMb", "port", "serversRoot", "backupsRoot",
                                              "config", "local", "lanSet", "lanActive", "cfKeySet",
                                              "cfKeyBroken", "autoStart", "ips", "display"}));
    EXPECT_EQ(info["version"], "3.1.1");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["base"], root_.string());
    EXPECT_EQ(info["port"], 27333);
    EXPECT_EQ(info["serversRoot"], (root_ / "servers").string());
    EXPECT_EQ(info["local"], c.caller.Local);
    EXPECT_EQ(info["lanSet"], true);
    EXPECT_EQ(info["lanActive"], true);
    EXPECT_GT(info["ramMb"].get<uint64_t>(), 0u);
    EXPECT_EQ(info["config"]["webhookUrl"], c.webhook);
    EXPECT_FALSE(info["config"].contains("accessPasswordHash"));
    EXPECT_FALSE(info["config"].contains("cfApiKey"));
    std::string text = info.dump();
    EXPECT_EQ(text.find("legacy-plain-key"), std::string::npos);
    EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_TRUE(info["ips"].is_null() || info["ips"].is_array());
    for (const auto& ip : info["ips"]) EXPECT_FALSE(ip.get<std::string>().starts_with("127."));
  }
}

TEST(AppConfig, MaskWebhook) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"https://hooks.example.com/a/b?token=1", "https://hooks.example.com/***"},
           Case{"http://10.0.0.1:8080/x", "http://10.0.0.1:8080/***"},
           Case{"http://[::1]:81/x", "http://[::1]:81/***"},
           Case{"HTTPS://Hooks.example.com/x", "https://Hooks.example.com/***"},
           Case{"hooks.example.com/x", "***"},
           Case{"not a url", "***"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskWebhook(c.in), c.out);
  }
  EXPECT_TRUE(webhookURLOK("https://a.b/c"));
  EXPECT_FALSE(webhookURLOK("http://"));
  EXPECT_FALSE(webhookURLOK("no scheme"));
  EXPECT_FALSE(webhookURLOK("http://:1/c"));
}

TEST(AppConfig, LocalIPsKeepsNonLoopbackIPv4InOrder) {
  auto v4 = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return platform::InterfaceAddress{"eth0", std::string{char(a), char(b), char(c), char(d)}};
  };
  auto v6 = [](std::string tail, bool mapped) {
    std::string bytes(16, '\0');
    if (mapped) bytes[10] = bytes[11] = char(0xff);
    for (size_t i = 0; i < tail.size(); ++i) bytes[16 - tail.size() + i] = tail[i];
    return platform::InterfaceAddress{"eth1", bytes};
  };
  std::vector<platform::InterfaceAddress> addrs = {
      v4(127, 0, 0, 1),
      v4(192, 168, 1, 20),
      v6(std::string("\x01", 1), false),                      // ::1
      v6(std::string("\x0a\x00\x00\x07", 4), true),           // ::ffff:10.0.0.7
      v6(std::string("\x7f\x00\x00\x01", 4), true),           // ::ffff:127.0.0.1
      v6(std::string("\xfe\x80\x00\x00\x00\x01", 6), false),  // other IPv6
      v4(172, 16, 0, 255),
  };
  EXPECT_EQ(localIPs(addrs),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "172.16.0.255"}));
  EXPECT_TRUE(localIPs({}).empty());
  // The real list reads and never lists loopback.
  auto real = platform::InterfaceAddresses();
  ASSERT_TRUE(real) << real.error().message();
  for (const auto& ip : localIPs(*real)) EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

}  // namespace
}  // namespace th::ops::catalog::testing
