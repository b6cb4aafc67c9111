// instance.config.write: edits, encodings, backups, undo and its previews.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config_fixture.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;
using testing::kAssistant;
using testing::kUI;

constexpr std::string_view kGbkMsg =
    "原文件是 GBK 编码，新内容里有 GBK 表示不了的字（如表情符号），写不进去";

// Encodes UTF-8 text as GBK bytes; if encoding fails it records a failure without aborting and
// returns "".
std::string Gbk(std::string_view text) {
  auto got = util::EncodeGBK(text);
  EXPECT_TRUE(got.ok());
  return got ? *got : "";
}

// Builds the catalog after the base fixture; each helper sends one write shape for "alpha".
// FailWrite adds inst itself, so the cases leave it out.
class ConfigWrite : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    Build();
  }
  OrderedJson Edit(const std::string& path, OrderedJson edits) {
    return Call("instance.config.write",
                {{"inst", "alpha"}, {"path", path}, {"edits", std::move(edits)}});
  }
  OrderedJson Mode(const std::string& path, const std::string& mode) {
    return Call("instance.config.write", {{"inst", "alpha"}, {"path", path}, {"mode", mode}});
  }
  OrderedJson Replace(const std::string& path, const std::string& content) {
    return Call("instance.config.write",
                {{"inst", "alpha"}, {"path", path}, {"mode", "replace"}, {"content", content}});
  }
  std::pair<int, std::string> FailWrite(OrderedJson args) {
    args["inst"] = "alpha";
    return Fail("instance.config.write", args);
  }
};

TEST_F(ConfigWrite, GbkWithCrlfStaysGbkWithCrlf) {
  Put("config/server.cfg", Gbk("# 设置\r\n名称=旧\r\n端口=1\r\n"));
  // find is matched against the decoded UTF-8 text, and the result is encoded back to GBK with its
  // CRLF line ends kept.
  OrderedJson got =
      Edit("config/server.cfg", {{{"find", "名称=旧"}, {"replace", "名称=新服务器"}}});
  EXPECT_EQ(got["path"], "config/server.cfg");
  EXPECT_EQ(got["mode"], "edit");
  // The backup name is the relative path with "/" turned into "__", then "~" and a timestamp of
  // the form 8 digits, dash, 6 digits, dot, 3 digits.
  EXPECT_TRUE(
      got["backup"].get<std::string>().starts_with(".tarnhold/config-backups/config__server.cfg~"));
  EXPECT_TRUE(
      RE2::FullMatch(got["backup"].get<std::string>(),
                     R"(\.tarnhold/config-backups/config__server\.cfg~\d{8}-\d{6}\.\d{3})"));
  EXPECT_EQ(util::ReadFile(server_ / got["backup"].get<std::string>()).value(),
            Gbk("# 设置\r\n名称=旧\r\n端口=1\r\n"));
  EXPECT_EQ(Bytes("config/server.cfg"), Gbk("# 设置\r\n名称=新服务器\r\n端口=1\r\n"));

  // A character GBK cannot hold is refused before anything changes.
  EXPECT_EQ(FailWrite({{"path", "config/server.cfg"},
                       {"edits", {{{"find", "端口=1"}, {"replace", "端口=😀"}}}}}),
            std::make_pair(400, std::string(kGbkMsg)));
  // The file is unchanged and there is still only the first backup, so the encodability check runs
  // before any backup is made.
  EXPECT_EQ(Bytes("config/server.cfg"), Gbk("# 设置\r\n名称=新服务器\r\n端口=1\r\n"));
  EXPECT_EQ(BackupCount(), 1u);
}

