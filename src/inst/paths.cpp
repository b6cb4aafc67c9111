/*
 * Resolves paths that may not exist yet. The code climbs the cleaned path towards the root until
 * an ancestor canonicalises, then joins the parts it climbed past back onto that ancestor.
 * realPath falls back to the cleaned text, while RealPathStrict fails when an existing part does
 * not resolve.
 */
#include "inst/paths.h"

#include <filesystem>
#include <vector>

#include "platform/canonical_path.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// The parts are collected from the leaf upwards, so they are joined in reverse: with a base of
// "/data/srv" and parts ["world","new"], the result is "/data/srv/new/world".
std::string Join(std::string base, const std::vector<std::string>& tail_reversed) {
  for (auto it = tail_reversed.rbegin(); it != tail_reversed.rend(); ++it) {
    if (base.empty() || base.back() != '/') base += '/';
    base += *it;
  }
  return base;
}

// A path without a parent, such as "a", climbs to "."; the loops stop once a parent equals its
// child.
std::string Parent(const std::string& clean) {
  return util::CleanPath(fs::path(clean).parent_path().string().empty()
                             ? std::string(".")
                             : fs::path(clean).parent_path().string());
}

std::string Base(const std::string& clean) { return fs::path(clean).filename().string(); }

}  // namespace

std::string realPath(std::string_view path) {
  std::string p = util::CleanPath(path);
  const std::string clean = p;
  std::vector<std::string> tail;
  for (;;) {
    if (auto r = platform::CanonicalPath(p)) return Join(*r, tail);
    std::string parent = Parent(p);
    if (parent == p) return clean;
    tail.push_back(Base(p));
    p = parent;
  }
}

Result<std::string> RealPathStrict(std::string_view path) {
  std::string p = util::CleanPath(longPath(path));
  std::vector<std::string> tail;
  for (;;) {
    if (auto r = platform::CanonicalPath(p)) return Join(*r, tail);
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    // Only a part that is truly absent may be climbed past; an existing part that does not resolve
    // makes the call fail.
    bool absent = st.type() == fs::file_type::not_found;
    std::string parent = Parent(p);
    if (!absent || parent == p) return Error("查不清这个路径实际指到哪里");
    tail.push_back(Base(p));
    p = parent;
  }
}

}  // namespace th::inst
