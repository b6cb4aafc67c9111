// Installation's talk with Modrinth: bounded fetches with retries, verified downloads,
// and the choice of a fallback release when a pinned file is gone.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "app/endpoints.h"
#include "companion/install.h"
#include "companion/service.h"
#include "dl/client.h"
#include "util/clock.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::companion {

namespace {

// The largest dependency download, and the largest version list.
constexpr int64_t kMaxDownload = int64_t{256} << 20;
// 8 << 20 is 8 MiB; the 256 << 20 above is 256 MiB.
constexpr int64_t kMaxVersionList = int64_t{8} << 20;

// (scheme, host without port) of a URL; empty when it has none.
std::pair<std::string, std::string> schemeHost(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme = util::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo is dropped at the last '@', so for "user@host:port" only "host:port" is kept before
  // the port is cut.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal keeps its brackets and loses any port after ']'; with no ']' the find gives
  // npos, npos + 1 wraps to 0, and the host is empty, which onHost refuses.
  if (rest.starts_with("[")) {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return {scheme, util::ToLowerASCII(rest)};
}

// QueryEscape writes a space as '+', which a URL path would read literally, so every '+' in its
// output becomes %20.
std::string pathEscape(std::string_view s) {
  std::string out = util::QueryEscape(s);
  std::string fixed;
  for (char c : out) fixed += c == '+' ? std::string("%20") : std::string(1, c);
  return fixed;
}

// A missing or null key leaves the field at its default; a value of the wrong type throws
// Json::exception, which decodeVersions turns into an Error.
template <typename T>
void field(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(*out);
}

Result<std::vector<MrVersion>> decodeVersions(const std::string& body) {
  auto j = util::ParseJSON(body, 16);
  if (!j) return j.error();
  if (!j->is_array()) return Error("不是版本列表");
  std::vector<MrVersion> out;
  try {
    for (const Json& v : *j) {
      if (!v.is_object()) return Error("版本不是对象");
      MrVersion r;
      field(v, "id", &r.id);
      field(v, "project_id", &r.project_id);
      field(v, "version_number", &r.version_number);
      field(v, "version_type", &r.version_type);
      field(v, "date_published", &r.date_published);
      field(v, "loaders", &r.loaders);
      field(v, "game_versions", &r.game_versions);
      if (auto fs = v.find("files"); fs != v.end() && !fs->is_null()) {
        // get_ref throws when "files" is not an array, which ends the whole decode with that
        // error.
        for (const Json& f : fs->get_ref<const Json::array_t&>()) {
          MrFile file;
          field(f, "url", &file.url);
          field(f, "filename", &file.filename);
          field(f, "primary", &file.primary);
          field(f, "size", &file.size);
          // Without a "hashes" object the SHA-512 stays empty, and pickFallback then refuses the
          // file because its length is not 128.
          if (auto h = f.find("hashes"); h != f.end() && h->is_object()) {
            field(*h, "sha512", &file.sha512);
            field(*h, "sha1", &file.sha1);
          }
          r.files.push_back(std::move(file));
        }
      }
      out.push_back(std::move(r));
    }
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return out;
}

}  // namespace

bool onHost(const std::string& raw, const std::string& base) {
  const auto [scheme, host] = schemeHost(raw);
  // Only `raw` must be https; hosts are compared lower-cased with ports removed, and an empty host
  // never matches, even against an empty base.
  return scheme == "https" && !host.empty() && host == schemeHost(base).second;
}

std::string Service::api() const {
  std::string a = d_.API.empty() ? app::Endpoints{}.modrinth_api : d_.API;
  while (a.ends_with('/')) a.pop_back();
  return a;
}

std::shared_ptr<dl::Client> Service::client() const {
  return d_.HTTP ? d_.HTTP : dl::SharedClient();
}

// The map lock is held only while looking up or creating the per-name mutex and is released before
// blocking on it, so an install on one server never waits for one on another.
std::unique_lock<std::mutex> Service::lockInstance(const std::string& name) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(instLocksMu_);
    auto& slot = instLocks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map keeps every mutex for the life of the service, so the reference stays valid.
  return std::unique_lock<std::mutex>(*m);
}

// One HTTP GET with the body capped at `max` bytes. A 404 or 410 gives the shared errGone, so
// callers can recognise it with Is, and any other non-200 status gives "HTTP N".
Result<std::string> Service::getOnce(std::stop_token ctx, const std::string& url, int64_t max) {
  dl::HttpRequest req{
      .url = url, .headers = {{"User-Agent", std::string(dl::UserAgent())}}, .stop = ctx};
  std::string body;
  bool tooBig = false;
  int status = 0;
  dl::BodySink sink{.on_head =
                        [&](const dl::HttpResponse& head) {
                          status = head.status;
                          // Only a 200 head is accepted for the body.
                          return head.status == 200;
                        },
                    .on_data = [&](std::string_view chunk) -> Status {
                      // A body of exactly `max` bytes is allowed: with max 100 and 60 bytes held,
                      // a 40-byte chunk passes and a 50-byte chunk is refused.
                      if (static_cast<int64_t>(body.size() + chunk.size()) > max) {
                        tooBig = true;
                        return Errorf("文件太大（超过 {} 字节）", max);
                      }
                      body.append(chunk);
                      return Ok();
                    }};
  auto resp = client()->Stream(req, sink);
  // Checked before the stream's own result, so an oversized body always reports the size limit,
  // whatever error Stream returned.
  if (tooBig) return Errorf("文件太大（超过 {} 字节）", max);
  if (!resp) return resp.error();
  status = resp->status;
  if (status == 404 || status == 410) return errGone;
  if (status != 200) return Errorf("HTTP {}", status);
  // Redirects are followed by the client; where the bytes finally came from must
  // still be a host the request was allowed to reach.
  if (!resp->url.empty() && onHost(url, bases_.CDN) && !onHost(resp->url, bases_.CDN)) {
    return Errorf("下载被转到了别的地方：{}", dl::ShortURL(resp->url));
  }
  return body;
}

// Up to three attempts, waiting 1 s before the second and 2 s before the third. errGone is
// returned at once without retrying, a stop during a wait gives ErrCanceled, and a stop after a
// failed attempt returns that attempt's error.
Result<std::string> Service::get(std::stop_token ctx, const std::string& url, int64_t max) {
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !util::SleepFor(ctx, std::chrono::seconds(attempt - 1))) {
      return ErrCanceled;
    }
    auto body = getOnce(ctx, url, max);
    if (body) return body;
    if (body.error().Is(errGone)) return body.error();
    last = body.error();
    if (ctx.stop_requested()) return last;
  }
  return last;
}

