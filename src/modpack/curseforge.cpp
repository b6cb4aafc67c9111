/*
 * Resolves CurseForge (project, file) references into downloads with at most two POSTs to the API.
 * ResolveCF checks the key, gathers every file id and each distinct project id, and sends them
 * through cfPost. DataOf pulls out each answer's "data" list, and cfProjects turns project entries
 * into name, page and class. Each reference then gets a folder from cfDir, and ends up unresolved
 * with a Why, or goes to Place, which makes it a download or a pending file. Addresses are taken
 * apart with libcurl's URL functions through ParseURL and Part; the only shared state is a pair of
 * function-local constants.
 */
#include "modpack/curseforge.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "app/endpoints.h"
#include "dl/client.h"
#include "modpack/archive.h"
#include "platform/curl_lib.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::modpack {

namespace {

// Cap on an answer's body, passed as max_body to the client (64 MiB).
constexpr int64_t kMaxAnswer = 64LL << 20;

using UrlPtr = platform::CurlURL;

// After ParseURL answered `u`.
std::string Part(CURLU* u, CURLUPart what) {
  // Uses LoadedCurl rather than CurlOrNull because Part is only reached with a handle ParseURL
  // made, which needs a loaded library.
  const platform::CurlLib* curl = &platform::LoadedCurl();
  char* s = nullptr;
  std::string out;
  // A part the URL lacks (no user, no fragment) fails the get and reads as "".
  if (curl->url_get(u, what, &s, 0) == CURLUE_OK && s != nullptr) out = s;
  curl->free(s);
  return out;
}

UrlPtr ParseURL(std::string_view text) {
  std::string s(util::TrimSpace(text));
  const platform::CurlLib* curl = platform::CurlOrNull();
  // Null when libcurl is unavailable, the trimmed text is empty, or it holds a NUL, which c_str
  // would silently cut short.
  if (curl == nullptr || s.empty() || s.find('\0') != std::string::npos) return nullptr;
  UrlPtr u(curl->url());
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse; callers such as cfSite check the scheme
  // themselves.
  if (!u ||
      curl->url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// The code points cleanName treats as white space, besides the control characters it also blanks.
bool IsSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The array under "data" of an answer, or an error.
Result<const OrderedJson*> DataOf(const OrderedJson& answer) {
  // The "data" key is matched without regard to ASCII case; the last matching member counts.
  const OrderedJson* data = MemberFold(answer, "data");
  // A missing or null "data" reads as an empty list, so ResolveCF finds no file and marks every
  // reference "gone" instead of failing.
  if (data == nullptr || data->is_null()) {
    static const OrderedJson kEmpty = OrderedJson::array();
    return &kEmpty;
  }
  if (!data->is_array()) return Error("CurseForge API 返回的 data 不是列表");
  return data;
}

// The outcome for one resolved file: a download, or pending like a pack's own file.
void Place(const CFApi& api, const Policy& policy, const TrustFn& trust, File f, CFResolved* out) {
  // Needs at least one URL; ResolveCF always passes exactly one.
  const std::string host = httpsHost(f.URLs.front());
  // Only hosts below the CDN domain match because of the leading dot: with cdn "example.net",
  // "edge.example.net" counts but "example.net" does not. An empty cdn matches nothing.
  const bool cdn = !api.cdn.empty() && host.ends_with("." + util::ToLowerASCII(api.cdn));
  PendingFile p;
  p.Path = f.Path, p.Size = f.Size;
  // Checks run in this order: no host gives "badurl", no SHA-1 gives "nohash", a disallowed host
  // gives "host". Only the "host" case keeps the hash and URLs, so the file can still be fetched
  // once the user confirms the site.
  if (host.empty()) {
    p.Reason = "badurl";
  } else if (f.SHA1.empty()) {
    p.Reason = "nohash";
  } else if (!cdn && !policy.IsAllowedHost(host, trust)) {
    p.Reason = "host", p.SHA1 = f.SHA1, p.URLs = f.URLs;
  } else {
    out->files.push_back(std::move(f));
    return;
  }
  out->pending.push_back(std::move(p));
}

}  // namespace

// Only the three endpoint fields are set; client stays null (the shared client) and timeout keeps
// its 60-second default.
CFApi CFApi::From(const app::Endpoints& endpoints) {
  return {.base = endpoints.curseforge_api,
          .site = endpoints.curseforge_site,
          .cdn = endpoints.curseforge_cdn};
}

Result<OrderedJson> cfPost(std::stop_token stop, const CFApi& api, std::string_view path,
                           const OrderedJson& request, const std::string& key) {
  dl::HttpRequest req;
  req.method = "POST";
  req.url = api.base + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", key},
                 {"User-Agent", std::string(dl::UserAgent())}};
  req.body = util::Dump(request);
  req.timeout = api.timeout;
  req.max_body = kMaxAnswer;
  req.stop = stop;
  // A client set on the api wins; otherwise the process-wide client is used.
  std::shared_ptr<dl::Client> client = api.client ? api.client : dl::SharedClient();
  auto resp = client->Do(req);
  if (!resp) return resp.error();
  // Any status but 200, other 2xx included, is an error; the body is not read.
  if (resp->status != 200) return Errorf("CurseForge API HTTP {}（请检查 API Key）", resp->status);
  return ParseLenient(resp->body);
}

Result<std::map<int64_t, cfProject>> cfProjects(std::stop_token stop, const CFApi& api,
                                                const std::vector<int64_t>& ids,
                                                const std::string& key) {
  auto answer = cfPost(stop, api, "/v1/mods", OrderedJson{{"modIds", ids}}, key);
  if (!answer) return answer.error();
  auto data = DataOf(*answer);
  if (!data) return data.error();
  std::map<int64_t, cfProject> out;
  // Entries that are not objects are skipped without error.
  for (const OrderedJson& m : **data) {
    if (!m.is_object()) continue;
    std::string page;
    // Without a "links" object the page stays empty, and cfSite then gives "".
    if (const OrderedJson* links = MemberFold(m, "links"); links != nullptr) {
      page = TextOf(*links, "websiteUrl");
    }
    // Keyed by the entry's "id"; an entry repeating an id replaces the earlier one.
    out[IntOf(m, "id")] = {.Name = cleanName(TextOf(m, "name")),
                           .Site = cfSite(api, page),
                           .ClassID = IntOf(m, "classId")};
  }
  return out;
}

CFResolved ResolveCF(std::stop_token stop, const CFApi& api, const Policy& policy,
                     const TrustFn& trust, const std::vector<CFRef>& refs, const std::string& key) {
  CFResolved out;
  // No references: an empty outcome and no request sent.
  if (refs.empty()) return out;
  // Each reference is copied and put in "mods", since no project class is known on these paths.
  auto all_unresolved = [&](const char* why) {
    for (CFRef r : refs) {
      r.Why = why, r.Dir = "mods";
      out.unresolved.push_back(std::move(r));
    }
  };
  if (key.empty()) {
    all_unresolved("nokey");
    out.error = Error("未配置 CurseForge API Key（可在全局设置填写，或改用 Modrinth 格式整合包）");
    return out;
  }
  // File ids keep duplicates and reference order; project ids are kept once each, in first-seen
  // order.
  std::vector<int64_t> file_ids, project_ids;
  for (const CFRef& r : refs) {
    file_ids.push_back(r.FileID);
    if (std::find(project_ids.begin(), project_ids.end(), r.ProjectID) == project_ids.end()) {
      project_ids.push_back(r.ProjectID);
    }
  }
  // A failed files request, or a "data" that is not a list, leaves every reference "api"; the
  // projects request is then never sent.
  auto answer = cfPost(stop, api, "/v1/mods/files", OrderedJson{{"fileIds", file_ids}}, key);
  Result<const OrderedJson*> files =
      answer ? DataOf(*answer) : Result<const OrderedJson*>(answer.error());
  if (!files) {
    all_unresolved("api");
    out.error = files.error();
    return out;
  }
  // Sent only after the files answer arrived; its failure is kept and reported after the loop
  // instead of stopping the import.
  auto projects = cfProjects(stop, api, project_ids, key);
  std::map<int64_t, const OrderedJson*> by_id;
  for (const OrderedJson& f : **files) {
    // A file id that appears twice in the answer keeps its last entry.
    if (f.is_object()) by_id[IntOf(f, "id")] = &f;
  }
  // Stands in for a project missing from the answer, or for every project when that request
  // failed. Its empty page and class 0 make cfDir give "mods".
  static const cfProject kUnknown;
  for (CFRef r : refs) {
    const cfProject* proj = &kUnknown;
    if (projects) {
      if (auto it = projects->find(r.ProjectID); it != projects->end()) proj = &it->second;
    }
    r.Name = proj->Name;
    r.Dir = cfDir(proj->Site, proj->ClassID);
    // The reference's link points at the file's page only when the project page is known.
    if (!proj->Site.empty()) r.URL = proj->Site + "/files/" + std::to_string(r.FileID);
    auto it = by_id.find(r.FileID);
    if (it == by_id.end()) {
      r.Why = "gone";
      out.unresolved.push_back(std::move(r));
      continue;
    }
    const OrderedJson& f = *it->second;
    const std::string name = TextOf(f, "fileName");
    // The file name must be writable as a file name, and folder plus name must pass safeRelPath;
    // either failure is "name".
    auto path = safeRelPath(r.Dir + "/" + name);
    if (!cfFileNameOK(name) || !path) {
      r.Why = "name";
      out.unresolved.push_back(std::move(r));
      continue;
    }
    r.FileName = name;
    const std::string url = TextOf(f, "downloadUrl");
    // An empty downloadUrl means no address to fetch: "nodist".
    if (url.empty()) {
      r.Why = "nodist";
      out.unresolved.push_back(std::move(r));
      continue;
    }
    std::string sha1;
    // The value of the last hash entry whose algo is 1 is kept as the SHA-1. With none, the hash
    // stays empty and Place makes the file "nohash".
    if (const OrderedJson* hashes = MemberFold(f, "hashes"); hashes && hashes->is_array()) {
      for (const OrderedJson& h : *hashes) {
        if (h.is_object() && IntOf(h, "algo") == 1) sha1 = TextOf(h, "value");
      }
    }
    Place(api, policy, trust,
          {.Path = *path,
           .SHA1 = sha1,
           .URLs = {std::string(util::TrimSpace(url))},
           .Size = IntOf(f, "fileLength")},
          &out);
  }
  // Set after the loop so the results above stay complete; every file went by its page-less,
  // class-0 folder ("mods").
  if (!projects) {
    out.error = Errorf("没查到这些文件各属于哪一类（{}），全部按模组放进了 mods",
                       projects.error().message());
  }
  return out;
}

std::string cfSite(const CFApi& api, std::string_view url) {
  UrlPtr u = ParseURL(url);
  if (!u) return "";
  // The scheme is lowercased first, so "HTTPS" passes as well.
  if (util::ToLowerASCII(Part(u.get(), CURLUPART_SCHEME)) != "https") return "";
  const std::string host = Part(u.get(), CURLUPART_HOST);
  if (host != api.site && host != "www." + api.site) return "";
  if (!Part(u.get(), CURLUPART_USER).empty() || !Part(u.get(), CURLUPART_PASSWORD).empty()) {
    return "";
  }
  // Setting the fragment to null removes it before the whole URL is read back.
  platform::LoadedCurl().url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // Every trailing slash is stripped, not just one.
  std::string out = Part(u.get(), CURLUPART_URL);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string cleanName(std::string_view name) {
  // Invalid UTF-8 is mended first, so DecodeRune only ever sees valid sequences.
  const std::string valid = util::ToValidUTF8(name);
  std::string out;
  size_t runes = 0;
  bool blank = false;
  bool cut = false;
  for (size_t i = 0; i < valid.size();) {
    char32_t r;
    size_t len;
    util::DecodeRune(valid, i, &r, &len);
    i += len;
    // Control characters and white space are not copied; they only mark that a single space goes
    // before the next visible character.
    if (r < 0x20 || r == 0x7F || IsSpaceRune(r)) {
      blank = true;
      continue;
    }
    // Leading blanks never produce a space (out is still empty), and trailing blanks produce none
    // because no character follows. "  a\t\tb  " becomes "a b".
    if (blank && !out.empty()) {
      // The joining space counts toward the 80; if the limit is reached there, the name is cut
      // before the space.
      if (runes == 80) {
        cut = true;
        break;
      }
      out += ' ', ++runes;
    }
    blank = false;
    // At most 80 characters are kept; the ellipsis comes on top, so a 100-character name becomes
    // its first 80 characters plus "…".
    if (runes == 80) {
      cut = true;
      break;
    }
    util::AppendRune(&out, r);
    ++runes;
  }
  if (cut) out += "…";
  return out;
}

// Example: a page path "/minecraft/shaders/x/" is trimmed to "minecraft/shaders/x" and split,
// giving "shaderpacks".
std::string cfDir(std::string_view site, int64_t class_id) {
  if (UrlPtr u = ParseURL(site)) {
    std::string path = Part(u.get(), CURLUPART_PATH);
    const size_t first = path.find_first_not_of('/');
    path = first == std::string::npos ? ""
                                      : path.substr(first, path.find_last_not_of('/') - first + 1);
    std::vector<std::string> parts = util::Split(path, "/");
    // A known section of the page decides first; an unknown section or an unusable page falls
    // through to the class id.
    if (parts.size() >= 2 && parts[0] == "minecraft") {
      if (parts[1] == "mc-mods") return "mods";
      if (parts[1] == "shaders") return "shaderpacks";
      if (parts[1] == "data-packs") return "datapacks";
      if (parts[1] == "texture-packs") return "resourcepacks";
    }
  }
  // Class 12 goes to resourcepacks and 6552 to shaderpacks; every other class, 0 included, goes to
  // mods.
  if (class_id == 12) return "resourcepacks";
  if (class_id == 6552) return "shaderpacks";
  return "mods";
}

bool cfFileNameOK(std::string_view name) {
  // Besides winname::OK, a name holding the DEL character is refused.
  return winname::OK(name) && name.find('\x7f') == std::string_view::npos;
}

}  // namespace th::modpack
