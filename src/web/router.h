// Router: the one table of method-and-path patterns of the HTTP server.
//
// A pattern is a method, one blank and a path ("GET /api/tasks/{id}"). A segment written
// in braces matches one whole segment and hands it to the handler as a path value
// (percent-decoded); a path ending in "/" matches every path below it. When several
// patterns match, the most specific one wins: a pattern without the subtree slash beats
// one with it, a longer subtree beats a shorter one, and among exact patterns a literal
// segment beats a wildcard at the first place where they differ. GET patterns also
// answer HEAD.
//
// Each route also says whether it needs the login (the API token or a session cookie):
// the guard asks the route that matched, so no spelling of a path can reach a handler
// past it.
//
// The table is filled once before serving and only read afterwards, so Match may be
// called from any number of threads without a lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::web {

class Exchange;
using Handler = std::function<void(Exchange&)>;

// Whether a route may be asked without the login.
enum class Access { kLogin, kPublic };

class Router {
 public:
  // What Match found: the handler and its path values, or the methods that the path
  // would accept (for 405), or nothing (404).
  struct Found {
    const Handler* handler = nullptr;
    Access access = Access::kLogin;  // of the route found
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> allow;  // set only when handler is null and some pattern matched
  };

  // Adds "METHOD /path". A malformed or repeated pattern is a programming error and
  // returns an error the caller treats as fatal.
  Status Add(std::string_view pattern, Handler handler, Access access = Access::kLogin);

  // The route for a method and a raw (still percent-encoded) path.
  Found Match(std::string_view method, std::string_view raw_path) const;

  size_t size() const { return routes_.size(); }
  // Every pattern as added ("GET /api/tasks/{id}"), in the order added.
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;  // "{x}" for a wildcard
    bool subtree = false;
    Access access = Access::kLogin;
    Handler handler;
  };
  // Whether `r` matches the decoded segments; fills the values.
  static bool Matches(const Route& r, const std::vector<std::string>& segs,
                      std::map<std::string, std::string, std::less<>>* values);
  // True when `a` is more specific than `b`.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// "/a/b%20c/" → {"a", "b%20c", ""}; the path must begin with "/".
std::vector<std::string_view> SplitPath(std::string_view path);
// Percent-decoding of one path segment ("+" stays "+"); malformed escapes stay as
// written.
std::string PercentDecode(std::string_view s);

}  // namespace th::web
