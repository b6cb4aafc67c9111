// A cart for a Fabric 1.20.1 server, from the server's folder to the plan, its views
// and the first download.
#include <gtest/gtest.h>

#include "modcart/cart_fixture.h"
#include "modcart/views.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::modcart {
namespace {

using testing::GDep;

// In the graph, Alpha requires Delta, Delta requires Gamma, and Beta lists Epsilon as optional.
// Gamma is already on the server under another file name, and its hash is registered as VC. The
// uploaded f.jar declares cloth-config, which no graph project supplies. Only Alpha and Beta are
// in the cart.
class CartPlanTest : public testing::CartTest {
 protected:
  void SetUp() override {
    graph_.AddProject("PA", "alpha", "Alpha Mod");
    graph_.AddProject("PB", "beta", "Beta Mod");
    graph_.AddProject("PC", "gamma", "Gamma Lib");
    graph_.AddProject("PD", "delta", "Delta Lib");
    graph_.AddProject("PE", "epsilon", "Epsilon Extra");
    graph_.AddVersion({.id = "VA", .project = "PA", .deps = {{.project = "PD"}}});
    graph_.AddVersion(
        {.id = "VB", .project = "PB", .deps = {{.project = "PE", .type = "optional"}}});
    graph_.AddVersion({.id = "VC", .project = "PC"});
    graph_.AddVersion({.id = "VD", .project = "PD", .deps = {{.project = "PC"}}});
    graph_.AddVersion({.id = "VE", .project = "PE"});

    // The server already holds C, under a name of its own.
    testing::writeMod(mods_ / "gamma-installed.jar",
                      {{"schemaVersion", 1}, {"id", "gamma"}, {"version", "1.0.0"}});
    graph_.Recognize(util::HashHex(util::Digest::kSHA1,
                                   util::ReadFile(mods_ / "gamma-installed.jar").value_or("")),
                     "VC");
    upload("f.jar", {{"schemaVersion", 1},
                     {"id", "fmod"},
                     {"name", "Mod F"},
                     {"depends", {{"cloth-config", ">=11"}, {"fabricloader", "*"}}}});
    items_ = {
        {.ProjectID = "PA", .Slug = "alpha", .Title = "Alpha Mod", .Kind = "mod", .License = "MIT"},
        {.ProjectID = "PB", .Slug = "beta", .Title = "Beta Mod", .Kind = "mod", .License = "MIT"}};
  }

  // The mods folder is scanned fresh on each call, and the closure is built for fabric on 1.20.1
  // with the uploads of the owner "srv".
  Result<Plan> plan() {
    Local installed = svc_->ScanLocal({}, mods_.string());
    return svc_->ClosureWith({}, items_, svc_->Locals("srv"), installed, {"fabric"}, "1.20.1");
  }

  std::vector<Item> items_;
};

// Delta is pulled in by Alpha and comes after the chosen items. Gamma is not downloaded because
// the installed file is recognised, and that file's name appears in LocalHits. Epsilon is only
// offered as optional, and f.jar's cloth-config becomes a manual dependency, while fabricloader
// does not.
TEST_F(CartPlanTest, ThePlanSaysWhatComesWhatIsThereAndWhatToFind) {
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Files.size(), 3u);
  EXPECT_EQ(p->Files[0].ProjectID, "PA");
  EXPECT_EQ(p->Files[1].ProjectID, "PB");
  EXPECT_EQ(p->Files[2].ProjectID, "PD");
  EXPECT_FALSE(p->Files[0].FromDep || p->Files[1].FromDep);
  EXPECT_TRUE(p->Files[2].FromDep);
  EXPECT_EQ(p->Files[2].DependencyOf, "Alpha Mod");
  ASSERT_EQ(p->Missing.size(), 1u);
  EXPECT_EQ(p->Missing[0].Project.ProjectID, "PD");
  EXPECT_EQ(p->LocalHits, std::vector<std::string>{"gamma-installed.jar"});
  ASSERT_EQ(p->Optional.size(), 1u);
  EXPECT_EQ(p->Optional[0].Project.ProjectID, "PE");
  EXPECT_EQ(p->Optional[0].DependencyOf, "Beta Mod");
  ASSERT_EQ(p->Manual.size(), 1u);
  EXPECT_EQ(util::Dump(OrderedJson(p->Manual[0])),
            R"({"id":"cloth-config","range":">=11","requiredBy":"Mod F","file":"f.jar"})");
  ASSERT_EQ(p->Local.size(), 1u);
  EXPECT_FALSE(p->Local[0].Recognized);
  EXPECT_TRUE(p->Conflicts.empty());
  EXPECT_TRUE(p->Unresolved.empty());

  // In the second depsView form, fromDep and dependencyOf appear only on the pulled-in file, and
  // neither form puts a url on files.
  OrderedJson page = depsView(2, *p, false);
  EXPECT_EQ(page["files"][2]["dependencyOf"], "Alpha Mod");
  EXPECT_FALSE(page["files"][0].contains("url"));
  OrderedJson ai = depsView(2, *p, true);
  EXPECT_EQ(util::Dump(ai["files"]),
            R"([{"projectId":"PA","title":"Alpha Mod","version":"1.0.0","license":"MIT"},)"
            R"({"projectId":"PB","title":"Beta Mod","version":"1.0.0","license":"MIT"},)"
            R"({"projectId":"PD","title":"Delta Lib","version":"1.0.0","license":"MIT",)"
            R"("fromDep":true,"dependencyOf":"Alpha Mod"}])");
  EXPECT_EQ(util::Dump(ai["local"]),
            R"([{"fileName":"f.jar","title":"Mod F","recognized":false}])");
  EXPECT_EQ(ai["localHits"], OrderedJson::array({"gamma-installed.jar"}));
}

// The first Download writes the file and its SHA1 matches the plan. The second call finds the file
// already there, reports existed, and gives the same path.
TEST_F(CartPlanTest, TheFirstFileDownloadsOnceAndThenIsThere) {
  auto p = plan();
  ASSERT_TRUE(p) << p.error().message();
  auto got = svc_->Download({}, mods_.string(), nullptr, p->Files[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->existed);
  EXPECT_EQ(util::HashHex(util::Digest::kSHA1, util::ReadFile(got->path).value_or("")),
            p->Files[0].SHA1);
  auto again = svc_->Download({}, mods_.string(), nullptr, p->Files[0]);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->path, got->path);
}

}  // namespace
}  // namespace th::modcart
