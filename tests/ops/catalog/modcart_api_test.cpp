// A Fabric server's cart through the HTTP API, from search to installed files, with the
// Modrinth bases of the start-up pointed at a local fake.
#include <gtest/gtest.h>

#include "modcart/cart_fixture.h"
#include "ops/catalog/cart_ops_fixture.h"

namespace th::ops::catalog {
namespace {

using testing::CartOpsTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CartAPITest : public CartOpsTest {
 protected:
  // The `data` of a successful answer.
  static Json Data(const httplib::Result& r) {
    // EXPECT rather than ASSERT keeps the test running; a missing answer then yields null, so
    // later lookups read null values instead of crashing.
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
    // fails is_object and gives an empty Json.
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("data", Json()) : Json();
  }
};

TEST_F(CartAPITest, AFabricServerFromSearchToInstalledFiles) {
  BuildCart();
  Project("fabric-api", "Fabric API");
  Project("sodium", "Sodium", {{.project = "fabric-api"}});
  graph_.AddProject("lithium", "lithium", "Lithium");
  auto lithium = graph_.AddVersion(
      {.id = "lithium-v1", .project = "lithium", .content = std::string(4096, 'l')});
  // The fake answers the search path with exactly one hit, so the first hit's project_id can be
  // checked as sodium.
  graph_.http.Serve("/v2/search",
                    R"({"hits":[{"project_id":"sodium","slug":"sodium","title":"Sodium",
                        "downloads":5,"server_side":"optional"}],"total_hits":1})",
                    "application/json");
  httplib::Client cli = Serve();

  Json search = Data(cli.Get("/api/modcart/search?inst=s1&q=sodium"));
  EXPECT_EQ(search.value("type", ""), "mod");
  EXPECT_LE(search["hits"].size(), 20u);
  EXPECT_EQ(search["hits"][0].value("project_id", ""), "sodium");

  // "nope" has no project in the fake graph, so the answer is expected to hold one item and to
  // report the other under skipped with its projectId.
  Json added = Data(cli.Post("/api/modcart", R"({"inst":"s1","projectIds":["sodium","nope"]})",
                             "application/json"));
  ASSERT_EQ(added["items"].size(), 1u);
  ASSERT_EQ(added["skipped"].size(), 1u);
  EXPECT_EQ(added["skipped"][0].value("projectId", ""), "nope");

  const fs::path jar = dir_.path() / "own.jar";
  modcart::testing::writeMod(jar, Json{{"schemaVersion", 1}, {"id", "own"}, {"version", "1"}});
  // The jar goes up as a multipart form with the server name as a plain field; afterwards the
  // upload folder must be gone or empty.
  Json local = Data(cli.Post(
      "/api/modcart/local", httplib::MultipartFormDataItems{{"file", util::ReadFile(jar).value(),
                                                             "own.jar", "application/java-archive"},
                                                            {"inst", "s1", "", ""}}));
  const std::string sha1 = local["added"].value("sha1", "");
  EXPECT_EQ(sha1.size(), 40u);
  const fs::path uploads = fs::path(app::CacheDir()) / "modcart-upload";
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));

  // Sodium depends on fabric-api, so at least one file in the deps answer should be marked
  // fromDep.
  Json deps = Data(cli.Get("/api/modcart/deps?inst=s1"));
  bool fromDep = false;
  for (const auto& f : deps["files"]) fromDep = fromDep || f.value("fromDep", false);
  EXPECT_TRUE(fromDep) << deps.dump();

  Json started = Data(cli.Post("/api/instances/s1/modcart/install",
                               Json{{"expect", {"sodium"}}, {"expectLocal", {sha1}}}.dump(),
                               "application/json"));
  const std::string id = started.value("taskId", "");
  ASSERT_FALSE(id.empty());
  Json task;
  // The install answers with a task id only; its record is polled until it reports ended, for up
  // to a minute.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        task = Data(cli.Get("/api/tasks/" + id));
        return task.value("ended", false);
      },
      60s));
  EXPECT_EQ(task.value("error", ""), "");
  ASSERT_EQ(task["steps"].size(), 4u);
  for (const auto& s : task["steps"]) EXPECT_EQ(s.value("status", ""), "done");
  EXPECT_EQ(Data(cli.Get("/api/modcart?inst=s1")).value("total", -1), 0);

  // Installing a single project goes past the cart and writes lithium's file straight into the
  // server's mods folder.
  Json res = Data(cli.Post("/api/instances/s1/resources/install", R"({"projectId":"lithium"})",
                           "application/json"));
  EXPECT_EQ(res.value("file", ""), "mods/" + lithium.fileName);
  EXPECT_TRUE(fs::exists(s1_ / "mods" / lithium.fileName));
}

}  // namespace
}  // namespace th::ops::catalog
