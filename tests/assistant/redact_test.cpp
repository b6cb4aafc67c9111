#include "assistant/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th::assistant {
namespace {

Redactor Sample() {
  Redactor r;
  r.Base = R"(C:\Users\alice\Tarnhold)";
  r.Home = R"(C:\Users\alice)";
  r.User = "alice";
  r.Computer = "DESKTOP-AB12";
  r.IPs = {"203.0.113.7", "192.168.1.20", "not-an-ip"};
  r.Secrets = [] { return std::vector<std::string>{"abcde", "s3cr3tval", ""}; };
  return r;
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Redactor, Table) {
  const std::string bcrypt = "$2a$10$" + std::string(53, 'x');
  const std::vector<Case> cases = {
      {"home as written", R"(C:\Users\alice\Documents\x.txt)", R"(<用户目录>\Documents\x.txt)"},
      {"home with slashes, other case", "c:/users/ALICE/Documents/x.txt", "<用户目录>/Documents/x.txt"},
      {"home doubled inside JSON", R"({"p":"C:\\Users\\alice\\saves"})", R"({"p":"<用户目录>\\saves"})"},
      {"program folder inside home", R"(C:\Users\alice\Tarnhold\servers\a)", R"(<程序目录>\servers\a)"},
      {"other user's profile", R"(D:\Users\bob\x)", R"(D:\Users\<用户名>\x)"},
      {"old profile root", R"(C:\Documents and Settings\carol\y)", R"(C:\Documents and Settings\<用户名>\y)"},
      {"unix home", "/home/dave/mc and /Users/erin/x", "/home/<用户名>/mc and /Users/<用户名>/x"},
      {"user variable", "USERNAME=alice", "USERNAME=<用户名>"},
      {"java property", "user.name: alice", "user.name: <用户名>"},
      {"computer variable", "COMPUTERNAME=DESKTOP-AB12", "COMPUTERNAME=<计算机名>"},
      {"computer name", "host desktop-ab12 up", "host <计算机名> up"},
      {"LAN addresses", "192.168.1.20 and 100.64.3.4 and 10.0.0.1", "<局域网IP> and <局域网IP> and <局域网IP>"},
      {"public, loopback, unspecified", "8.8.8.8 127.0.0.1 0.0.0.0", "8.8.8.8 127.0.0.1 0.0.0.0"},
      {"own public address", "at 203.0.113.7:25565", "at <局域网IP>:25565"},
      {"time of day", "[12:30:45] [Server thread/INFO]", "[12:30:45] [Server thread/INFO]"},
      {"IPv6", "fe80::1%eth0 fd00::1 2001:4860::8888 ::1", "<局域网IP> <局域网IP> 2001:4860::8888 ::1"},
      {"API key", "key sk-abcdefghijklmnop1234 end", "key *** end"},
      {"bcrypt hash", "hash " + bcrypt, "hash ***"},
      {"GitHub token", "ghp_abcdefghijklmnopqrstuvwxyz", "***"},
      {"JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijklmnop", "***"},
      {"AWS key id", "AKIAABCDEFGHIJKLMNOP", "***"},
      {"hex and dot", "0123456789abcdef0123456789abcdef.AbCdEfGh12345678", "***"},
      {"hex digest stays", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"mixed run", "Ab1" + std::string(37, 'z'), "***"},
      {"upper run stays", std::string(45, 'Q'), std::string(45, 'Q')},
      {"quoted assignment", R"(  password = "hunter22",)", R"(  password = "***",)"},
      {"key ending in apiKey", R"("apiKey": 'x1')", R"("apiKey": '***')"},
      {"webhook line, trailing blanks", "webhook_url: https://x.y/z  \t", "webhook_url: ***"},
      {"boolean, number, empty stay", "enable-password=true\ntoken: 12345\nsecret=\"\"",
       "enable-password=true\ntoken: 12345\nsecret=\"\""},
      {"only the matching line", "a=1\nrcon.password=pw\nb=2", "a=1\nrcon.password=***\nb=2"},
      {"secret of 5 bytes stays", "xabcdex", "xabcdex"},
      {"secret of 9 bytes", "pre-s3cr3tval-post", "pre-***-post"},
  };
  Redactor r = Sample();
  for (const Case& c : cases) EXPECT_EQ(r.Text(c.in), c.want) << c.name;
}

TEST(Redactor, AssignmentsAfterALogPrefix) {
  const std::vector<Case> cases = {
      {"server log warning", "[12:00:00] [Server thread/WARN]: password: hunter2secretXYZ",
       "[12:00:00] [Server thread/WARN]: password: ***"},
      {"console line", "rcon.password: plainpass123", "rcon.password: ***"},
      {"after other fields", "level=info user=bob rcon.password=plainpass123",
       "level=info user=<用户名> rcon.password=***"},
      {"chat line", "[12:00:01] [Server thread/INFO]: <Steve> my token=abcdef1234",
       "[12:00:01] [Server thread/INFO]: <Steve> my token=***"},
      {"query string", "GET /hook?secret=swordfish HTTP/1.1", "GET /hook?secret=***"},
      {"inside JSON text", R"({"name":"a","api_key":"k-123456"})", R"({"name":"a","api_key":***)"},
      {"mixed lines",
       "[09:00:00] [main/INFO]: Done (3.2s)!\n[09:00:01] [main/WARN]: rcon.password=abc",
       "[09:00:00] [main/INFO]: Done (3.2s)!\n[09:00:01] [main/WARN]: rcon.password=***"},
      {"word inside another word", "[09:00:00] [main/INFO]: Loaded tokens: 12",
       "[09:00:00] [main/INFO]: Loaded tokens: 12"},
      {"no value to hide", "[09:00:00] [main/INFO]: secret: false",
       "[09:00:00] [main/INFO]: secret: false"},
      {"keyword not as a key", "[09:00:00] [main/INFO]: Secret Room opened: yes",
       "[09:00:00] [main/INFO]: Secret Room opened: yes"},
  };
  Redactor r;
  for (const Case& c : cases) EXPECT_EQ(r.Text(c.in), c.want) << c.name;
}

TEST(Redactor, FoldersMatchWhateverTheCaseOfTheirLetters) {
  Redactor r;
  r.Home = "/srv/Zoë";
  r.Base = "/data/Überserver";
  EXPECT_EQ(r.Text("/SRV/ZOË/world and /data/überserver/cache"),
            "<用户目录>/world and <程序目录>/cache");
  // A letter whose lower case has another length is matched only as written.
  EXPECT_EQ(replaceFold("ẞx and ßx", "ßx", "X"), "ẞx and X");
  EXPECT_EQ(replaceFold("İx", "İx", "X"), "X");
}

TEST(Redactor, SecretsFirst) {
  Redactor r;
  // A secret that is itself an address is masked as a secret, not as an address.
  r.Secrets = [] { return std::vector<std::string>{"192.168.7.7"}; };
  EXPECT_EQ(r.Text("ip 192.168.7.7"), "ip ***");
}

TEST(Redactor, ValueKeepsKeysAndNumbers) {
  Redactor r = Sample();
  ops::RawValue v;
  ops::RawParseError err;
  ASSERT_TRUE(ops::ParseRaw(R"({"alice":"C:\\Users\\alice\\a","password":"x","n":1.50,"l":[true,null,"10.1.2.3"]})",
                            &v, &err));
  EXPECT_EQ(ops::EncodeRaw(r.Value(v)),
            R"({"alice":"<用户目录>\\a","l":[true,null,"<局域网IP>"],"n":1.50,"password":"***"})");
  // Without a redactor only the key-based masking applies.
  EXPECT_EQ(ops::EncodeRaw(Value(nullptr, v)),
            R"({"alice":"C:\\Users\\alice\\a","l":[true,null,"10.1.2.3"],"n":1.50,"password":"***"})");
  EXPECT_EQ(Text(nullptr, "10.1.2.3"), "10.1.2.3");
}

TEST(Redactor, JSONOfValues) {
  Redactor r = Sample();
  OrderedJson v = {{"z", "<b>&"}, {"a", "sk-abcdefghijklmnop1234"}};
  EXPECT_EQ(r.JSON(v), R"({"a":"***","z":"<b>&"})");
  // A value that does not decode again is masked as text.
  EXPECT_EQ(r.JSON(util::RawJSON("{oops 10.0.0.2")), "{oops <局域网IP>");
}

TEST(Redactor, PrivateIP) {
  Redactor r = Sample();
  for (const char* yes : {"10.1.1.1", "172.16.0.1", "172.31.255.255", "169.254.1.1", "100.127.0.1",
                          "fc00::1", "fe80::abcd%3", "::ffff:192.168.1.1", "203.0.113.7"}) {
    EXPECT_TRUE(r.privateIP(yes)) << yes;
  }
  for (const char* no : {"172.32.0.1", "100.128.0.1", "1.1.1.1", "127.0.0.1", "::1", "::", "0.0.0.0",
                         "12:30:45", "", "2001:db8::1"}) {
    EXPECT_FALSE(r.privateIP(no)) << no;
  }
}

TEST(Redactor, ReplaceFold) {
  EXPECT_EQ(replaceFold("A/b/C a/B/c", "a/b/c", "X"), "X X");
  EXPECT_EQ(replaceFold("abc", "", "X"), "abc");
  EXPECT_EQ(replaceFold("aaa", "aa", "X"), "Xa");
}

TEST(Redactor, EmptyAndNoSecretsFunction) {
  Redactor r;
  EXPECT_EQ(r.Text(""), "");
  EXPECT_EQ(r.Text("plain text"), "plain text");
}

TEST(Redactor, ExtraSecretsAreAskedEveryTime) {
  std::string current = "tunnelpass1";
  SetExtraSecrets([&current] { return std::vector<std::string>{current}; });
  auto r = NewRedactor("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->Text("t=0123456789abcdef0123456789abcdef x tunnelpass1"), "t=*** x ***");
  current = "tunnelpass2";
  EXPECT_EQ(r->Text("tunnelpass1 tunnelpass2"), "tunnelpass1 ***");
  SetExtraSecrets(nullptr);
}

}  // namespace
}  // namespace th::assistant
