// Shared pieces of the mod cart tests: a fake Modrinth API over fixture JSON, jars
// written at test time, and a service over a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modcart/modcart.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"
#include "util/clock.h"

namespace th::modcart::testing {

namespace fs = std::filesystem;

// The text of tests/modcart/fixtures/<name>.
std::string Fixture(const std::string& name);

// A Modrinth API under "/v2" whose GET /v2/projects answers the projects of
// fixtures/projects.json named in its "ids" list (by id, or by slug in any case), the
// way the real service does.
class FakeModrinth {
 public:
  FakeModrinth();
  std::string api() const { return http.URL("/v2"); }
  // The ids of every /v2/projects request, in order.
  std::vector<std::vector<std::string>> projectRequests() const;

  testsupport::FakeHttp http;
};

// Writes a jar holding a fabric.mod.json for `id` (name, version), plus `extra` bytes in
// a stored entry so that different calls give different content.
void WriteFabricJar(const fs::path& path, const std::string& id, const std::string& name,
                    const std::string& version, const std::string& extra = "");

// A test with a temporary service folder, a fake Modrinth and a fixed clock.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();
  // A (new) service over the folder, asking the fake.
  std::shared_ptr<Service> Open();
  // The path of a fresh upload file in the temporary folder holding a jar.
  std::string Upload(const std::string& id, const std::string& extra = "");

  testsupport::ScopedTempDir tmp_;
  fs::path dir_;  // the service folder
  FakeModrinth modrinth_;
  util::FakeClock clock_;
  std::shared_ptr<Service> svc_;
  int uploads_ = 0;
};

}  // namespace th::modcart::testing
