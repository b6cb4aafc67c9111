// Shared set-up of the mcsrc tests: one local fake per outside role, a temporary
// data root for the settings and the manifest cache, a fake clock, and a trimmed
// version manifest of 25 ids (snapshots and an old beta among them).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcsrc/sources.h"
#include "support/fake_http.h"
#include "util/clock.h"

namespace th::mcsrc::test {

using testsupport::FakeHttp;

// One fake per role, so that no two roles share a base URL.
struct Fakes {
  FakeHttp meta, files, old_meta, download, mirror;
  FakeHttp paper, purpur, leaves, mohist;
  FakeHttp fabric, forge_files, forge_maven, neo_maven;

  Endpoints endpoints() const;
};

// The manifest's ids, newest first: {id, type}.
struct ManifestEntry {
  std::string id;
  std::string type;
};
const std::vector<ManifestEntry>& ManifestEntries();
// The manifest document; version files live under `meta_base` + "/v1/packages/".
// `extra_newest` ids (type "release") are put before the others.
std::string ManifestJSON(const std::string& meta_base,
                         const std::vector<std::string>& extra_newest = {});
inline constexpr char kManifestPath[] = "/mc/game/version_manifest_v2.json";

// The IDs of `versions`, in their order.
inline std::vector<std::string> IDs(const std::vector<MCVersion>& versions) {
  std::vector<std::string> ids;
  for (const MCVersion& v : versions) ids.push_back(v.ID);
  return ids;
}

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A Sources on the fakes, the temporary data root and the fake clock.
  std::unique_ptr<Sources> Make();
  // Changes the download-source setting through the application settings.
  void SetSource(const std::string& source);
  // Serves the standard manifest on the game maker's version service.
  void ServeManifest();
  // For each download-source setting, runs `call` and checks where its one request
  // for the document went: to `mirror_path` of `mirror` under "auto" and "mirror"
  // (the mirror answers first), to `official_path` of `official` under "official".
  void ExpectOneRequestBySource(FakeHttp& mirror, const std::string& mirror_path,
                                FakeHttp& official, const std::string& official_path,
                                const std::function<void()>& call);
  // Stops every fake (their ports refuse connections from now on).
  void StopFakes() { fakes.reset(); }

  std::filesystem::path root;
  std::unique_ptr<Fakes> fakes;
  util::FakeClock clock{util::SysTime(std::chrono::seconds(1700000000))};
  std::stop_token stop;
};

}  // namespace th::mcsrc::test