TEST_F(ConfigWrite, EditOfBytesNeitherUtf8NorGbkIsRefusedUntouched) {
  // \xFF\xFF is valid in neither UTF-8 nor GBK, so line edits are refused before any backup is
  // made.
  const std::string raw = "a=1\n\xFF\xFF\nb=2\n";
  Put("config/odd.cfg", raw);
  EXPECT_EQ(
      FailWrite({{"path", "config/odd.cfg"}, {"edits", {{{"find", "b=2"}, {"replace", "b=3"}}}}}),
      std::make_pair(400, std::string("config/odd.cfg 既不是 UTF-8 也不是 GBK 编码，按行修改会弄坏"
                                      "认不出的字，没有修改；要改就用 mode=replace 写入整个文件")));
  EXPECT_EQ(Bytes("config/odd.cfg"), raw);
  EXPECT_EQ(BackupCount(), 0u);
  // Replacing the whole file is still possible.
  Replace("config/odd.cfg", "a=1\nb=3\n");
  EXPECT_EQ(Bytes("config/odd.cfg"), "a=1\nb=3\n");
}

TEST_F(ConfigWrite, ByteOrderMarkIsKeptAndNewFilesArePlainUtf8) {
  Put("config/bom.toml",
      "\xEF\xBB\xBF"
      "a=1\nb=2\n");
  // The edit keeps the byte order mark at the front.
  Edit("config/bom.toml", {{{"find", "b=2"}, {"replace", "b=3"}}});
  EXPECT_EQ(Bytes("config/bom.toml"),
            "\xEF\xBB\xBF"
            "a=1\nb=3\n");

  // Missing folders are created, the file is written as plain UTF-8 without a mark, and there is
  // no backup key because nothing existed before.
  OrderedJson got = Replace("config/new/deep/x.toml", "k=中\nv=2\n");
  EXPECT_EQ(got, (OrderedJson{{"path", "config/new/deep/x.toml"}, {"mode", "replace"}}));
  EXPECT_EQ(Bytes("config/new/deep/x.toml"), "k=中\nv=2\n");
}

TEST_F(ConfigWrite, EditThenUndoRestoresByteForByte) {
  const std::string original = Gbk("# 旧\r\nx=1\r\ny=2");
  Put("config/a.cfg", original);
  Edit("config/a.cfg", {{{"find", "x=1"}, {"replace", "x=100"}}});
  Edit("config/a.cfg", {{{"find", "y=2"}, {"replace", "y=200"}}});
  EXPECT_EQ(Bytes("config/a.cfg"), Gbk("# 旧\r\nx=100\r\ny=200"));
  EXPECT_EQ(BackupCount(), 2u);

  // Each undo restores the newest backup and removes it: first y=2 comes back, then x=1 with the
  // original GBK bytes and CRLF, leaving no backups. A third undo is 404.
  EXPECT_EQ(Mode("config/a.cfg", "undo"),
            (OrderedJson{{"path", "config/a.cfg"}, {"mode", "undo"}}));
  EXPECT_EQ(Bytes("config/a.cfg"), Gbk("# 旧\r\nx=100\r\ny=2"));
  Mode("config/a.cfg", "undo");
  EXPECT_EQ(Bytes("config/a.cfg"), original);
  EXPECT_EQ(BackupCount(), 0u);
  EXPECT_EQ(FailWrite({{"path", "config/a.cfg"}, {"mode", "undo"}}),
            std::make_pair(404, std::string("config/a.cfg 没有 Tarnhold 留下的备份，撤销不了")));
}

TEST_F(ConfigWrite, ResetBacksUpAndDeletesThenUndoBringsItBack) {
  Put("defaultconfigs/m.json", "{\"a\":1}\r\n");
  // reset backs the file up and then deletes it. A second reset finds nothing and gives 404, and
  // undo brings back the exact bytes, CRLF included.
  OrderedJson got = Mode("defaultconfigs/m.json", "reset");
  EXPECT_EQ(got["mode"], "reset");
  EXPECT_TRUE(got.contains("backup"));
  EXPECT_FALSE(fs::exists(server_ / "defaultconfigs/m.json"));
  EXPECT_EQ(FailWrite({{"path", "defaultconfigs/m.json"}, {"mode", "reset"}}),
            std::make_pair(404, std::string("没有 defaultconfigs/m.json，不用恢复默认")));
  Mode("defaultconfigs/m.json", "undo");
  EXPECT_EQ(Bytes("defaultconfigs/m.json"), "{\"a\":1}\r\n");
}

