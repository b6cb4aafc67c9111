/*
 * Tests the dependency closure that ClosureWith builds from cart items, uploads and the server's
 * installed files, run against a fake project graph over HTTP. Each table case sets up its own
 * graph through a fresh Sandbox fixture and then compares a flattened Summary of the resulting
 * Plan list by list. Further tests cover uploads that stand in for cart projects, a failing
 * lookup, cancellation, refused thread starts, and the limit on parallel lookups.
 */
#include <gtest/gtest.h>

#include <functional>

#include "modcart/cart_fixture.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::modcart {
namespace {

using testing::GDep;
using testing::GVersion;

using Strings = std::vector<std::string>;

// A dependency on a project, optionally pinned to a version id; the type stays at GDep's default,
// which the cases use as "required". An empty project with a version names a dependency by version
// alone.
GDep req(std::string project, std::string version = "") {
  return {.project = std::move(project), .version = std::move(version)};
}
// The optional, incompatible and embedded helpers set only the type. Only incompat can also name a
// version, so that a conflict is limited to that one version.
GDep opt(std::string project) { return {.project = std::move(project), .type = "optional"}; }
GDep incompat(std::string project, std::string version = "") {
  return {.project = std::move(project), .version = std::move(version), .type = "incompatible"};
}
GDep embeds(std::string project) { return {.project = std::move(project), .type = "embedded"}; }

// What one closure is given.
struct Inputs {
  // The cart, in order; order matters because a shared dependency is credited to its first
  // requirer.
  std::vector<Item> items;
  // The server's installed state; uploads come separately, from Locals("srv").
  Local installed;
};

// The plan's lists in short: files as "id" or "id<dependencyOf>" when added as a
// dependency, with "@version" when the version matters; dependencies as "id<dependencyOf>".
struct Summary {
  Strings files, missing, optional, conflicts, hits, unresolved;

