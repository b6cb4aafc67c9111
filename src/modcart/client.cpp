// The Modrinth client of the mod cart: one request at a time with a 30 s limit, a 16 MiB
// cap on the answer and one retry for passing faults, every failure one sentence with an
// HTTP-like code.
#include "dl/client.h"

#include <algorithm>

#include "modcart/json_fields.h"
#include "modcart/modcart.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::modcart {

namespace {

// The largest answer read.
constexpr int64_t kMaxAnswer = 16 << 20;
// projects() splits its ids into requests of at most this many; 250 ids become three requests of
// 100, 100 and 50.
constexpr size_t kBatch = 100;
// Search asks for this many hits and never returns more.
constexpr int kPageSize = 20;
// Search clamps the offset to 0..80 and rounds it down to a multiple of kPageSize, so 95 becomes
// 80 and 37 becomes 20.
constexpr int kMaxOffset = 80;

// The request was refused because its answer was too long.
const Error& errTooBig() {
  // Built once and shared by every call; on_data returns it to stop the stream once the body would
  // pass kMaxAnswer.
  static const Error err = Error::Fixed("answer too big");
  return err;
}

// A decode step that reads the whole answer into `out` with `decode`.
template <typename T>
std::function<Status(const Json&)> into(Result<T> (*decode)(const Json&), T* out) {
  // On a decode failure `out` keeps its old value; `out` must stay alive until the request that
  // uses this step returns.
  return [decode, out](const Json& j) -> Status {
    auto got = decode(j);
    if (!got) return got.error();
    *out = std::move(*got);
    return Ok();
  };
}

}  // namespace

// One HTTP exchange: status comes from the response head, and the body is only read for a 200.
struct Service::answer {
  int status = 0;
  std::string body;
  bool too_big = false;  // the body passed kMaxAnswer and was not read
};

// A cancelled context reports ErrCanceled; any other finished context (the deadline passed)
// becomes a 502 timeout.
Error Service::ctxErr(const Ctx& ctx) const {
  if (ctx.cancelled()) return ErrCanceled;
  return errorf(502, "连不上 Modrinth：等了太久没有回应");
}