TEST_F(ConfigWrite, KeepsTheTwentyNewestBackups) {
  Put("config/v.toml", "v=0");
  // 21 replaces make 21 backups, holding v=0 through v=20.
  for (int i = 1; i <= 21; ++i) Replace("config/v.toml", fmt::format("v={}", i));
  EXPECT_EQ(BackupCount(), 20u);
  // The oldest (v=0) went; each undo restores the newest remaining one and drops it.
  for (int want = 20; want >= 1; --want) {
    Mode("config/v.toml", "undo");
    EXPECT_EQ(Bytes("config/v.toml"), fmt::format("v={}", want));
  }
  // The last undo left v=1: the original v=0 was pruned and cannot be restored.
  EXPECT_EQ(BackupCount(), 0u);
  EXPECT_EQ(FailWrite({{"path", "config/v.toml"}, {"mode", "undo"}}).first, 404);
}

TEST_F(ConfigWrite, FilesWhoseNamesSanitiseAlikeKeepTheirOwnBackups) {
  // 甲 and 乙 lose their characters when names are sanitised, and "a b" becomes the same as "a_b".
  // Undoing each file restoring its own bytes shows that the backups do not mix.
  Put("config/甲.toml", "jia=1");
  Put("config/乙.toml", "yi=1");
  Put("config/a b.toml", "space=1");
  Put("config/a_b.toml", "underscore=1");
  for (const char* f : {"config/甲.toml", "config/乙.toml", "config/a b.toml", "config/a_b.toml"}) {
    Replace(f, "changed");
  }
  EXPECT_EQ(BackupCount(), 4u);
  // Names that lost characters carry a digest of the path.
  const std::string backup = Replace("config/甲.toml", "again")["backup"];
  // The single lost character leaves "config" + "__" + "_" + ".toml", followed by 8 hex digits of
  // digest.
  EXPECT_TRUE(RE2::FullMatch(backup, R"(.*/config___\.toml-[0-9a-f]{8}~\d{8}-\d{6}\.\d{3})"))
      << backup;
  // This first undo of 甲 restores "changed", from the first replace; the second undo of 甲 below
  // brings back jia=1.
  Mode("config/甲.toml", "undo");
  Mode("config/乙.toml", "undo");
  Mode("config/a b.toml", "undo");
  EXPECT_EQ(Bytes("config/乙.toml"), "yi=1");
  EXPECT_EQ(Bytes("config/a b.toml"), "space=1");
  Mode("config/甲.toml", "undo");
  Mode("config/a_b.toml", "undo");
  EXPECT_EQ(Bytes("config/甲.toml"), "jia=1");
  EXPECT_EQ(Bytes("config/a_b.toml"), "underscore=1");
}

