// A fake Modrinth API v2 and CDN over a graph of projects and versions built in code:
// GET /v2/projects, /v2/project/<id>/version (filtered by loaders and game version the
// way Modrinth does), /v2/version/<id>, POST /v2/version_files, and the files of every
// version under /cdn/. Version-list requests can be slowed down and are counted,
// including how many ran at the same time. Thread-safe; the graph may grow while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dl/client.h"
#include "support/fake_http.h"

namespace th::modcart::testing {

struct GDep {
  std::string project;  // may be empty
  std::string version;  // may be empty
  std::string type = "required";
  std::string file;  // an external file name
};

struct GVersion {
  std::string id;
  std::string project;
  std::string number = "1.0.0";
  std::string type = "release";
  std::vector<std::string> loaders = {"fabric"};
  std::vector<std::string> games = {"1.20.1"};
  std::string date = "2024-01-01T00:00:00Z";
  std::vector<GDep> deps;
  std::string fileName;  // default: <project>-<number>.jar
  std::string content;   // default: a text naming the version
  std::string sha1;      // default: the content's; set to lie about it
  int64_t size = -1;     // default: the content's length
};

// A download client that may dial any address, local fakes included (production
// clients never do).
std::shared_ptr<dl::Client> loopbackClient();

class FakeGraph {
 public:
  FakeGraph();

  // A project; its version list answers [] until versions are added.
  void AddProject(const std::string& id, const std::string& slug, const std::string& title,
                  const std::string& license = "MIT");
  // A version of a known project; returns it as completed.
  GVersion AddVersion(GVersion v);
  // Answers the project's version list with this status instead.
  void FailVersions(const std::string& projectID, int status);
  // POST /v2/version_files names this version for `sha1` (besides the versions' own files).
  void Recognize(const std::string& sha1, const std::string& versionID);
  // POST /v2/version_files answers this status instead (0 = answer normally).
  void FailLookups(int status) { failLookups_ = status; }
  // Every version-list request waits this long before it answers.
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

  std::string api() const { return http.URL("/v2"); }
  std::string cdn() const { return http.base(); }
  // The URL and content of a version's file.
  std::string fileURL(const GVersion& v) const;
  // A download client that may dial this fake (production clients never do).
  std::shared_ptr<dl::Client> client() const;

  int versionListRequests() const { return lists_.load(); }
  int maxParallelLists() const { return maxInFlight_.load(); }

  testsupport::FakeHttp http;

 private:
  struct project {
    std::string slug, title, license;
    std::vector<std::string> versions;
    int failStatus = 0;
  };
  std::string versionJSON(const GVersion& v) const;  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  std::map<std::string, project> projects_;
  std::map<std::string, GVersion> versions_;
  std::map<std::string, std::string> bySHA1_;  // sha1 -> version id
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::atomic<int> failLookups_{0};
  std::atomic<int> lists_{0}, inFlight_{0}, maxInFlight_{0};
};

}  // namespace th::modcart::testing