Result<Service::answer> Service::roundTrip(const Ctx& ctx, const std::string& method,
                                           const std::string& url, const std::string* body) const {
  // The per-request limit is cut to the time left before the deadline, but never below 1 ms: 30 s
  // with 4 s left gives 4 s, and a deadline already past gives 1 ms instead of zero or a negative
  // timeout.
  auto limit = options_.request_limit;
  if (ctx.deadline != Ctx::Clock::time_point::max()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - Ctx::Clock::now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  // ctx.stop goes along so a cancellation can interrupt a transfer already running.
  dl::HttpRequest req{.method = method, .url = url, .timeout = limit, .stop = ctx.stop};
  req.headers = {{"User-Agent", std::string(dl::UserAgent())}, {"Accept", "application/json"}};
  if (body != nullptr) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  answer out;
  dl::BodySink sink{.on_head =
                        [&](const dl::HttpResponse& head) {
                          // The status is kept even when the body is skipped, so doJSON can still
                          // tell 404, 429 and 5xx apart.
                          out.status = head.status;
                          // Only a good answer is read; its length is known up front when declared.
                          if (head.status != 200) return false;
                          // A declared length over the cap refuses the body before any byte
                          // arrives; otherwise on_data enforces the cap chunk by chunk.
                          out.too_big = head.content_length > kMaxAnswer;
                          return !out.too_big;
                        },
                    .on_data = [&](std::string_view chunk) -> Status {
                      // Checked before appending, so the body never grows past the cap; 10 bytes
                      // under the cap plus a 20-byte chunk is refused.
                      if (static_cast<int64_t>(out.body.size() + chunk.size()) > kMaxAnswer) {
                        out.too_big = true;
                        return errTooBig();
                      }
                      out.body.append(chunk);
                      return Ok();
                    }};
  // An injected client from the options wins over the shared one.
  auto client = options_.client ? options_.client : dl::SharedClient();
  auto r = client->Stream(req, sink);
  // Checked before Stream's own result, so a failure the cap caused is reported as an oversized
  // answer rather than a connection fault.
  if (out.too_big) return out;
  if (!r) return r.error();
  out.status = r->status;
  return out;
}

Status Service::doJSON(const Ctx& ctx, const std::string& method, const std::string& url,
                       const std::string* body,
                       const std::function<Status(const Json&)>& decode) const {
  // The error of the latest passing fault; returned when both attempts fail that way.
  Error last;
  // Two attempts: the first and one retry, only after a transport fault, 429 or 5xx.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      auto pause = options_.retry_pause;
      // If the pause would run past the deadline, it sleeps only until the deadline and then gives
      // up without a second request; a 2 s pause with 0.5 s left sleeps 0.5 s and returns the
      // timeout.
      bool late =
          ctx.deadline != Ctx::Clock::time_point::max() && Ctx::Clock::now() + pause > ctx.deadline;
      if (late)
        pause = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Ctx::Clock::duration::zero(), ctx.deadline - Ctx::Clock::now()));
      if (!util::SleepFor(ctx.stop, pause) || late) return ctxErr(ctx);
    }
    auto r = roundTrip(ctx, method, url, body);
    if (!r) {
      // A transport failure after cancellation or the deadline is not retried and reports the
      // context's state.
      if (ctx.done()) return ctxErr(ctx);
      last = errorf(502, "连不上 Modrinth：{}", r.error());
      continue;
    }
    // Not retried, and keeps code 404 so callers such as closure::pin can recognise a missing
    // version with IsNotFound.
    if (r->status == 404) return errorf(404, "Modrinth 上没有这个（HTTP 404）");
    if (r->status == 429 || r->status >= 500) {
      last = errorf(502, "Modrinth 暂时不可用（HTTP {}），稍后再试", r->status);
      continue;
    }
    // Any other non-200 status is final.
    if (r->status != 200) return errorf(502, "Modrinth 返回了 HTTP {}", r->status);
    // too_big can only be set on a 200 answer, because on_head refuses every other body, so it is
    // tested after the status checks.
    if (r->too_big) {
      return errorf(502, "Modrinth 的回复看不懂：回复超过了 {} 字节的上限", kMaxAnswer);
    }
    auto doc = util::ParseJSON(r->body, kMaxJSONDepth);
    // A parse failure and a decode failure end in the same 502 and are not retried.
    Status decoded = doc ? decode(*doc) : Status(doc.error());
    if (!decoded) return errorf(502, "Modrinth 的回复看不懂：{}", decoded.error());
    return Ok();
  }
  return last;
}

Status Service::getJSON(const Ctx& ctx, const std::string& path,
                        const std::map<std::string, std::string>& query,
                        const std::function<Status(const Json&)>& decode) const {
  // Parameters follow std::map order: {"b":"2","a":"1"} gives path?a=1&b=2; an empty query adds
  // nothing.
  std::string url = api_ + path;
  char sep = '?';
  for (const auto& [key, value] : query) {  // std::map: keys in sorted order
    url += sep + util::QueryEscape(key) + "=" + util::QueryEscape(value);
    sep = '&';
  }
  return doJSON(ctx, "GET", url, nullptr, decode);
}

Status Service::postJSON(const Ctx& ctx, const std::string& path, const OrderedJson& body,
                         const std::function<Status(const Json&)>& decode) const {
  // Serialised once so both attempts send the same text.
  const std::string text = util::Dump(body);
  return doJSON(ctx, "POST", api_ + path, &text, decode);
}

Result<projectSet> Service::projects(const Ctx& ctx, const std::vector<std::string>& ids) {
  projectSet out;
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    std::vector<std::string> batch(ids.begin() + start,
                                   ids.begin() + std::min(ids.size(), start + kBatch));
    Status s = getJSON(ctx, "/projects", {{"ids", jsonList(batch)}}, [&](const Json& j) -> Status {
      auto got = decodeProjects(j);
      if (!got) return got.error();
      // Batches append in order; a failing batch returns its error and drops what earlier batches
      // collected.
      out.insert(out.end(), got->begin(), got->end());
      return Ok();
    });
    if (!s) return s.error();
  }
  return out;
}

