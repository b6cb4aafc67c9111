// The companion through the HTTP API: a build without companion jars refuses cleanly,
// and with the stand-in jars a NeoForge server gets the companion installed, switched
// on, linked to its mod (the fake peer) and companions spawned and removed.
#include <gtest/gtest.h>
#include <httplib.h>

#include "catalog_fixture.h"
#include "companion/service.h"
#include "fixtures/fakecompanion.h"
#include "ops/catalog/companion_ops.h"
#include "platform/signals.h"
#include "standin.h"
#include "support/eventually.h"
#include "web/front.h"
#include "web/server.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testsupport::Eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Sent as X-Token by the client and given to the web server as its token.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// Its own web_ and front_ hide the fixture's members of the same names. So CatalogTest::TearDown
// never sees these, and this TearDown must stop them itself.
class CompanionAPI : public CatalogTest {
 protected:
  void TearDown() override {
    // The front stops first, so no request is in flight while the web server, the companion
    // service and then the manager go away.
    if (front_) front_->Stop(std::chrono::seconds(10));
    front_.reset();
    web_.reset();
    // The service is shut down before the base TearDown resets the manager and registry it uses.
    if (svc_) svc_->Shutdown("测试结束");
    CatalogTest::TearDown();
  }
  // A NeoForge 1.21.1 server that runs the fake game server with the fake mod.
  fs::path Neo() {
    // The fixture's Server with NeoForge settings, then the files FakeServer writes, plus two
    // property files for the fake peer.
    fs::path dir = Server("neo", {{"javaPath", th::testing::FakeServerJava()},
                                  {"core", "neoforge"},
                                  {"mc", "1.21.1"},
                                  {"build", "21.1.265"}});
    fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
    EXPECT_TRUE(util::WriteFile(dir / "eula.txt", "eula=true\n"));
    EXPECT_TRUE(util::WriteFile(dir / "server.properties",
                                "server-port=" + std::to_string(testing::FreePort()) + "\n"));
    // Names the fake companion program that the fake server runs as its mod peer.
    EXPECT_TRUE(util::WriteFile(dir / "fakeserver.properties",
                                "companionPeer=" + th::testing::FakeCompanionPath() + "\n"));
    EXPECT_TRUE(util::WriteFile(dir / "fakecompanion.properties", "announce=true\n"));
    return dir;
  }
  // The catalog (with the embedded manifest, or the stand-in one) and its HTTP API.
  void Start(bool standIn) {
    // The callback runs after the manager exists, which companionInstances needs.
    Build([&](Env& env) {
      // Subscribe hands the service's handler to bus_, the bus the manager was given in Build.
      companion::Deps d{
          .instances = std::make_shared<companionInstances>(*mgr_),
          .ClientName = companionClientName(),
          .Subscribe = [this](companion::EventHandler h) { bus_.Subscribe(std::move(h)); }};
      // Without standIn, the deps have no manifest and no JarReader, the case the first test
      // expects to report no companion jars.
      if (standIn) {
        stand_ = companion::testing::MakeStandIn("https://cdn.modrinth.com");
        // Serves jar bytes by file name, returning jarBytes at the index where jarFiles holds that
        // name. Unknown names are an error.
        companion::jar::Reader reader = [this](const std::string& f) -> Result<std::string> {
          for (size_t i = 0; i < stand_.jarFiles.size(); ++i) {
            if (stand_.jarFiles[i] == f) return stand_.jarBytes[i];
          }
          return Error("没有这个文件");
        };
        auto m =
            companion::jar::parse(util::Dump(stand_.manifest), reader, "https://cdn.modrinth.com");
        EXPECT_TRUE(m);
        if (m) d.Manifest = *m;
        d.JarReader = reader;
      }
      svc_ = companion::New(std::move(d));
      env.Companion = svc_;
    });
    // Keeps a client hanging up mid-write from ending the test process.
    platform::IgnoreBrokenPipe();
    web::Options options;
    options.token = kToken;
    web_ = web::New(*mgr_, *reg_, std::move(options));
    // Port 0 lets the front take a free port, read back through port().
    auto front = web::Front::Listen("127.0.0.1", 0);
    ASSERT_TRUE(front.ok());
    front_ = std::move(*front);
    ASSERT_TRUE(web_->Install(*front_));
    http_ = std::make_unique<httplib::Client>("127.0.0.1", front_->port());
    http_->set_read_timeout(30, 0);
    http_->set_default_headers({{"X-Token", kToken}});
  }
  std::pair<int, OrderedJson> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    // Any method other than GET or PUT is sent as POST.
    httplib::Result r = method == "GET"   ? http_->Get(path)
                        : method == "PUT" ? http_->Put(path, body, "application/json")
                                          : http_->Post(path, body, "application/json");
    // A failed request gives status 0 and a null body.
    if (!r) return {0, {}};
    auto j = util::ParseOrderedJSON(r->body);
    // A body that is not JSON comes back whole as a JSON string.
    if (!j) return {r->status, OrderedJson(r->body)};
    // Successes come as {"ok":true,"data":...}; errors keep their envelope.
    if (j->value("ok", false)) return {r->status, (*j)["data"]};
    return {r->status, *j};
  }

  // Filled by Start(true). The jar reader captures this and reads it whenever the service asks for
  // a jar.
  companion::testing::StandIn stand_;
  std::shared_ptr<companion::Service> svc_;
  std::unique_ptr<web::Server> web_;
  std::unique_ptr<web::Front> front_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(CompanionAPI, ABuildWithoutJarsSaysSo) {
  Neo();
  Start(false);
  // The view still answers 200 when install is unsupported. The reason only has to start with the
  // fixed sentence, so detail may follow it.
  auto [code, view] = Call("GET", "/api/instances/neo/companion");
  ASSERT_EQ(code, 200) << util::Dump(view);
  EXPECT_EQ(view["install"]["supported"], false);
  const std::string none = "这个版本的 Tarnhold 没有带伙伴模组";
  EXPECT_TRUE(view["install"]["reason"].get<std::string>().starts_with(none)) << util::Dump(view);
  EXPECT_EQ(view["install"]["inBuild"], false);
  // Installing is refused with 400, and the same sentence appears in the error envelope.
  auto [icode, ierr] = Call("POST", "/api/instances/neo/companion/install");
  EXPECT_EQ(icode, 400);
  EXPECT_NE(util::Dump(ierr).find(none), std::string::npos) << util::Dump(ierr);
  // Settings can still be saved, and switching off must not create a mods folder.
  auto [scode, sview] =
      Call("PUT", "/api/instances/neo/companion/settings", R"({"enabled":false})");
  EXPECT_EQ(scode, 200) << util::Dump(sview);
  EXPECT_FALSE(fs::exists(root_ / "servers" / "neo" / "mods"));
}