TEST_F(ConfigWrite, EditErrorsNameTheEditAndChangeNothing) {
  Put("config/a.toml", "a=1\nb=1\nc=2\ntoken = ***\n");
  struct Case {
    OrderedJson args;
    int code;
    std::string msg;
  };
  const std::string not_found =
      "处修改：文件里找不到要替换的原文（要和文件里一字不差，包括空格和引号）";
  const std::string hidden =
      "处修改：原文里有 Tarnhold 隐藏掉的内容（***、<用户名> 这类），换一段不含它们的原文";
  // "=1" occurs twice, in a=1 and b=1. A find that holds a redaction placeholder is refused even
  // though it is not in the file, and the error names the edit by its position, starting at 1.
  const Case cases[] = {
      {{{"path", "config/a.toml"}}, 400, "edits 不能为空"},
      {{{"path", "config/a.toml"}, {"edits", {{{"find", "=1"}, {"replace", "x"}}}}},
       400,
       "第 1 处修改：要替换的原文出现了 2 次，多带几个字，让它只出现一次"},
      {{{"path", "config/a.toml"}, {"edits", {{{"find", "zzz"}, {"replace", ""}}}}},
       400,
       "第 1 " + not_found},
      {{{"path", "config/a.toml"},
        {"edits",
         {{{"find", "c=2"}, {"replace", "c=3"}}, {{"find", "api_key=\"***\""}, {"replace", ""}}}}},
       400,
       "第 2 " + hidden},
      {{{"path", "config/a.toml"}, {"edits", {{{"find", "user=<用户名>"}, {"replace", ""}}}}},
       400,
       "第 1 " + hidden},
      {{{"path", "config/none.toml"}, {"edits", {{{"find", "a"}, {"replace", "b"}}}}},
       404,
       "没有 config/none.toml；新建文件请用 mode=replace"},
      {{{"path", "config/a.toml"}, {"mode", "replace"}}, 400, "mode=replace 时要给 content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::Dump(c.args));
    EXPECT_EQ(FailWrite(c.args), std::make_pair(c.code, c.msg));
  }
  // Every failure left the file and the backup folder untouched, so all edits are checked before
  // the backup and the write.
  EXPECT_EQ(Bytes("config/a.toml"), "a=1\nb=1\nc=2\ntoken = ***\n");
  EXPECT_EQ(BackupCount(), 0u);

  // Each edit works on the result of the ones before it.
  Edit("config/a.toml",
       {{{"find", "a=1"}, {"replace", "a=9\nd=4"}}, {{"find", "d=4"}, {"replace", "d=5"}}});
  // The second find matches "d=4", which exists only after the first replacement.
  EXPECT_EQ(Bytes("config/a.toml"), "a=9\nd=5\nb=1\nc=2\ntoken = ***\n");
}

TEST_F(ConfigWrite, RedactorPlaceholdersAreNeverWrittenBack) {
  const std::string refusal =
      "新内容里有 Tarnhold 替换掉的隐私占位符（{}），不能原样写回；只改需要改的那几行（用 edits）";
  // The file's contents change after each accepted case, so later cases run against the content
  // accepted before them. The refusal lists placeholders in a fixed order, not their order in the
  // content, and "***" appears once even when it occurs twice.
  Put("config/a.yml", "name: Steve\npassword: ***\n");
  struct Case {
    const char* content;
    const char* listed;  // nullptr: accepted
  };
  const Case cases[] = {
      {"name: <用户名>\n", "<用户名>"},
      {"<令牌>\n<用户名>\n<计算机名>", "<用户名>、<令牌>、<计算机名>"},
      {"password: ***\ndb.password = \"***\"\n", "***"},
      {"ip: <局域网IP>\ndir: <程序目录>\n", "<局域网IP>、<程序目录>"},
      {"home: <用户目录>\nnote: ***\npassword: ***\n", nullptr},
      {"password: '***'\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    OrderedJson args{{"path", "config/a.yml"}, {"mode", "replace"}, {"content", c.content}};
    if (c.listed) {
      EXPECT_EQ(FailWrite(args), std::make_pair(400, fmt::format(fmt::runtime(refusal), c.listed)));
    } else {
      args["inst"] = "alpha";
      EXPECT_TRUE(Do("instance.config.write", util::Dump(args)).ok());
    }
  }
  // A placeholder the file already holds may stay.
  Put("config/b.yml", "owner: <用户名>\n");
  // <用户名> is already in the file, so keeping it in the new content is allowed.
  Replace("config/b.yml", "owner: <用户名>\nx: 1\n");
  EXPECT_EQ(Bytes("config/b.yml"), "owner: <用户名>\nx: 1\n");
}

TEST_F(ConfigWrite, ProposalShowsTheDiffAndFailsWhenTheFileChanged) {
  Put("config/a.toml", "a=1\nb=2\n");
  const std::string args =
      R"({"inst":"alpha","path":"config/a.toml","edits":[{"find":"a=1","replace":"a=2"}]})";
  DoResult r = Do("instance.config.write", args, kAssistant);
  ASSERT_TRUE(r.ok() && r.proposal);
  EXPECT_EQ(r.proposal->Plan.Summary, "修改「alpha」的 config/a.toml（先备份原文件，可以撤销）");
  // The diff has one "@@ 第 N 行 @@" header per hunk, and each line starts with "- ", "+ " or two
  // spaces for context.
  EXPECT_EQ(r.proposal->Plan.Diff, "@@ 第 1 行 @@\n- a=1\n+ a=2\n  b=2");
  EXPECT_EQ(r.proposal->Plan.Warning, "");
  // Pre maps the path to the SHA-256 of the bytes seen at preview; the file is not touched until
  // confirm.
  EXPECT_EQ(r.proposal->Plan.Pre, (Facts{{"config/a.toml", util::Sha256Hex("a=1\nb=2\n")}}));
  EXPECT_EQ(Bytes("config/a.toml"), "a=1\nb=2\n");

  // The file is changed after the preview, so the recorded hash no longer matches and confirm
  // refuses with 409.
  Put("config/a.toml", "a=1\nb=3\n");
  Output out = reg_->ConfirmWith({}, r.proposal->ID, false, false, kUI);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(CodeOf(*out.err), 409);
  EXPECT_EQ(out.err->message(), "提案作废：预览之后config/a.toml变了，请让 AI 重新预览");
  EXPECT_EQ(Bytes("config/a.toml"), "a=1\nb=3\n");

  // A new preview takes the current bytes, so confirm applies the edit and keeps b=3.
  r = Do("instance.config.write", args, kAssistant);
  ASSERT_TRUE(r.proposal);
  out = reg_->ConfirmWith({}, r.proposal->ID, false, false, kUI);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(Bytes("config/a.toml"), "a=2\nb=3\n");
}

TEST_F(ConfigWrite, PreviewSummariesByMode) {
  Put("config/a.toml", "a=1\n");
  struct Case {
    std::string args;
    std::string summary;
    std::string diff;
    std::string fact;
  };
  const std::string hash = util::Sha256Hex("a=1\n");
  const Case cases[] = {
      {R"("path":"config/n.toml","mode":"replace","content":"x=1")",
       "新建「alpha」的 config/n.toml", "@@ 第 1 行 @@\n+ x=1", "无"},
      {R"("path":"config/a.toml","mode":"replace","content":"a=1")",
       "修改「alpha」的 config/a.toml（先备份原文件，可以撤销）：内容没有变化", "", hash},
      {R"("path":"config/a.toml","mode":"reset")",
       "恢复「alpha」的 config/a.toml 为默认：先备份，再删掉它，模组下次启动时重新生成", "", hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    DoResult r = Do("instance.config.write", R"({"inst":"alpha",)" + c.args + "}", kAssistant);
    ASSERT_TRUE(r.ok() && r.proposal);
    EXPECT_EQ(r.proposal->Plan.Summary, c.summary);
    EXPECT_EQ(r.proposal->Plan.Diff, c.diff);
    // Each args string starts with "path":" (8 characters), so the text from index 8 up to the
    // next quote is the path, for example config/n.toml.
    std::string rel = c.args.substr(8, c.args.find('"', 8) - 8);
    // A file that does not exist is recorded as "无" instead of a hash.
    EXPECT_EQ(r.proposal->Plan.Pre, (Facts{{rel, c.fact}}));
  }
  Replace("config/a.toml", "a=5\n");
  // The replace made a backup of a=1, so the undo preview diffs the current a=5 against it.
  DoResult r = Do("instance.config.write",
                  R"({"inst":"alpha","path":"config/a.toml","mode":"undo"})", kAssistant);
  ASSERT_TRUE(r.ok() && r.proposal);
  EXPECT_EQ(r.proposal->Plan.Summary,
            "撤销「alpha」的 config/a.toml 上一次的修改（恢复到 Tarnhold 留下的备份）");
  EXPECT_EQ(r.proposal->Plan.Diff, "@@ 第 1 行 @@\n- a=5\n+ a=1");
}

TEST_F(ConfigWrite, FailedWriteLeavesNoPartialFile) {
  // One target is a folder and the other has a file as its parent, so both writes fail at the file
  // system with 500.
  fs::create_directories(server_ / "config/d.toml");
  Put("config/f.toml", "f=1");
  for (const char* path : {"config/d.toml", "config/f.toml/x.toml"}) {
    SCOPED_TRACE(path);
    auto [code, msg] = FailWrite({{"path", path}, {"mode", "replace"}, {"content", "x=1"}});
    EXPECT_EQ(code, 500) << msg;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(server_ / "config")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only the two original entries remain: no temporary or partial file was left, and f.toml still
  // holds its bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"d.toml", "f.toml"}));
  EXPECT_EQ(Bytes("config/f.toml"), "f=1");
}

TEST_F(ConfigWrite, WritesGoThroughATemporaryFileBesideTheTarget) {
  // The names in config/ that are temporary files of a write.
  auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(server_ / "config")) {
      if (util::IsAtomicTemp(e.path().filename().string())) out.push_back(e.path().string());
    }
    return out;
  };
  testsupport::ScopedTempDir outside;
  ASSERT_TRUE(util::WriteFile(outside.path() / "victim.toml", "keep"));
  Put("config/a.toml", "a=1\n");
  // A link that someone left beside the target is never written through: the temporary
  // file has a name of its own and is created exclusively.
  fs::create_symlink(outside.path() / "victim.toml", server_ / "config/a.toml.tarnhold-tmp");
  Edit("config/a.toml", {{{"find", "a=1"}, {"replace", "a=2"}}});
  EXPECT_EQ(Bytes("config/a.toml"), "a=2\n");
  EXPECT_EQ(util::ReadFile(outside.path() / "victim.toml").value(), "keep");
  EXPECT_EQ(temps(), std::vector<std::string>{});
  // After the write, the target's permission bits are 0644.
  EXPECT_EQ(fs::status(server_ / "config/a.toml").permissions() & fs::perms::all, fs::perms(0644));

  // A rename that fails (the target is a folder) leaves no temporary file behind.
  fs::create_directories(server_ / "config/d.toml");
  // The target is a folder, so the final rename fails, and the temporary file is removed with it.
  EXPECT_EQ(FailWrite({{"path", "config/d.toml"}, {"mode", "replace"}, {"content", "x"}}).first,
            500);
  EXPECT_EQ(temps(), std::vector<std::string>{});
}

// Servers are laid out before the catalog is built.
class ConfigWriteRunning : public ConfigTest {};

// FakeServer lays out beta before Build, so the catalog knows it. The server is killed and waited
// on afterwards, so the test ends with it stopped.
TEST_F(ConfigWriteRunning, PreviewWarnsThatTheServerRuns) {
  FakeServer("beta");
  Build();
  ASSERT_TRUE(Do("instance.start", R"({"inst":"beta"})").ok());
  ASSERT_TRUE(WaitState("beta", "running"));
  DoResult r =
      Do("instance.config.write",
         R"({"inst":"beta","path":"config/a.toml","mode":"replace","content":"a"})", kAssistant);
  ASSERT_TRUE(r.ok() && r.proposal);
  EXPECT_EQ(
      r.proposal->Plan.Warning,
      "服务器正在运行：多数模组要重启后才读新配置，有的还会在关服时把旧值写回，最好先停服再改");
  EXPECT_TRUE(Do("instance.kill", R"({"inst":"beta"})").ok());
  EXPECT_TRUE(WaitState("beta", "stopped"));
}

TEST_F(ConfigWrite, BackupFolderOutsideTheServerIsRefused) {
  testsupport::ScopedTempDir outside;
  // The backup folder is a link to a folder outside the server, and it is checked before anything
  // is written: the target keeps a=1 and nothing is written outside.
  fs::create_directory_symlink(outside.path(), server_ / ".tarnhold");
  Put("config/a.toml", "a=1");
  EXPECT_EQ(FailWrite({{"path", "config/a.toml"}, {"mode", "replace"}, {"content", "a=2"}}),
            std::make_pair(
                400, std::string(
                         "放配置备份的文件夹指到了服务器文件夹外面，或者查不清在哪里，没有修改")));
  EXPECT_EQ(Bytes("config/a.toml"), "a=1");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace th::ops::catalog
