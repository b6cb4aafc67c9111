// instance.config.read, and the path rules both configuration operations share.
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

// Expected refusals for the path cases below: kBadPath for absolute, drive, UNC or climbing paths,
// kRoots for paths outside the allowed roots, kPlugins for plugin paths not inside a plugin's own
// folder, kOutside for links leaving the server folder, and kUnknown for links whose target cannot
// be resolved.
constexpr std::string_view kBadPath = "路径不对：要写相对服务器文件夹的路径，如 config/xxx.toml";
constexpr std::string_view kRoots =
    "只能读写 config、defaultconfigs、world/serverconfig、plugins 下的配置文件";
constexpr std::string_view kPlugins =
    "plugins 下只能读写插件自己文件夹里的配置，如 plugins/Essentials/config.yml";
constexpr std::string_view kOutside = "路径不对：指到了服务器文件夹外面";
constexpr std::string_view kUnknown =
    "查不清这个路径实际指到哪里（可能是断掉的目录联接），没有读写";

// Builds the catalog after the base fixture has laid out "alpha".
class ConfigRead : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    Build();
  }
  // Keys in extra are merged over the base arguments, so an extra "path" or "inst" would replace
  // them.
  OrderedJson Read(const std::string& path, OrderedJson extra = OrderedJson::object()) {
    OrderedJson args{{"inst", "alpha"}, {"path", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return Call("instance.config.read", args);
  }
};

TEST_F(ConfigRead, EmptyPathListsRootsThatExistInOrder) {
  // "", " ./ " and "/.\\" all trim and normalise to the empty path, which asks for the root list;
  // here a leading slash is not refused as absolute.
  for (const char* path : {"", " ./ ", "/.\\"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Read(path), (OrderedJson{{"roots", OrderedJson::array()}}));
  }
  fs::create_directories(server_ / "plugins");
  fs::create_directories(server_ / "world/serverconfig");
  fs::create_directories(server_ / "config");
  // The roots are listed only when they exist as folders, in a fixed order rather than the order
  // they were created; defaultconfigs is a plain file here, so it is left out.
  Put("defaultconfigs", "a file, not a folder");
  EXPECT_EQ(util::Dump(Read("")),
            R"({"roots":[{"path":"config","dir":true},{"path":"world/serverconfig","dir":true},)"
            R"({"path":"plugins","dir":true}]})");
}

// The world root comes from level-name in server.properties, trimmed. It falls back to "world"
// when the file or key is missing, when the value is empty, or when it has a slash, backslash or
// colon. The refusal for "x/a.toml", which lies under no root, names the world root in use.
TEST_F(ConfigRead, WorldRootFollowsLevelName) {
  struct Case {
    const char* props;  // nullptr: no server.properties
    const char* world;
  };
  const Case cases[] = {
      {nullptr, "world"},
      {"level-name=  my world  \n", "my world"},
      {"level-name=\n", "world"},
      {"level-name=a/b\n", "world"},
      {"level-name=a\\\\b\n", "world"},
      {"level-name=c\\:x\n", "world"},
      {"motd=hi\n", "world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props ? c.props : "(none)");
    fs::remove(server_ / "server.properties");
    if (c.props) Put("server.properties", c.props);
    auto [code, msg] = Fail("instance.config.read", {{"inst", "alpha"}, {"path", "x/a.toml"}});
    EXPECT_EQ(code, 400);
    EXPECT_EQ(msg,
              fmt::format("只能读写 config、defaultconfigs、{}/serverconfig、plugins 下的配置文件",
                          c.world));
  }
  // A trimmed name with an inner space is a valid world root.
  Put("server.properties", "level-name=my world\n");
  Put("my world/serverconfig/forge-server.toml", "x=1\n");
  EXPECT_EQ(Read("my world/serverconfig/forge-server.toml")["content"], "x=1\n");
}

TEST_F(ConfigRead, FolderListsConfigFilesFourLevelsDeep) {
  testsupport::ScopedTempDir outside;
  ASSERT_TRUE(util::WriteFile(outside.path() / "g.toml", "g"));
  Put("config/a.toml", "abc");
  Put("config/b.jar", "jar");
  Put("config/sub/c.JSON", "{}");
  Put("config/d1/d2/d3/e.yml", "e: 1");
  Put("config/d1/d2/d3/d4/f.yml", "too deep");
  Put("config/z.txt", "");
  fs::create_directory_symlink(outside.path(), server_ / "config/link");
  Put("plugins/Essentials/config.yml", "k: v");
  Put("plugins/Essentials/Essentials.jar", "jar");

  EXPECT_EQ(util::Dump(Read("config")),
            R"({"path":"config","files":[{"path":"config/a.toml","size":3},)"
            R"({"path":"config/d1/d2/d3/e.yml","size":4},{"path":"config/sub/c.JSON","size":2},)"
            R"({"path":"config/z.txt","size":0}]})");
  // The trailing slash is dropped from the echoed path, and the plugin's jar is not listed.
  EXPECT_EQ(util::Dump(Read("plugins/Essentials/")),
            R"({"path":"plugins/Essentials","files":[)"
            R"({"path":"plugins/Essentials/config.yml","size":4}]})");
  // A folder whose name has an extension outside the list is still a folder.
  Put("config/x.d/y.ini", "y");
  EXPECT_EQ(Read("config/x.d")["files"][0]["path"], "config/x.d/y.ini");
}

TEST_F(ConfigRead, FolderListingStopsAt500Files) {
  // The names are zero-padded so that sorted order matches i; the cap keeps f000 to f499 and drops
  // f500 to f509.
  for (int i = 0; i < 510; ++i) Put(fmt::format("config/f{:03}.toml", i), "");
  OrderedJson files = Read("config")["files"];
  ASSERT_EQ(files.size(), 500u);
  EXPECT_EQ(files[499]["path"], "config/f499.toml");
}

TEST_F(ConfigRead, FileIsReadInAWindowOfLines) {
  Put("config/a.toml", "one\ntwo\nthree\n");
  struct Case {
    OrderedJson args;
    int start;
    const char* content;
    bool more;
  };
  const Case cases[] = {
      {OrderedJson::object(), 1, "one\ntwo\nthree\n", false},
      {{{"start", 2}, {"lines", 1}}, 2, "two", true},
      {{{"start", 3}, {"lines", 2}}, 3, "three\n", false},
      {{{"start", 4}}, 4, "", false},
      {{{"start", 5}}, 5, "", false},
      {{{"lines", 3}}, 1, "one\ntwo\nthree", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::Dump(c.args));
    OrderedJson got = Read("config/a.toml", c.args);
    EXPECT_EQ(got["path"], "config/a.toml");
    EXPECT_EQ(got["size"], 14);
    EXPECT_EQ(got["totalLines"], 4);
    EXPECT_EQ(got["start"], c.start);
    EXPECT_EQ(got["content"], c.content);
    EXPECT_EQ(got["more"], c.more);
  }
  Put("config/empty.toml", "");
  EXPECT_EQ(Read("config/empty.toml")["totalLines"], 1);
}

// GBK bytes are detected and decoded to UTF-8, CRLF becomes LF, and the UTF-8 byte order mark is
// stripped before the content is returned.
TEST_F(ConfigRead, GbkCrlfAndByteOrderMarkAreDecoded) {
  auto gbk = util::EncodeGBK("名称=服务器\r\n端口=1");
  ASSERT_TRUE(gbk.ok());
  Put("config/gbk.cfg", *gbk);
  Put("config/bom.json", "\xEF\xBB\xBF{\"a\": \"中\"}\r\n");
  EXPECT_EQ(Read("config/gbk.cfg")["content"], "名称=服务器\n端口=1");
  EXPECT_EQ(Read("config/bom.json")["content"], "{\"a\": \"中\"}\n");
}

// Exactly 1,048,576 bytes are allowed and one byte more is refused. The size is shown as 1.0 MB
// because of rounding.
TEST_F(ConfigRead, OneMegabyteIsTheLimit) {
  Put("config/edge.txt", std::string(1048576, 'a'));
  Put("config/big.txt", std::string(1048577, 'a'));
  EXPECT_EQ(Read("config/edge.txt")["size"], 1048576);
  EXPECT_EQ(
      Fail("instance.config.read", {{"inst", "alpha"}, {"path", "config/big.txt"}}),
      std::make_pair(400, std::string("config/big.txt 太大（1.0 MB），只读 1 MB 以内的配置文件")));
  EXPECT_EQ(Fail("instance.config.read", {{"inst", "alpha"}, {"path", "config/none.txt"}}),
            std::make_pair(404, std::string("没有 config/none.txt")));
  EXPECT_EQ(Fail("instance.config.read", {{"inst", "beta"}, {"path", "config/a.txt"}}),
            std::make_pair(404, std::string("服务器「beta」不存在")));
}

// Every case is validated before the file system is touched. Normalisation runs first:
// "config/../server.properties" becomes server.properties, which is inside the folder but under no
// root (kRoots). Only climbing above the server folder is kBadPath, and backslashes count as
// separators.
TEST_F(ConfigRead, PathsAreCheckedBeforeAnythingIsTouched) {
  Put("config/a.jar", "jar");
  Put("plugins/x.jar", "jar");
  fs::create_directories(server_ / "plugins/Essentials");
  const std::string not_config = "不是配置文件（只认 .toml .json .yml .cfg .properties .txt 等）：";
  struct Case {
    const char* path;
    bool write;
    std::string msg;  // "" = accepted
  };
  const Case cases[] = {
      {"/etc/hosts", false, std::string(kBadPath)},
      {"C:\\x\\a.toml", false, std::string(kBadPath)},
      {"\\\\host\\share\\a.toml", true, std::string(kBadPath)},
      {"config/../../x.toml", false, std::string(kBadPath)},
      {" .. ", true, std::string(kBadPath)},
      {"config/../server.properties", false, std::string(kRoots)},
      {"config/../server.properties", true, std::string(kRoots)},
      {"configs/a.toml", true, std::string(kRoots)},
      {"plugins/x.jar", false, std::string(kPlugins)},
      {"plugins/Essentials.yml", true, std::string(kPlugins)},
      {"plugins/Essentials", true, std::string(kPlugins)},
      {"plugins/Essentials", false, ""},
      {"plugins", false, ""},
      {"plugins", true, not_config + "plugins"},
      {"config/a.jar", true, not_config + "config/a.jar"},
      {"config/a.jar", false, not_config + "config/a.jar"},
      {"config/noext", true, not_config + "config/noext"},
      {"config\\sub\\..\\b.TOML", true, ""},
      {"world/serverconfig/c.snbt", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} write={}", c.path, c.write));
    OrderedJson args{{"inst", "alpha"}, {"path", c.path}};
    if (c.write) args.update({{"mode", "replace"}, {"content", "x"}});
    const char* op = c.write ? "instance.config.write" : "instance.config.read";
    if (c.msg.empty()) {
      EXPECT_TRUE(Do(op, util::Dump(args)).ok());
    } else {
      EXPECT_EQ(Fail(op, args), std::make_pair(400, c.msg));
    }
  }
  // The accepted backslash write landed at the normalised path config/b.TOML, and no refused write
  // created server.properties.
  EXPECT_EQ(Bytes("config/b.TOML"), "x");
  EXPECT_FALSE(fs::exists(server_ / "server.properties"));
}

TEST_F(ConfigRead, LinksThatLeaveTheServerFolderAreRefused) {
  testsupport::ScopedTempDir outside;
  ASSERT_TRUE(util::WriteFile(outside.path() / "a.toml", "secret"));
  // config itself is a link outside, so reading a file in it, listing it and writing a new
  // subfolder through it are all refused.
  fs::create_directory_symlink(outside.path(), server_ / "config");
  fs::create_directories(server_ / "defaultconfigs");
  // A dangling link cannot be resolved, so it gives kUnknown rather than kOutside.
  fs::create_symlink(server_ / "defaultconfigs/missing", server_ / "defaultconfigs/gone.toml");
  Put("plugins/P/real.yml", "ok");
  // A relative link to a sibling file resolves inside the server folder.
  fs::create_symlink("real.yml", server_ / "plugins/P/alias.yml");

  const std::pair<int, std::string> outside_err{400, std::string(kOutside)};
  const std::pair<int, std::string> unknown_err{400, std::string(kUnknown)};
  EXPECT_EQ(Fail("instance.config.read", {{"inst", "alpha"}, {"path", "config/a.toml"}}),
            outside_err);
  EXPECT_EQ(Fail("instance.config.read", {{"inst", "alpha"}, {"path", "config"}}), outside_err);
  EXPECT_EQ(Fail("instance.config.write", {{"inst", "alpha"},
                                           {"path", "config/new/b.toml"},
                                           {"mode", "replace"},
                                           {"content", "x"}}),
            outside_err);
  EXPECT_EQ(Fail("instance.config.read", {{"inst", "alpha"}, {"path", "defaultconfigs/gone.toml"}}),
            unknown_err);
  // The file outside keeps its bytes, and the refused write made no folder there.
  EXPECT_EQ(util::ReadFile(outside.path() / "a.toml").value(), "secret");
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  // A link that stays inside the server folder is fine.
  EXPECT_EQ(Read("plugins/P/alias.yml")["content"], "ok");
}

}  // namespace
}  // namespace th::ops::catalog
