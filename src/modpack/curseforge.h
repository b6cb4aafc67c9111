// Resolving CurseForge file references into downloads through the CurseForge API.
//
// A CurseForge pack lists its files only as (project id, file id) pairs. `ResolveCF`
// asks the API, with the user's key, for every file's name, address, size and SHA-1
// (one request) and for every project's name, page and class (one more request), which
// decides the server folder the file belongs in. A resolved file becomes a download
// only when its address is https on an allowed host, a host the user trusted, or the
// CurseForge file CDN, and it has a SHA-1; otherwise it becomes a pending file like a
// Modrinth file would. References that cannot be resolved come back with the reason.
//
// Runs on the import task's thread; keeps no state; the client may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "modpack/pack.h"
#include "util/json.h"
#include "util/result.h"

namespace th::app {
struct Endpoints;
}
namespace th::dl {
class Client;
}

namespace th::modpack {

// Where the CurseForge API and site are, and how to reach them.
struct CFApi {
  std::string base;  // the API's base URL, no trailing slash
  std::string site;  // the web site's host; project pages use it bare or with "www."
  std::string cdn;   // the file CDN's domain; download hosts below it count as allowed
  std::shared_ptr<dl::Client> client;                           // null = the shared client
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // per request, answer included

  static CFApi From(const app::Endpoints& endpoints);
};

// What the API says of one project.
struct cfProject {
  std::string Name;  // cleaned
  std::string Site;  // the project's page, or empty
  int64_t ClassID = 0;
};

// The outcome of ResolveCF. `error` is not always a failure of the whole: with "nokey"
// and "api" every reference is unresolved; a failed projects request is a warning
// beside complete results. Callers log it and go on.
struct CFResolved {
  std::vector<File> files;  // downloads, in reference order
  std::vector<PendingFile>
      pending;                    // resolved, but no https address on an allowed host or no SHA-1
  std::vector<CFRef> unresolved;  // in reference order, `Why` set
  std::optional<Error> error;
};

CFResolved ResolveCF(std::stop_token stop, const CFApi& api, const Policy& policy,
                     const TrustFn& trust, const std::vector<CFRef>& refs, const std::string& key);

// One POST to the API: JSON in, JSON (at most 64 MiB) out. A status other than 200 is
// "CurseForge API HTTP %d（请检查 API Key）".
Result<OrderedJson> cfPost(std::stop_token stop, const CFApi& api, std::string_view path,
                           const OrderedJson& request, const std::string& key);

// The projects of `ids` by id.
Result<std::map<int64_t, cfProject>> cfProjects(std::stop_token stop, const CFApi& api,
                                                const std::vector<int64_t>& ids,
                                                const std::string& key);

// The cleaned project page (https, on the site's host bare or with "www.", no user
// information, no fragment, no trailing "/"), or empty.
std::string cfSite(const CFApi& api, std::string_view url);
// Control characters to blanks, white space collapsed and trimmed, cut to 80 characters
// followed by "…".
std::string cleanName(std::string_view name);
// The server folder of a project's files, by its page's section or its class id.
std::string cfDir(std::string_view site, int64_t class_id);
// Whether a file name from the API can be written as a file name.
bool cfFileNameOK(std::string_view name);

}  // namespace th::modpack
