// ServeContent: the conditional requests and byte ranges of one reply.
#include <fmt/format.h>

#include "util/text.h"
#include "web/content.h"
#include "web/exchange.h"
#include "web/http.h"

namespace th::web {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Whether the body is unchanged since the date the client holds (in whole seconds).
bool NotModifiedSince(std::string_view header, SysTime modified) {
  auto since = ParseHTTPDate(header);
  if (!since) return false;
  auto secs = std::chrono::floor<std::chrono::seconds>(modified);
  return secs <= *since;
}

// Whether an If-Range value still names the body: a strong tag equal to the ETag, or
// exactly its modification date.
bool IfRangeHolds(std::string_view value, std::string_view etag,
                  const std::optional<SysTime>& modified) {
  value = util::TrimSpace(value);
  if (value.starts_with('"') || value.starts_with("W/")) {
    // Only a strong tag can vouch for a part of the body.
    return !value.starts_with("W/") && !etag.empty() && value == etag;
  }
  auto date = ParseHTTPDate(value);
  return date && modified && *date == std::chrono::floor<std::chrono::seconds>(*modified);
}

}  // namespace

void ServeContent(Exchange& ex, const Content& c) {
  Response& res = ex.res;
  const std::string etag = res.Header("ETag");
  if (c.modified) res.SetHeader("Last-Modified", HTTPDate(*c.modified));

  const bool get_or_head = ex.Method() == "GET" || ex.Method() == "HEAD";
  std::string inm = ex.Header("If-None-Match");
  bool not_modified = false;
  if (get_or_head && !inm.empty()) {
    not_modified = ETagListMatches(inm, etag);
  } else if (get_or_head && c.modified && ex.req.HasHeader("If-Modified-Since")) {
    not_modified = NotModifiedSince(ex.Header("If-Modified-Since"), *c.modified);
  }
  if (not_modified) {
    res.status = 304;
    res.body.clear();
    return;
  }

  res.SetHeader("Accept-Ranges", "bytes");
  ByteRange send{0, c.size};
  std::string range = ex.Header("Range");
  if (get_or_head && !range.empty() &&
      (!ex.req.HasHeader("If-Range") || IfRangeHolds(ex.Header("If-Range"), etag, c.modified))) {
    RangeRequest r = ParseRange(range, c.size);
    if (r.kind == RangeRequest::Kind::kUnsatisfiable) {
      res.status = 416;
      res.SetHeader("Content-Range", fmt::format("bytes */{}", c.size));
      res.SetContent("invalid range: failed to overlap\n", "text/plain; charset=utf-8");
      return;
    }
    // One range is answered as asked; several are answered with the whole body.
    if (r.kind == RangeRequest::Kind::kRanges && r.ranges.size() == 1 &&
        r.ranges[0].length < c.size) {
      send = r.ranges[0];
      res.status = 206;
      res.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", send.start,
                                                 send.start + send.length - 1, c.size));
    }
  }
  res.SetHeader("Content-Type", std::string(c.type));
  if (Status s = c.fill(res, send.start, send.length); !s) {
    res = Response{};
    res.status = 500;
    res.SetContent("服务器内部错误\n", "text/plain; charset=utf-8");
  }
}

}  // namespace th::web