Result<SearchResult> Service::Search(const Ctx& ctx, const std::string& query,
                                     const std::string& kind,
                                     const std::vector<std::string>& loaders,
                                     const std::string& gameVersion, const std::string& category,
                                     int offset) {
  // An unknown category is refused with 400 before any request is made.
  if (!category.empty()) {
    std::vector<std::string> known = Categories(kind);
    if (std::find(known.begin(), known.end(), category) == known.end()) {
      return errorf(400, "没有「{}」这个类别", category);
    }
  }
  Json facets = Json::array({Json::array({"project_type:" + kind})});
  Json loaderGroup = Json::array();
  // All loaders share one inner array, while every other filter gets an array of its own; with no
  // loaders an empty array is still added.
  for (const std::string& l : loaders) loaderGroup.push_back("categories:" + l);
  facets.push_back(std::move(loaderGroup));
  if (!gameVersion.empty()) facets.push_back(Json::array({"versions:" + gameVersion}));
  // Mods that cannot run on a server are excluded in the query and again when the hits are copied.
  if (kind == "mod") facets.push_back(Json::array({"server_side!=unsupported"}));
  if (!category.empty()) facets.push_back(Json::array({"categories:" + category}));

  offset = std::clamp(offset, 0, kMaxOffset) / kPageSize * kPageSize;
  searchAnswer got;
  Status s = getJSON(ctx, "/search",
                     {{"query", query},
                      {"limit", std::to_string(kPageSize)},
                      {"offset", std::to_string(offset)},
                      {"index", "downloads"},
                      {"facets", util::Dump(facets)}},
                     into(decodeSearch, &got));
  if (!s) return s.error();

  SearchResult out{.Offset = offset, .Total = got.total_hits};
  for (Hit& h : got.hits) {
    // Hits are filtered a second time and capped at kPageSize.
    if (kind == "mod" && h.ServerSide == "unsupported") continue;
    if (out.Hits.size() >= static_cast<size_t>(kPageSize)) break;
    // ServerSide only served the filter above and is not returned.
    h.ServerSide.clear();
    out.Hits.push_back(std::move(h));
  }
  // With offset 60 and 200 total hits More is true; at offset 80 it is always false.
  out.More = !got.hits.empty() && offset + kPageSize < got.total_hits && offset < kMaxOffset;
  return out;
}

Result<std::vector<mrVersion>> Service::versions(const Ctx& ctx, const std::string& projectID,
                                                 const std::vector<std::string>& loaders,
                                                 const std::string& gameVersion) {
  // An invalid id is refused as 404 without a request.
  if (!validID(projectID)) return errorf(404, "项目 ID「{}」不对", projectID);
  std::map<std::string, std::string> query = {{"loaders", jsonList(loaders)}};
  // game_versions is only sent when a version is given.
  if (!gameVersion.empty()) query["game_versions"] = jsonList({gameVersion});
  std::vector<mrVersion> out;
  // validID leaves only letters, digits, "-", "_" and ".": the id is its own path form.
  Status s = getJSON(ctx, "/project/" + projectID + "/version", query, into(decodeVersions, &out));
  if (!s) return s.error();
  return out;
}

Result<mrVersion> Service::version(const Ctx& ctx, const std::string& versionID) {
  // Same id check as versions(), with no request on failure.
  if (!validID(versionID)) return errorf(404, "版本 ID「{}」不对", versionID);
  mrVersion out;
  Status s = getJSON(ctx, "/version/" + versionID, {}, into(decodeVersion, &out));
  if (!s) return s.error();
  return out;
}

Result<std::map<std::string, mrVersion>> Service::versionFiles(
    const Ctx& ctx, const std::vector<std::string>& sha1s) {
  std::map<std::string, mrVersion> out;
  // An empty hash list returns an empty map without a request.
  if (sha1s.empty()) return out;
  OrderedJson body = OrderedJson::object();
  body["algorithm"] = "sha1";
  body["hashes"] = sha1s;
  Status s = postJSON(ctx, "/version_files", body, into(decodeVersionFiles, &out));
  if (!s) return s.error();
  return out;
}

}  // namespace th::modcart