Result<std::string> Service::download(std::stop_token ctx, const std::string& url, int64_t size,
                                      const std::string& sha512) {
  // `size` also serves as the fetch cap, so a body longer than promised is cut off mid-stream
  // rather than held in full.
  if (size < 1 || size > kMaxDownload) return Errorf("文件大小不对：{}", size);
  if (!onHost(url, bases_.CDN)) return Errorf("下载地址不在 Modrinth 的文件服务器上：{}", url);
  auto body = get(ctx, url, size);
  if (!body) return body.error();
  // The exact comparison catches a short body, which the cap alone cannot.
  if (static_cast<int64_t>(body->size()) != size) {
    return Errorf("下载的文件大小是 {} 字节，应为 {}（可能没下完，或者被网络改过）", body->size(),
                  size);
  }
  // The expected hash is lower-cased before comparing, so a manifest or API value in upper-case
  // hex still matches.
  if (sha512Hex(*body) != util::ToLowerASCII(sha512)) {
    return Error("下载的文件校验对不上（可能被网络改过），没有安装。");
  }
  return body;
}

// Picks the newest release on Modrinth that fits the dependency's rules when its pinned file is
// gone. The loaders and game versions are sent as escaped JSON arrays, and every returned version
// is filtered again locally.
Result<std::pair<MrVersion, MrFile>> Service::pickFallback(std::stop_token ctx,
                                                           const jar::Dependency& d) {
  const jar::ModrinthInfo& mr = d.Modrinth;
  RE2 pattern(mr.VersionPattern, RE2::Quiet);
  if (!pattern.ok()) return Error("versionPattern 不是合法的正则：" + pattern.error());
  const std::string url = fmt::format(
      "{}/project/{}/version?loaders={}&game_versions={}", api(), pathEscape(mr.ProjectID),
      util::QueryEscape(Json(mr.Loaders).dump()), util::QueryEscape(Json(mr.GameVersions).dump()));
  auto body = get(ctx, url, kMaxVersionList);
  if (!body) return body.error();
  auto versions = decodeVersions(*body);
  if (!versions) {
    return Error::Wrap("Modrinth 的回复读不懂：" + versions.error().message(), versions.error());
  }
  const MrVersion* best = nullptr;
  util::SysTime bestAt{};
  for (const MrVersion& v : *versions) {
    auto at = util::ParseRFC3339(v.date_published);
    // PartialMatch finds the pattern anywhere in the version number unless the pattern is
    // anchored. A version with no project_id is not refused on that ground, and one with an
    // unparsable date is skipped.
    if (!at || v.version_type != "release" || !RE2::PartialMatch(v.version_number, pattern) ||
        (!v.project_id.empty() && v.project_id != mr.ProjectID) ||
        !overlap(v.loaders, mr.Loaders) || !overlap(v.game_versions, mr.GameVersions) ||
        v.files.empty()) {
      continue;
    }
    // With a strict `>`, the first-listed version wins a tie on publication time.
    if (!best || *at > bestAt) {
      best = &v;
      bestAt = *at;
    }
  }
  if (!best) return Errorf("没有符合 {} 的正式版", mr.VersionPattern);
  // The primary file is preferred; without one, the first file is used.
  const MrFile* file = &best->files.front();
  for (const MrFile& f : best->files) {
    if (f.primary) {
      file = &f;
      break;
    }
  }
  // Only the last path component is kept, so "dir/x.jar" becomes "x.jar" and a filename cannot
  // point outside the mods folder.
  const std::string name = std::filesystem::path(file->filename).filename().string();
  // 128 hex digits are the 512 bits of a SHA-512.
  if (!onHost(file->url, bases_.CDN) || !jar::isJarName(name) || file->sha512.size() != 128 ||
      file->size <= 0) {
    return Errorf("Modrinth 给的 {} 的文件信息不对（地址、文件名、大小或 sha512）",
                  best->version_number);
  }
  return std::make_pair(*best, *file);
}

}  // namespace th::companion
