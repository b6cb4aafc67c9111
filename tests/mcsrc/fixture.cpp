/*
 * Builds the shared test set-up. Each fake server is bound to one endpoint role, and the version
 * manifest is generated from a fixed id list. Each test gets a fresh data root in the temp
 * directory, and the source-setting helper edits the settings stored there. Make builds a Sources
 * from the fakes and the fake clock, and the setting is read later, when calls are made.
 */
#include "mcsrc/fixture.h"

#include "app/config.h"
#include "app/paths.h"
#include "util/crypto.h"

namespace th::mcsrc::test {

Endpoints Fakes::endpoints() const {
  // Each role gets a different fake's base URL, so request counts on one fake never mix two roles.
  return Endpoints{.version_service = meta.base(),
                   .file_host = files.base(),
                   .old_meta_host = old_meta.base(),
                   .download_host = download.base(),
                   .mirror = mirror.base(),
                   .paper_api = paper.base(),
                   .purpur_api = purpur.base(),
                   .leaves_api = leaves.base(),
                   .mohist_api = mohist.base(),
                   .fabric_meta = fabric.base(),
                   .forge_files = forge_files.base(),
                   .forge_maven = forge_maven.base(),
                   .neoforge_maven = neo_maven.base()};
}

const std::vector<ManifestEntry>& ManifestEntries() {
  // Built once on first use; ids are newest first, with snapshots and an old beta mixed in.
  static const std::vector<ManifestEntry> entries = {
      {"25w14a", "snapshot"}, {"1.21.5", "release"},       {"1.21.5-rc1", "snapshot"},
      {"1.21.4", "release"},  {"1.21.4-pre2", "snapshot"}, {"1.21.1", "release"},
      {"1.21", "release"},    {"1.20.6", "release"},       {"1.20.5", "release"},
      {"1.20.4", "release"},  {"1.20.2", "release"},       {"1.20.1", "release"},
      {"23w31a", "snapshot"}, {"1.20", "release"},         {"1.19.4", "release"},
      {"1.18.2", "release"},  {"1.18", "release"},         {"1.17.1", "release"},
      {"1.17", "release"},    {"1.16.5", "release"},       {"1.13", "release"},
      {"1.12.2", "release"},  {"17w45a", "snapshot"},      {"1.8.9", "release"},
      {"b1.7.3", "old_beta"},
  };
  return entries;
}

std::string ManifestJSON(const std::string& meta_base,
                         const std::vector<std::string>& extra_newest) {
  Json versions = Json::array();
  auto add = [&](const std::string& id, const std::string& type) {
    // Each version file URL lies under meta_base. The id is appended to releaseTime so every
    // entry's value differs, while sha1 and complianceLevel are fixed.
    versions.push_back({{"id", id},
                        {"type", type},
                        {"url", meta_base + "/v1/packages/" + id + ".json"},
                        {"time", "2024-01-01T00:00:00+00:00"},
                        {"releaseTime", "2024-01-01T00:00:00+00:00 " + id},
                        {"sha1", "0000"},
                        {"complianceLevel", 1}});
  };
  // Extra ids go first as releases, so they read as newer than every standard entry.
  for (const std::string& id : extra_newest) add(id, "release");
  for (const ManifestEntry& e : ManifestEntries()) add(e.id, e.type);
  // The latest pointers stay 1.21.5 and 25w14a even when extra ids are added.
  Json doc = {{"latest", {{"release", "1.21.5"}, {"snapshot", "25w14a"}}}, {"versions", versions}};
  return doc.dump();
}

void SourcesTest::SetUp() {
  // A random suffix gives each test its own data root; settings initialisation must succeed before
  // the fakes start.
  root = std::filesystem::temp_directory_path() / ("th-mcsrc-" + util::RandomHex(8));
  ASSERT_TRUE(app::InitAt(root.string()).ok());
  fakes = std::make_unique<Fakes>();
}

void SourcesTest::TearDown() {
  // The fakes are stopped before their root is deleted; the error_code overload keeps a failed
  // delete from throwing.
  fakes.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

std::unique_ptr<Sources> SourcesTest::Make() {
  Sources::Options options{.endpoints = fakes->endpoints(), .clock = &clock};
  // A five-second read limit makes a stalled fake fail the test instead of hanging it.
  options.fetch.read_limit = std::chrono::seconds(5);
  return std::make_unique<Sources>(std::move(options));
}

void SourcesTest::SetSource(const std::string& source) {
  // The setting goes through the application settings file, so Sources objects made earlier see it
  // on their next call.
  auto r = app::UpdateConfig([&](app::Config& c) {
    c.source = source;
    return Ok();
  });
  ASSERT_TRUE(r.ok());
}

void SourcesTest::ExpectOneRequestBySource(FakeHttp& mirror, const std::string& mirror_path,
                                           FakeHttp& official, const std::string& official_path,
                                           const std::function<void()>& call) {
  struct Case {
    const char* source;
    size_t mirror;
    size_t official;
  } cases[] = {{"auto", 1, 0}, {"mirror", 1, 0}, {"official", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    // Counts are cleared before each call so every case sees only its own requests.
    mirror.ClearRequests();
    official.ClearRequests();
    call();
    EXPECT_EQ(mirror.Count("GET", mirror_path), c.mirror);
    EXPECT_EQ(official.Count("GET", official_path), c.official);
  }
}

void SourcesTest::ServeManifest() {
  fakes->meta.Serve(kManifestPath, ManifestJSON(fakes->meta.base()), "application/json");
}

}  // namespace th::mcsrc::test
