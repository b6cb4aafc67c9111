// The service against a local fake of Modrinth (its API and its CDN on one port), for
// the Simple Voice Chat installation.
#pragma once

#include <string>

#include "dl/guarded.h"
#include "fixture.h"
#include "support/fake_http.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::musicshare::testing {

// Path of the version list on the fake. downloads() counts every other GET, so any GET not to this
// path counts as a jar download.
inline constexpr char kList[] = "/project/simple-voice-chat/version";

// Points the service's Modrinth API and CDN at one local fake HTTP server, so both list and jar
// requests are recorded and counted there.
class SVCInstallTest : public MusicServiceTest {
 protected:
  Deps deps() {
    Deps d = MusicServiceTest::deps();
    d.ModrinthAPI = modrinth_.base() + "/";
    d.ModrinthCDN = modrinth_.base();
    // Every host counts as public and no proxy is given, so the guarded client may reach the
    // loopback fake.
    dl::GuardPolicy policy{.is_public = [](std::string_view) { return true; },
                           .proxy_for = [](const std::string&) { return std::string(); }};
    d.downloadClient = dl::GuardedClient(nullptr, policy);
    return d;
  }
  // Serves an SVC jar for `loader` at /data/<file> and returns its version record.
  Json serveJar(const std::string& file, const std::string& loader, const std::string& number,
                const std::string& type = "release",
                const std::string& date = "2024-05-01T00:00:00Z") {
    // The "built-" name under tmp is read back by ANameTakenDuringTheDownloadIsKept to serve the
    // same bytes from its own handler.
    const fs::path built = tmp_.path() / ("built-" + file);
    testsupport::WriteZip(built, svcEntries(loader, number), /*store=*/true);
    std::string bytes = *util::ReadFile(built);
    modrinth_.Serve("/data/" + file, bytes);
    // The record carries the SHA-1 of exactly the bytes served, so a download of this jar matches
    // its hash.
    return versionJson(number, type, date, loader, modrinth_.URL("/data/" + file), file,
                       util::HashHex(util::Digest::kSHA1, bytes));
  }
  // Builds one version record with a single primary file. The game version defaults to 1.21.1, so
  // other versions must be passed or patched afterwards.
  static Json versionJson(const std::string& number, const std::string& type,
                          const std::string& date, const std::string& loader,
                          const std::string& url, const std::string& file, const std::string& sha1,
                          const std::string& mc = "1.21.1") {
    return Json{
        {"version_number", number},
        {"version_type", type},
        {"date_published", date},
        {"loaders", {loader}},
        {"game_versions", {mc}},
        {"files",
         {{{"url", url}, {"filename", file}, {"primary", true}, {"hashes", {{"sha1", sha1}}}}}}};
  }
  void serveList(const Json& list) { modrinth_.Serve(kList, list.dump(), "application/json"); }
  size_t downloads() const { return modrinth_.Count("GET") - modrinth_.Count("GET", kList); }
  // Checks both the code and the exact message text.
  static void expectError(const Error& e, int code, const std::string& text) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), text);
  }

  testsupport::FakeHttp modrinth_;
};

}  // namespace th::musicshare::testing