TEST_F(CompanionAPI, InstallSwitchOnLinkSpawnDespawn) {
  const fs::path dir = Neo();
  // mods is made up front so the dependency jars can be placed before installing.
  fs::create_directories(dir / "mods");
  Start(true);
  for (const auto& d : stand_.deps) {
    if (d.loader == "neoforge") {
      ASSERT_TRUE(util::WriteFile(dir / "mods" / d.file, d.bytes));
    }
  }
  // Install answers with the jar names it added to mods.
  auto [icode, installed] = Call("POST", "/api/instances/neo/companion/install");
  ASSERT_EQ(icode, 200) << util::Dump(installed);
  EXPECT_EQ(util::Dump(installed["installed"]),
            R"(["tarnhold-companion-neoforge-1.21.1-0.2.1.jar"])");

  auto [scode, on] = Call("PUT", "/api/instances/neo/companion/settings", R"({"enabled":true})");
  ASSERT_EQ(scode, 200) << util::Dump(on);
  EXPECT_EQ(on["settings"]["enabled"], true);

  // The start goes through the registry, not HTTP: Value calls reg_ directly.
  EXPECT_EQ(Value("instance.start", R"({"inst":"neo"})"), "ok");
  OrderedJson view;
  // The link becomes live only after the fake mod connects; the mod field then carries the version
  // it reports.
  ASSERT_TRUE(Eventually(
      [&] {
        view = Call("GET", "/api/instances/neo/companion").second;
        return view["link"]["state"] == "live";
      },
      60s))
      << util::Dump(view["link"]);
  EXPECT_EQ(view["link"]["mod"], "0.3.0");

  // The first companion spawned here gets id 1.
  auto [pcode, spawned] =
      Call("POST", "/api/instances/neo/companion/spawn", R"({"name":"小方","owner":"Steve"})");
  ASSERT_EQ(pcode, 200) << util::Dump(spawned);
  EXPECT_EQ(spawned["id"], 1);
  // The spawn answer can come before the companion shows in the view, hence the wait.
  ASSERT_TRUE(Eventually([&] {
    view = Call("GET", "/api/instances/neo/companion").second;
    return view["companions"].size() == 1;
  }));
  EXPECT_EQ(view["companions"][0]["name"], "小方");

  // A name clashing with the in-game AI prefix @AI is refused with 400 and a message naming both.
  auto [acode, clash] = Call("POST", "/api/instances/neo/companion/spawn", R"({"name":"ai"})");
  EXPECT_EQ(acode, 400);
  EXPECT_NE(util::Dump(clash).find("伙伴的名字「ai」和游戏内 AI 的前缀「@AI」撞了"),
            std::string::npos)
      << util::Dump(clash);

  // Despawn takes the id and answers with the ids it removed.
  auto [dcode, removed] =
      Call("POST", "/api/instances/neo/companion/despawn", R"({"companion":1})");
  ASSERT_EQ(dcode, 200) << util::Dump(removed);
  EXPECT_EQ(util::Dump(removed["removed"]), "[1]");
  // instance.stop answering ok is not yet stopped, so the state is awaited.
  EXPECT_EQ(Value("instance.stop", R"({"inst":"neo"})"), "ok");
  EXPECT_TRUE(WaitState("neo", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
