/*
 * Serves a Modrinth-style API and CDN over FakeHttp from an in-memory graph of projects and
 * versions. The constructor registers the bulk project route and the hash-lookup route. AddProject
 * and AddVersion then register the per-project version-list route, the per-version route and the
 * CDN file as the graph grows. The maps are guarded by mu_, while the delay, the lookup failure
 * and the request counters are atomics read without the lock. A project must be added before its
 * versions, because AddVersion finds the project with at.
 */
#include "modcart/fake_graph.h"

#include <algorithm>
#include <thread>

#include "dl/guarded.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace th::modcart::testing {

using testsupport::RecordedRequest;
using testsupport::Reply;

namespace {

Reply jsonReply(const std::string& body) {
  return Reply{.body = body, .content_type = "application/json"};
}

// Reads a query parameter that holds a JSON array of strings. An absent parameter gives an empty
// list.
std::vector<std::string> listParam(const RecordedRequest& r, const char* key) {
  auto it = r.params.find(key);
  if (it == r.params.end()) return {};
  return Json::parse(it->second).get<std::vector<std::string>>();
}

// True when at least one wanted string is in have. An empty wanted list always gives false.
bool any(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(have.begin(), have.end(), w) != have.end();
  });
}

}  // namespace

FakeGraph::FakeGraph() {
  http.Handle("GET", "/v2/projects", [this](const RecordedRequest& r) {
    Json out = Json::array();
    std::lock_guard lock(mu_);
    // Unknown ids are skipped. The answer follows the order of the requested ids, so a repeated id
    // appears twice.
    for (const std::string& id : listParam(r, "ids")) {
      auto it = projects_.find(id);
      if (it == projects_.end()) continue;
      out.push_back({{"id", id},
                     {"slug", it->second.slug},
                     {"title", it->second.title},
                     {"project_type", "mod"},
                     {"server_side", "required"},
                     {"license", {{"id", it->second.license}, {"name", ""}}}});
    }
    return jsonReply(out.dump());
  });
  http.Handle("POST", "/v2/version_files", [this](const RecordedRequest& r) {
    // This is checked before the body is parsed, so a failing status comes back with no body at
    // all.
    if (int status = failLookups_.load(); status != 0) return Reply{.status = status};
    Json body = Json::parse(r.body);
    Json out = Json::object();
    std::lock_guard lock(mu_);
    // The answer maps each known hash to its version. Unknown hashes are left out rather than sent
    // as null.
    for (const Json& h : body["hashes"]) {
      auto it = bySHA1_.find(h.get<std::string>());
      if (it == bySHA1_.end()) continue;
      out[it->first] = Json::parse(versionJSON(versions_.at(it->second)));
    }
    return jsonReply(out.dump());
  });
}

void FakeGraph::AddProject(const std::string& id, const std::string& slug, const std::string& title,
                           const std::string& license) {
  {
    std::lock_guard lock(mu_);
    // Adding an id again replaces its record, which drops its version list and fail status. The
    // route below is then registered again.
    projects_[id] = project{.slug = slug, .title = title, .license = license};
  }
  http.Handle("GET", "/v2/project/" + id + "/version", [this, id](const RecordedRequest& r) {
    ++lists_;
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the high-water mark without a lock. On failure compare_exchange_weak reloads seen, so
    // the loop ends once now no longer exceeds it. For example, seen 2 and now 3 stores 3, while
    // seen 4 and now 3 stops at once.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // Sleeps outside mu_, so slowed requests overlap and maxParallelLists can count them.
    std::this_thread::sleep_for(delay_.load());
    Reply reply;
    {
      std::lock_guard lock(mu_);
      const project& p = projects_.at(id);
      if (p.failStatus != 0) {
        reply = Reply{.status = p.failStatus, .body = "failing"};
      } else {
        const auto loaders = listParam(r, "loaders");
        const auto games = listParam(r, "game_versions");
        std::string out = "[";
        for (const std::string& vid : p.versions) {
          const GVersion& v = versions_.at(vid);
          // With no loaders parameter every version is dropped, because any() of an empty list is
          // false. Game versions filter only when the parameter is given.
          if (!any(v.loaders, loaders) || (!games.empty() && !any(v.games, games))) continue;
          if (out.size() > 1) out += ",";
          out += versionJSON(v);
        }
        reply = jsonReply(out + "]");
      }
    }
    // Decremented only after the reply is built, so inFlight_ covers the whole handling of the
    // request.
    --inFlight_;
    return reply;
  });
}

GVersion FakeGraph::AddVersion(GVersion v) {
  if (v.fileName.empty()) v.fileName = v.project + "-" + v.number + ".jar";
  // Including the id keeps the default contents of different versions, and so their hashes, apart.
  if (v.content.empty()) v.content = "jar of " + v.id + " " + std::string(64, 'x');
  if (v.sha1.empty()) v.sha1 = util::HashHex(util::Digest::kSHA1, v.content);
  if (v.size < 0) v.size = static_cast<int64_t>(v.content.size());
  {
    std::lock_guard lock(mu_);
    projects_.at(v.project).versions.push_back(v.id);
    versions_[v.id] = v;
    // The key is the hash of the actual content, not v.sha1, so a version given a false sha1 is
    // still found by its content. emplace keeps any earlier entry for the same hash, such as one
    // set by Recognize.
    bySHA1_.emplace(util::HashHex(util::Digest::kSHA1, v.content), v.id);
  }
  http.Serve("/cdn/" + v.id + "/" + v.fileName, v.content);
  const std::string id = v.id;
  http.Handle("GET", "/v2/version/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return jsonReply(versionJSON(versions_.at(id)));
  });
  return v;
}

void FakeGraph::FailVersions(const std::string& projectID, int status) {
  std::lock_guard lock(mu_);
  projects_.at(projectID).failStatus = status;
}

void FakeGraph::Recognize(const std::string& sha1, const std::string& versionID) {
  std::lock_guard lock(mu_);
  bySHA1_[sha1] = versionID;
}

std::string FakeGraph::fileURL(const GVersion& v) const {
  return http.URL("/cdn/" + v.id + "/" + v.fileName);
}

std::string FakeGraph::versionJSON(const GVersion& v) const {
  Json deps = Json::array();
  for (const GDep& d : v.deps) {
    Json dj = {{"dependency_type", d.type}};
    // Empty dependency fields are sent as JSON null, not as empty strings.
    dj["project_id"] = d.project.empty() ? Json() : Json(d.project);
    dj["version_id"] = d.version.empty() ? Json() : Json(d.version);
    dj["file_name"] = d.file.empty() ? Json() : Json(d.file);
    deps.push_back(dj);
  }
  Json j = {{"id", v.id},
            {"project_id", v.project},
            {"version_number", v.number},
            {"version_type", v.type},
            {"date_published", v.date},
            {"loaders", v.loaders},
            {"game_versions", v.games},
            {"dependencies", deps},
            {"files", Json::array({{{"url", fileURL(v)},
                                    {"filename", v.fileName},
                                    {"primary", true},
                                    {"size", v.size},
                                    {"hashes", {{"sha1", v.sha1}}}}})}};
  return j.dump();
}

std::shared_ptr<dl::Client> FakeGraph::client() const { return loopbackClient(); }

std::shared_ptr<dl::Client> loopbackClient() {
  // Every host counts as public and no URL gets a proxy, which lets this client reach the loopback
  // fake.
  dl::GuardPolicy policy{.is_public = [](std::string_view) { return true; },
                         .proxy_for = [](const std::string&) { return std::string(); }};
  return dl::GuardedClient(nullptr, policy);
}

}  // namespace th::modcart::testing
