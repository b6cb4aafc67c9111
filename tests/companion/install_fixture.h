// The companion service over fake servers, with the stand-in manifest and a fake
// Modrinth: the API over plain HTTP and the file CDN over TLS.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "companion/service.h"
#include "dl/client.h"
#include "events/bus.h"
#include "service_fixture.h"
#include "standin.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"

namespace th::companion::testing {

// SetUp builds stand_ from the TLS server's base URL, parses its manifest with a reader over the
// jars held in stand_, serves each dependency file on cdn_, and builds the service with one
// NeoForge 1.21.1 server named "neo". Members are destroyed in reverse order, so svc_ goes before
// the servers, bus_ and temporary directory it uses.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ = MakeStandIn(cdn_.base());
    // jarFiles and jarBytes are parallel vectors; a name not in the list gives an error.
    jar::Reader reader = [this](const std::string& f) -> Result<std::string> {
      for (size_t i = 0; i < stand_.jarFiles.size(); ++i) {
        if (stand_.jarFiles[i] == f) return stand_.jarBytes[i];
      }
      return Error("没有这个文件");
    };
    auto m = jar::parse(util::Dump(stand_.manifest), reader, cdn_.base());
    // A failed parse stops SetUp here, before svc_ exists, which is why TearDown checks svc_.
    ASSERT_TRUE(m) << m.error().message();
    for (const StandInDep& d : stand_.deps) {
      // The serving path matches the one DepPath builds, so tests can refer to the same URL.
      cdn_.Serve(fmt::format("/data/{}/versions/{}/{}", d.projectId, d.versionId, d.file), d.bytes);
    }
    Deps deps{.instances = insts_};
    // The service registers its event handlers on the fixture's bus_.
    deps.Subscribe = [this](EventHandler h) { bus_.Subscribe(std::move(h)); };
    // The client trusts the CA file of cdn_, so TLS downloads from that server are accepted.
    deps.HTTP =
        std::make_shared<dl::Client>(dl::ClientOptions{.ca_file = cdn_.ca_file(), .direct = true});
    deps.API = api_.base() + "/v2/";
    deps.CDN = cdn_.base();
    deps.Web = "https://modrinth.example";
    deps.Manifest = *m;
    deps.JarReader = reader;
    manifest_ = *m;
    svc_ = New(std::move(deps));
    AddServer("neo", "neoforge", "1.21.1");
  }
  void TearDown() override {
    if (svc_) svc_->Shutdown("测试结束");
  }

  std::filesystem::path AddServer(const std::string& name, const std::string& core,
                                  const std::string& mc, const std::string& build = "21.1.265") {
    const std::filesystem::path dir = tmp_.path() / name;
    std::filesystem::create_directories(dir);
    insts_->Add(name, dir);
    insts_->SetFacts(name, core, mc, build);
    return dir;
  }
  std::filesystem::path Mods(const std::string& name = "neo") {
    return tmp_.path() / name / "mods";
  }
  void Put(const std::string& file, const std::string& bytes, const std::string& name = "neo") {
    std::filesystem::create_directories(Mods(name));
    std::ofstream(Mods(name) / file, std::ios::binary) << bytes;
  }
  // Index 0 holds the NeoForge jar; any other loader gets index 1.
  std::string CompanionBytes(const std::string& loader = "neoforge") {
    return stand_.jarBytes[loader == "neoforge" ? 0 : 1];
  }
  // The pinned files of the neoforge jar's dependencies, by mod id.
  const StandInDep& Dep(const std::string& modId) { return stand_.Dep("neoforge", modId); }
  std::string DepPath(const std::string& modId) {
    const StandInDep& d = Dep(modId);
    return fmt::format("/data/{}/versions/{}/{}", d.projectId, d.versionId, d.file);
  }
  // Puts the companion and both pinned dependencies in place.
  void PutAll() {
    Put("tarnhold-companion-neoforge-1.21.1-0.2.1.jar", CompanionBytes());
    Put(Dep("playerengine").file, Dep("playerengine").bytes);
    Put(Dep("architectury").file, Dep("architectury").bytes);
  }
  // An absent mods folder gives an empty list. Names are sorted because directory iteration order
  // is unspecified.
  std::vector<std::string> Listing(const std::string& name = "neo") {
    std::vector<std::string> out;
    if (!std::filesystem::exists(Mods(name))) return out;
    for (const auto& e : std::filesystem::directory_iterator(Mods(name))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::ScopedTempDir tmp_;
  testsupport::FakeHttp api_;
  testsupport::FakeHttp cdn_{testsupport::FakeHttp::kTLS};
  StandIn stand_;
  jar::Manifest manifest_;
  events::Bus bus_;
  std::shared_ptr<FakeInstances> insts_ = std::make_shared<FakeInstances>();
  std::shared_ptr<Service> svc_;
};

}  // namespace th::companion::testing
