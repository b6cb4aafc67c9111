// Local fakes of every outside service a server creation reaches: the version service
// (manifest and version files), the file host (server jars: the fake game server), the
// download host (the log4j file), the Forge maven (the fake installer) and a mirror that
// has nothing. Plus the creation options that point a Manager at them, with the test's
// Java for every major and short pauses.
//
// Served jars are the fixture jars with a preamble that brings them over the minimum
// sizes of their downloads (Java reads a jar with a preamble like any other).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "fixtures/fakeinstaller.h"
#include "fixtures/fakeserver.h"
#include "inst/create.h"
#include "inst/manager.h"
#include "mcsrc/sources.h"
#include "support/fake_http.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace th::inst::testing {

using testsupport::FakeHttp;

// A jar with `size` bytes of preamble in front of it.
inline std::string PaddedJar(const std::string& path, size_t size = 1100000) {
  auto bytes = util::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << path;
  return std::string(size, '#') + (bytes ? *bytes : "");
}

inline void SetSource(const std::string& source) {
  auto r = app::UpdateConfig([&](app::Config& c) {
    c.source = source;
    return Ok();
  });
  EXPECT_TRUE(r.ok());
}

struct CreateFakes {
  FakeHttp meta, files, download, mirror, forge_maven, paper, empty;

  // The log4j file the download host serves, and its digest.
  std::string log4j = "<?xml version=\"1.0\"?>\n<Configuration status=\"WARN\">" +
                      std::string(200, ' ') + "</Configuration>\n";
  std::string server_jar = PaddedJar(th::testing::FakeServerJar());
  std::string installer_jar = PaddedJar(th::testing::FakeInstallerJar(), 600000);

  // Versions, newest first: {id, Java major}.
  std::vector<std::pair<std::string, int>> versions = {
      {"1.20.4", 17}, {"1.20.1", 17}, {"1.19", 17},  {"1.18.2", 17}, {"1.18.1", 17},
      {"1.17.1", 16}, {"1.17", 16},   {"1.16.5", 8}, {"1.12.2", 8}};

  CreateFakes() {
    Json list = Json::array();
    for (const auto& [id, java] : versions) {
      list.push_back({{"id", id},
                      {"type", "release"},
                      {"url", meta.URL("/v1/packages/" + id + ".json")},
                      {"sha1", "0000"},
                      {"releaseTime", "2024-01-01T00:00:00+00:00"}});
      Json file = {{"javaVersion", {{"majorVersion", java}}},
                   {"downloads",
                    {{"server",
                      {{"url", files.URL("/server/" + id + "/server.jar")},
                       {"sha1", util::HashHex(util::Digest::kSHA1, server_jar)}}}}}};
      meta.Serve("/v1/packages/" + id + ".json", file.dump(), "application/json");
      files.Serve("/server/" + id + "/server.jar", server_jar);
    }
    Json manifest = {{"latest", {{"release", "1.20.4"}, {"snapshot", "1.20.4"}}},
                     {"versions", list}};
    meta.Serve("/mc/game/version_manifest_v2.json", manifest.dump(), "application/json");
    download.Serve(
        "/v1/objects/" + util::HashHex(util::Digest::kSHA1, log4j) + "/log4j2_112-116.xml", log4j);
  }

  // Serves the Forge installer of one build (with its checksum beside it).
  void ServeForge(const std::string& mc, const std::string& build) {
    std::string path = "/net/minecraftforge/forge/" + mc + "-" + build + "/forge-" + mc + "-" +
                       build + "-installer.jar";
    forge_maven.Serve(path, installer_jar);
    forge_maven.Serve(path + ".sha1", util::HashHex(util::Digest::kSHA1, installer_jar));
  }
  // Serves the latest Velocity build of `version` (the fake game server's jar).
  void ServeVelocity(const std::string& version) {
    Json build = {{"id", 5},
                  {"channel", "STABLE"},
                  {"downloads",
                   {{"server:default",
                     {{"name", "velocity-" + version + "-5.jar"},
                      {"url", files.URL("/velocity/" + version + ".jar")},
                      {"checksums", {{"sha256", util::Sha256Hex(server_jar)}}}}}}}};
    paper.Serve("/v3/projects/velocity/versions/" + version + "/builds/latest", build.dump(),
                "application/json");
    files.Serve("/velocity/" + version + ".jar", server_jar);
  }
  std::string ForgePath(const std::string& mc, const std::string& build) const {
    return "/net/minecraftforge/forge/" + mc + "-" + build + "/forge-" + mc + "-" + build +
           "-installer.jar";
  }

  mcsrc::Endpoints endpoints() const {
    return mcsrc::Endpoints{.version_service = meta.base(),
                            .file_host = files.base(),
                            .old_meta_host = empty.base(),
                            .download_host = download.base(),
                            .log4j_config_sha1 = util::HashHex(util::Digest::kSHA1, log4j),
                            .mirror = mirror.base(),
                            .paper_api = paper.base(),
                            .purpur_api = empty.base(),
                            .leaves_api = empty.base(),
                            .mohist_api = empty.base(),
                            .fabric_meta = empty.base(),
                            .forge_files = empty.base(),
                            .forge_maven = forge_maven.base(),
                            .neoforge_maven = empty.base()};
  }

  std::unique_ptr<mcsrc::Sources> MakeSources() const {
    mcsrc::Sources::Options o{.endpoints = endpoints()};
    o.fetch.read_limit = std::chrono::seconds(10);
    return std::make_unique<mcsrc::Sources>(std::move(o));
  }
};

// Creation options over `sources`: the fake server's Java for every major (the majors
// asked for are kept in `majors`), short pauses.
inline CreateOptions FakeCreateOptions(mcsrc::Sources* sources,
                                       std::shared_ptr<std::vector<int>> majors = nullptr) {
  CreateOptions o;
  o.sources = sources;
  o.resolve_java = [majors](std::stop_token, int major,
                            const std::function<void(std::string_view)>&,
                            const std::function<void(int64_t, int64_t)>&) -> Result<std::string> {
    if (majors) majors->push_back(major);
    return th::testing::FakeServerJava();
  };
  o.fetch_idle = std::chrono::seconds(10);
  o.fetch_pause = std::chrono::milliseconds(10);
  o.installer_pause = std::chrono::milliseconds(10);
  return o;
}

// Manager options for the flow tests: short waits, run events on `bus`, and the creation
// options above.
inline ManagerOptions FakeManagerOptions(events::Bus* bus, mcsrc::Sources* sources,
                                         std::shared_ptr<std::vector<int>> majors = nullptr) {
  using namespace std::chrono_literals;
  ManagerOptions o{.opener = "true",
                   .port_wait_step = 10ms,
                   .bus = bus,
                   .stop_limit = 3s,
                   .stop_watch_step = 20ms,
                   .state_poll = 20ms};
  o.create = FakeCreateOptions(sources, std::move(majors));
  return o;
}

}  // namespace th::inst::testing
