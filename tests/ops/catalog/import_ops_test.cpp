#include <gtest/gtest.h>

#include <filesystem>

#include "ops/catalog/flow_fixture.h"
#include "support/zip_writer.h"

namespace th::ops::catalog::testing {
namespace {

using ImportOpsTest = FlowOpsTest;

fs::path Upload(const fs::path& root, const std::string& name,
                const std::vector<testsupport::ZipItem>& items) {
  fs::path p = root / "cache" / "import" / name;
  fs::create_directories(p.parent_path());
  testsupport::WriteZip(p, items);
  return p;
}

TEST_F(ImportOpsTest, AModpackBecomesAServer) {
  const fs::path pack = Upload(root_, "pack.mrpack",
                               {{"modrinth.index.json",
                                 R"({"name":"小包","dependencies":{"minecraft":"1.20.4"},"files":[
           {"path":"mods/x.jar","downloads":["http://insecure.example/x.jar"]}]})"},
                                {"overrides/config/a.txt", "override"}});
  OrderedJson got = Value(
      "instance.import",
      OrderedJson{
          {"file", pack.string()}, {"name", "Pack Server"}, {"eula", true}, {"port", FreePort()}}
          .dump());
  EXPECT_EQ(got["pack"]["format"], "mrpack");
  EXPECT_EQ(got["pack"]["core"], "vanilla");
  EXPECT_EQ(got["pack"]["files"], 0);
  EXPECT_EQ(got["pack"]["pending"], 1);
  OrderedJson task = WaitTask(got["taskId"]);
  ASSERT_EQ(task.value("error", ""), "") << task.dump();
  EXPECT_EQ(task["steps"].size(), 8u);
  ASSERT_EQ(task["pending"].size(), 1u) << task.dump();
  EXPECT_EQ(task["pending"][0]["reason"], "badurl");
  EXPECT_FALSE(fs::exists(pack));
  EXPECT_EQ(*util::ReadFile(root_ / "servers" / "Pack-Server" / "config/a.txt"), "override");

  // The user skips the item; the list empties.
  const std::string id = got["taskId"];
  DoResult lan =
      Do("instance.import.pending",
         OrderedJson{{"taskId", id}, {"items", {{{"id", "p1"}, {"act", "skip"}}}}}.dump(), kLAN);
  ASSERT_FALSE(lan.ok());
  EXPECT_EQ(lan.err->message(), "处理导入的待决文件仅支持在本机操作（要读、要收这台电脑上的文件）");
  OrderedJson done =
      Value("instance.import.pending",
            OrderedJson{{"taskId", id}, {"items", {{{"id", "p1"}, {"act", "skip"}}}}}.dump());
  EXPECT_EQ(done["resolved"][0]["ok"], true);
  EXPECT_EQ(done["resolved"][0]["note"], "已跳过，已记录进任务日志");
  EXPECT_TRUE(done["pending"].empty());
}

TEST_F(ImportOpsTest, RefusalsAndWhatHappensToTheUpload) {
  const fs::path nested = Upload(root_, "sub/pack.zip", {{"a", "b"}});
  DoResult r = Do("instance.import", OrderedJson{{"file", nested.string()}, {"eula", true}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "整合包文件不在上传文件夹里");
  EXPECT_TRUE(fs::exists(nested)) << "a refused path keeps its file";

  const fs::path junk = root_ / "cache" / "import" / "junk.zip";
  ASSERT_TRUE(util::WriteFile(junk, "not a zip at all"));
  r = Do("instance.import", OrderedJson{{"file", junk.string()}, {"eula", true}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->message().starts_with("无法打开整合包（需为 .mrpack 或 zip）"))
      << r.err->message();
  EXPECT_FALSE(fs::exists(junk)) << "an upload that does not parse is deleted";

  r = Do("instance.import.pending", R"({"taskId":"t404","items":[{"id":"p1","act":"skip"}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "任务不存在");
  EXPECT_EQ(r.err->code(), 404);

  OrderedJson many = OrderedJson::array();
  for (int i = 0; i < 51; ++i) many.push_back({{"id", "p1"}, {"act", "skip"}});
  r = Do("instance.import.pending", OrderedJson{{"taskId", "t1"}, {"items", many}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->code(), 400);
}

}  // namespace
}  // namespace th::ops::catalog::testing
