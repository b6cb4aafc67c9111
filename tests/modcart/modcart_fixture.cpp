/*
 * Provides the shared test pieces: fixture files read from TH_MODCART_FIXTURES, a fake project
 * endpoint over projects.json, generated Fabric jars, and a ServiceTest that opens a service on a
 * temporary folder against the fake with a fixed clock. Members are built in declaration order. So
 * tmp_ exists before dir_ is derived from it, and the fake is serving before the constructor body
 * opens svc_.
 */
#include "modcart_fixture.h"

#include <fstream>
#include <sstream>

#include "modinfo/jar_writer.h"
#include "util/json.h"
#include "util/text.h"

namespace th::modcart::testing {

std::string Fixture(const std::string& name) {
  std::ifstream in(fs::path(TH_MODCART_FIXTURES) / name, std::ios::binary);
  // EXPECT rather than ASSERT, so a missing fixture fails the test but still returns an empty
  // string.
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

FakeModrinth::FakeModrinth() {
  // Parsed once and captured by value, so every request reads the same copy.
  const Json all = Json::parse(Fixture("projects.json"));
  http.Handle("GET", "/v2/projects", [all](const testsupport::RecordedRequest& r) {
    auto ids = r.params.find("ids");
    Json wanted = ids == r.params.end() ? Json::array() : Json::parse(ids->second);
    Json out = Json::array();
    // Output follows the fixture order, not the request order. The break keeps a project from
    // appearing twice when several ids match it.
    for (const Json& p : all) {
      for (const Json& id : wanted) {
        std::string text = id.get<std::string>();
        if (p["id"] == text || util::EqualFoldASCII(p["slug"].get<std::string>(), text)) {
          out.push_back(p);
          break;
        }
      }
    }
    return testsupport::Reply{.body = out.dump(), .content_type = "application/json"};
  });
}

std::vector<std::vector<std::string>> FakeModrinth::projectRequests() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : http.Requests()) {
    if (r.path != "/v2/projects") continue;
    auto ids = r.params.find("ids");
    out.push_back(ids == r.params.end() ? std::vector<std::string>{}
                                        : Json::parse(ids->second).get<std::vector<std::string>>());
  }
  return out;
}

void WriteFabricJar(const fs::path& path, const std::string& id, const std::string& name,
                    const std::string& version, const std::string& extra) {
  Json mod = {{"schemaVersion", 1}, {"id", id}, {"name", name}, {"version", version}};
  modinfo::testing::WriteJar(path, {{.name = "fabric.mod.json", .data = mod.dump()},
                                    {.name = "extra.bin", .data = extra}});
}

ServiceTest::ServiceTest()
    : dir_(tmp_.path() / "data" / "modcart"),
      clock_(util::SysTime(std::chrono::seconds(1718000000)) + std::chrono::milliseconds(250)) {
  svc_ = Open();
}

std::shared_ptr<Service> ServiceTest::Open() {
  // The API base gets a trailing slash, and retries pause only 20 ms.
  return New(dir_.string(), modrinth_.api() + "/",
             Options{.clock = &clock_, .retry_pause = std::chrono::milliseconds(20)});
}

std::string ServiceTest::Upload(const std::string& id, const std::string& extra) {
  // The counter gives each upload a new path: u1.upload, u2.upload and so on.
  fs::path up = tmp_.path() / "upload" / ("u" + std::to_string(++uploads_) + ".upload");
  fs::create_directories(up.parent_path());
  // With no extra bytes, the id fills the extra entry, so uploads of different ids differ in
  // content.
  WriteFabricJar(up, id, id + " mod", "1.0.0", extra.empty() ? id : extra);
  return up.string();
}

}  // namespace th::modcart::testing