  // With `versions`, each file is tagged "@VersionID", so pinned-version cases can be checked.
  // Unresolved entries join three fields with "|", so an empty ProjectID gives a leading "|".
  static Summary Of(const Plan& p, bool versions) {
    Summary s;
    for (const File& f : p.Files) {
      std::string e = f.ProjectID;
      if (versions) e += "@" + f.VersionID;
      if (f.FromDep) e += "<" + f.DependencyOf + ">";
      s.files.push_back(e);
    }
    for (const DepInfo& d : p.Missing)
      s.missing.push_back(d.Project.ProjectID + "<" + d.DependencyOf + ">");
    for (const DepInfo& d : p.Optional)
      s.optional.push_back(d.Project.ProjectID + "<" + d.DependencyOf + ">");
    s.conflicts = p.Conflicts;
    s.hits = p.LocalHits;
    for (const Unresolved& u : p.Unresolved) {
      s.unresolved.push_back(u.ProjectID + "|" + u.Title + "|" + u.Reason);
    }
    return s;
  }
};

class ClosureTest : public testing::CartTest {
 public:
  // mod gives project "X" the slug "s-x", the title "tX" and one version "VX". item builds the
  // matching cart entry, so titles in the expected texts read "tX".
  testing::FakeGraph& graph() { return graph_; }
  // A project "t<id>" with one Fabric 1.20.1 release declaring `deps`.
  void mod(const std::string& id, std::vector<GDep> deps = {}) {
    graph_.AddProject(id, "s-" + util::ToLowerASCII(id), "t" + id);
    graph_.AddVersion({.id = "V" + id, .project = id, .deps = std::move(deps)});
  }
  Item item(const std::string& id) {
    return {
        .ProjectID = id, .Slug = "s-" + util::ToLowerASCII(id), .Title = "t" + id, .Kind = "mod"};
  }
  Result<Plan> run(const Inputs& in) {
    // Every run uses the uploads found in "srv", the Fabric loader and game version 1.20.1.
    return svc_->ClosureWith({}, in.items, svc_->Locals("srv"), in.installed, {"fabric"}, "1.20.1");
  }
};

// A fixture made by hand, for one case of a table.
struct Sandbox : ClosureTest {
  // An empty TestBody makes the fixture constructible by hand, so each table case gets a graph and
  // service of its own.
  void TestBody() override {}
};

// An empty cart yields a plan that serializes the same as a default Plan, and no request is made.
TEST_F(ClosureTest, EmptyCartGivesEightEmptyLists) {
  auto plan = run({});
  ASSERT_TRUE(plan);
  EXPECT_EQ(util::Dump(OrderedJson(*plan)), util::Dump(OrderedJson(Plan{})));
  EXPECT_EQ(graph_.http.Count("", ""), 0u);
}

TEST_F(ClosureTest, Cases) {
  struct Case {
    std::string name;
    std::function<Inputs(ClosureTest&)> setup;
    Summary want;
    bool versions = false;
  };
  // Worked reading of the cases: a dependency that is also in the cart stays as chosen and is not
  // added again. The shared D is credited to tA, the first requirer. The chain stops after X3, so
  // X4 is never added.
  const std::vector<Case> cases = {
      {"a cart project another requires comes once, as chosen",
       [](ClosureTest& t) {
         t.mod("A", {req("B")});
         t.mod("B");
         return Inputs{.items = {t.item("A"), t.item("B")}};
       },
       {.files = {"A", "B"}}},
      {"a shared dependency once, with the first requirer",
       [](ClosureTest& t) {
         t.mod("A", {req("D")});
         t.mod("B", {req("D")});
         t.mod("D");
         return Inputs{.items = {t.item("A"), t.item("B")}};
       },
       {.files = {"A", "B", "D<tA>"}, .missing = {"D<tA>"}}},
      {"a chain stops after three levels",
       [](ClosureTest& t) {
         t.mod("A", {req("X1")});
         t.mod("X1", {req("X2")});
         t.mod("X2", {req("X3")});
         t.mod("X3", {req("X4")});
         t.mod("X4");
         return Inputs{.items = {t.item("A")}};
       },
       {.files = {"A", "X1<tA>", "X2<tX1>", "X3<tX2>"},
        .missing = {"X1<tA>", "X2<tX1>", "X3<tX2>"}}},
      {"optional ones: of the cart listed, of a dependency or present never",
       [](ClosureTest& t) {
         t.mod("A", {req("D"), opt("E"), opt("B"), opt("I"), opt("E")});
         t.mod("B");
         t.mod("D", {opt("O")});
         t.mod("E");
         t.mod("I");
         t.mod("O");
         return Inputs{.items = {t.item("A"), t.item("B")},
                       .installed = {.Files = {"i.jar"}, .ByProject = {{"I", "i.jar"}}}};
       },
       {.files = {"A", "B", "D<tA>"}, .missing = {"D<tA>"}, .optional = {"E<tA>"}}},
      {"an optional one a later level requires is missing, not optional",
       [](ClosureTest& t) {
         // O starts as optional for A, but D requires it at the next level, so it becomes missing
         // and is credited to tD.
         t.mod("A", {opt("O"), req("D")});
         t.mod("D", {req("O")});
         t.mod("O");
         return Inputs{.items = {t.item("A")}};
       },
       {.files = {"A", "D<tA>", "O<tD>"}, .missing = {"D<tA>", "O<tD>"}}},
      {"an installed cart project is a hit and its dependencies still come",
       [](ClosureTest& t) {
         // A is installed, so it drops out of the files and its installed jar is reported as a
         // hit, yet its dependency D is still added.
         t.mod("A", {req("D")});
         t.mod("D");
         return Inputs{.items = {t.item("A")},
                       .installed = {.Files = {"a-old.jar"}, .ByProject = {{"A", "a-old.jar"}}}};
       },
       {.files = {"D<tA>"}, .missing = {"D<tA>"}, .hits = {"a-old.jar"}}},
      {"an installed dependency is a hit and not examined",
       [](ClosureTest& t) {
         // D is matched only through the installed mod id "S-D", which differs in case from its
         // slug "s-d". The hit is reported as D's title, and E, D's own dependency, is never
         // reached.
         t.mod("A", {req("D")});
         t.mod("D", {req("E")});
         t.mod("E");
         // Only its mod id tells: the hit is the project's title.
         return Inputs{.items = {t.item("A")}, .installed = {.IDs = {"S-D"}}};
       },
       {.files = {"A"}, .hits = {"tD"}}},
      {"pinned versions: compatible taken as named, incompatible replaced by the best",
       [](ClosureTest& t) {
         // VD-old fits and is taken as named. VE-forge is a Forge build, so E's best fitting
         // version VE replaces it; E is found through the version alone.
         t.mod("A", {req("D", "VD-old"), req("", "VE-forge")});
         t.mod("D");
         t.graph().AddVersion(
             {.id = "VD-old", .project = "D", .number = "0.9", .date = "2023-01-01T00:00:00Z"});
         t.mod("E");
         t.graph().AddVersion({.id = "VE-forge",
                               .project = "E",
                               .loaders = {"forge"},
                               .date = "2025-01-01T00:00:00Z"});
         return Inputs{.items = {t.item("A")}};
       },
       {.files = {"A@VA", "D@VD-old<tA>", "E@VE<tA>"}, .missing = {"D<tA>", "E<tA>"}},
       true},
      {"incompatibilities: four texts, each once, and a named version only when planned",
       [](ClosureTest& t) {
         t.mod("A", {incompat("B"), incompat("B"), incompat("I"), req("D"), incompat("N"),
                     incompat("B", "VB-old")});
         t.mod("B", {incompat("D")});
         t.mod("C", {incompat("B", "VB")});
         t.mod("D");
         t.mod("I");
         t.mod("N");
         return Inputs{.items = {t.item("A"), t.item("B"), t.item("C")},
                       .installed = {.Files = {"i.jar"}, .ByProject = {{"I", "i.jar"}}}};
       },
       {.files = {"A", "B", "C", "D<tA>"},
        .missing = {"D<tA>"},
        .conflicts = {"tA 和 tB 不兼容，不能一起装", "tA 和服务器里已有的 i.jar 不兼容",
                      "tB 和 tD（自动补的前置）不兼容", "tC 和 tB 的这个版本不兼容，不能一起装"}}},
      {"embedded projects count as present",
       [](ClosureTest& t) {
         // A embeds E, so neither B's requirement nor A's optional mention adds E.
         t.mod("A", {embeds("E"), opt("E")});
         t.mod("B", {req("E")});
         t.mod("E");
         return Inputs{.items = {t.item("A"), t.item("B")}};
       },
       {.files = {"A", "B"}}},
      {"what cannot be resolved, with its reasons",
       [](ClosureTest& t) {
         // GHOST2 is optional and unknown, so it produces no unresolved entry. The other five each
         // do: the unknown cart item, the vanished version, the file-only dependency, the unknown
         // project, and OLD, which only has a 1.16.5 build.
         t.mod("A", {req("GHOST"), req("OLD"), GDep{.file = "ext.jar"}, req("", "VGONE"),
                     opt("GHOST2")});
         t.graph().AddProject("OLD", "old", "Old One");
         t.graph().AddVersion({.id = "VOLD", .project = "OLD", .games = {"1.16.5"}});
         return Inputs{.items = {t.item("A"), t.item("MISSING")}};
       },
       {.files = {"A"},
        .unresolved = {"MISSING|tMISSING|Modrinth 上找不到这个项目",
                       "|未知的前置|tA 需要的那个版本在 Modrinth 上已经没有了",
                       "|ext.jar|tA 需要它，但 Modrinth 上没写明是哪个项目",
                       "GHOST|GHOST|tA 需要它，但Modrinth 上找不到这个项目",
                       "OLD|Old One|tA 需要它，但没有 fabric 1.20.1 能用的版本"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;  // every case has a graph and a service of its own
    Inputs in = c.setup(box);
    auto plan = box.run(in);
    ASSERT_TRUE(plan) << plan.error().message();
    Summary got = Summary::Of(*plan, c.versions);
    // The lists are compared one by one, so a failure names the list that differs.
    EXPECT_EQ(got.files, c.want.files);
    EXPECT_EQ(got.missing, c.want.missing);
    EXPECT_EQ(got.optional, c.want.optional);
    EXPECT_EQ(got.conflicts, c.want.conflicts);
    EXPECT_EQ(got.hits, c.want.hits);
    EXPECT_EQ(got.unresolved, c.want.unresolved);
  }
}

// U's upload is recognized as version VU and W's as VW, and slugger.jar's mod id "S-C" matches C's
// slug. W and C are therefore covered and leave the files. D is credited to "Upload U", which
// shows that uploads are examined before cart items. "Slugger.jar" and "y-1.jar" reach the upload
// and the installed file despite differing in case.
TEST_F(ClosureTest, UploadsCoverCartItemsAndLeadTheFrontier) {
  // Z is nowhere but named by the file an upload has; Y by the file the server has.
  mod("A",
      {req("D"), incompat("U"), GDep{.project = "Z", .type = "incompatible", .file = "Slugger.jar"},
       GDep{.project = "Y", .type = "incompatible", .file = "y-1.jar"}});
  mod("B", {req("D")});
  mod("C");
  mod("D");
  mod("U", {req("D"), incompat("B")});
  mod("W");
  LocalFile u = upload("u.jar", {{"schemaVersion", 1}, {"id", "u-id"}, {"name", "Upload U"}});
  LocalFile w = upload("w.jar", {{"schemaVersion", 1}, {"id", "w-id"}, {"name", "Upload W"}});
  upload("slugger.jar", {{"schemaVersion", 1}, {"id", "S-C"}, {"name", "Slugger"}});
  graph_.Recognize(u.SHA1, "VU");
  graph_.Recognize(w.SHA1, "VW");

  auto plan = run(
      {.items = {item("A"), item("B"), item("C"), item("W")}, .installed = {.Files = {"Y-1.jar"}}});
  ASSERT_TRUE(plan) << plan.error().message();
  Summary got = Summary::Of(*plan, false);
  EXPECT_EQ(got.files, (Strings{"A", "B", "D<Upload U>"}));
  EXPECT_EQ(got.missing, (Strings{"D<Upload U>"}));
  EXPECT_EQ(got.conflicts,
            (Strings{"Upload U 和 tB 不兼容，不能一起装", "tA 和本地文件 u.jar 不兼容，不能一起装",
                     "tA 和本地文件 slugger.jar 不兼容，不能一起装",
                     "tA 和服务器里已有的 Y-1.jar 不兼容"}));
  // Local keeps the upload order u, w, slugger. u.jar covers nothing because U is not in the cart.
  ASSERT_EQ(plan->Local.size(), 3u);
  EXPECT_EQ(plan->Local[0].Covers, "");
  EXPECT_EQ(plan->Local[1].Covers, "tW");
  EXPECT_EQ(plan->Local[2].Covers, "tC");
  // Covered cart projects are never looked up.
  EXPECT_EQ(graph_.versionListRequests(), 3);
}

// D's version list fails with 502, and the closure returns that error instead of a partial plan.
TEST_F(ClosureTest, OneFailedLookupEndsTheClosure) {
  mod("A", {req("D")});
  mod("B");
  mod("D");
  graph_.FailVersions("D", 502);
  auto plan = run({.items = {item("A"), item("B")}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code(), 502);
  EXPECT_EQ(plan.error().message(), "Modrinth 暂时不可用（HTTP 502），稍后再试");
}

TEST_F(ClosureTest, ACancelledClosureEndsWithoutAPlan) {
  mod("A");
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so it ends as canceled with no plan.
  auto plan = svc_->ClosureWith(Ctx(stop.get_token()), {item("A")}, {}, {}, {"fabric"}, "");
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().Is(ErrCanceled)) << plan.error().message();
}

// At the system's task limit the lookups run on the threads to be had, down to the
// caller's own, and the plan is the same.
TEST_F(ClosureTest, AtTheThreadLimitLookupsRunOnTheThreadsToBeHad) {
  // Eight cart mods share D. ThreadStartFailure lets only `allowed` thread starts succeed; 0
  // leaves every lookup on the caller's thread. The plan must stay identical, D included, credited
  // to tM0.
  Inputs in;
  for (int i = 0; i < 8; ++i) {
    mod("M" + std::to_string(i), {req("D")});
    in.items.push_back(item("M" + std::to_string(i)));
  }
  mod("D");
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    util::ThreadStartFailure failure(allowed);
    auto plan = run(in);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_GT(failure.refused(), 0);
    Summary got = Summary::Of(*plan, false);
    EXPECT_EQ(got.files, (Strings{"M0", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "D<tM0>"}));
  }
}

// The 60ms delay per version list makes lookups overlap, so the peak count shows the parallelism:
// at least 2, never above 6. Files still follow cart order.
TEST_F(ClosureTest, AtMostSixLookupsRunAtOnce) {
  Inputs in;
  for (int i = 0; i < 20; ++i) {
    mod("M" + std::to_string(i));
    in.items.push_back(item("M" + std::to_string(i)));
  }
  graph_.SetDelay(std::chrono::milliseconds(60));
  auto plan = run(in);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Files.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(plan->Files[i].ProjectID, "M" + std::to_string(i));
  EXPECT_EQ(graph_.versionListRequests(), 20);
  EXPECT_LE(graph_.maxParallelLists(), 6);
  EXPECT_GE(graph_.maxParallelLists(), 2);
}

}  // namespace
}  // namespace th::modcart
