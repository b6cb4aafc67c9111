/*
 * Implements the route table. Add splits a pattern into segments and refuses an exact repeat.
 * Match percent-decodes the request path once and tests it against every route with Matches,
 * keeping the most specific candidate through MoreSpecific. It fills path values only for that
 * winner. Routes whose path fits but whose method differs feed the Allow list instead.
 */
#include "web/router.h"

#include <algorithm>

#include "util/error.h"
#include "web/target.h"

namespace th::web {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped: "//a" gives {"", "a"}, and both "" and "/" give {""}, so
  // the result is never empty.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

bool IsWildcard(std::string_view seg) {
  // Needing more than two characters keeps "{}" a literal segment rather than a wildcard with an
  // empty name.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound needs both hex digits to exist, so a trailing "%4" is copied as written. For
    // "%41", hi=4 and lo=1 give 65, which is 'A'.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) {
    std::string p = r.method + " ";
    for (const std::string& seg : r.segs) p += "/" + seg;
    if (r.subtree) p += "/";
    out.push_back(std::move(p));
  }
  return out;
}

Status Router::Add(std::string_view pattern, Handler handler, Access access) {
  size_t blank = pattern.find(' ');
  // A pattern needs a non-empty method, one blank, then a path starting with "/"; "GET" alone, "
  // /x" and "GET api" all fail.
  if (blank == std::string_view::npos || blank == 0 || blank + 1 >= pattern.size() ||
      pattern[blank + 1] != '/') {
    return Error("路由格式不对: " + std::string(pattern));
  }
  Route r;
  r.method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  for (std::string_view seg : SplitPath(path)) r.segs.emplace_back(seg);
  // "/" and "/fonts/" end in an empty segment: that segment marks the subtree.
  if (r.segs.back().empty()) {
    // SplitPath never returns an empty list, so back() is defined. "GET /" ends up with no
    // segments and subtree set, which matches every GET path.
    r.subtree = true;
    r.segs.pop_back();
  }
  for (const Route& other : routes_) {
    // Segments are compared as written, so "{id}" and "{name}" in the same place count as
    // different patterns here.
    if (other.method == r.method && other.segs == r.segs && other.subtree == r.subtree) {
      return Error("路由重复: " + std::string(pattern));
    }
  }
  r.handler = std::move(handler);
  r.access = access;
  routes_.push_back(std::move(r));
  return Ok();
}

bool Router::Matches(const Route& r, const std::vector<std::string>& segs,
                     std::map<std::string, std::string, std::less<>>* values) {
  if (r.subtree) {
    // "/a/" matches "/a/" and everything below it, not "/a".
    if (segs.size() <= r.segs.size()) return false;
  } else if (segs.size() != r.segs.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const std::string& want = r.segs[i];
    if (IsWildcard(want)) {
      // An empty request segment, as in "/api/tasks/", never fills a wildcard, so that path does
      // not match "/api/tasks/{id}".
      if (segs[i].empty()) return false;
      // The key drops the braces: "{name}" matched against "srv 1" stores values["name"] = "srv
      // 1", already decoded by Match.
      if (values != nullptr) (*values)[want.substr(1, want.size() - 2)] = segs[i];
    } else if (want != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  // Example: "GET /" and "GET /api/tasks/{id}" both match "/api/tasks/7"; the pattern without the
  // subtree slash wins here.
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.subtree) return a.segs.size() > b.segs.size();
  for (size_t i = 0; i < a.segs.size() && i < b.segs.size(); ++i) {
    bool wa = IsWildcard(a.segs[i]);
    bool wb = IsWildcard(b.segs[i]);
    if (wa != wb) return !wa;
  }
  // Equal specificity gives false, so in Match the route added earlier keeps its place as best.
  return false;
}

Router::Found Router::Match(std::string_view method, std::string_view raw_path) const {
  // Decoded once here, not for each route it is held against.
  std::vector<std::string> segs;
  for (std::string_view seg : SplitPath(raw_path)) segs.push_back(PercentDecode(seg));
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  Found found;
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    // Values are not collected during the scan, so losing candidates never write into
    // found.values.
    if (!Matches(r, segs, nullptr)) continue;
    if (r.method != want) {
      if (std::find(found.allow.begin(), found.allow.end(), r.method) == found.allow.end()) {
        found.allow.push_back(r.method);
      }
      continue;
    }
    if (best == nullptr || MoreSpecific(r, *best)) best = &r;
  }
  if (best != nullptr) {
    Matches(*best, segs, &found.values);
    found.handler = &best->handler;
    found.access = best->access;
    // Methods gathered from other routes with the same path are dropped once a handler is chosen.
    found.allow.clear();
    return found;
  }
  // A GET pattern also answers HEAD, so the Allow list names both.
  if (std::find(found.allow.begin(), found.allow.end(), "GET") != found.allow.end()) {
    found.allow.push_back("HEAD");
  }
  // Sorting makes the list independent of registration order; a path with GET and POST patterns
  // yields GET, HEAD, POST.
  std::sort(found.allow.begin(), found.allow.end());
  return found;
}

}  // namespace th::web
