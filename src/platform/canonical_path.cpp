/*
 * Resolves paths through realpath and compares paths by text with the filesystem library's lexical
 * operations.
 */
#include "platform/canonical_path.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace th::platform {

Result<std::string> CanonicalPath(const std::string& path) {
  // realpath with a null buffer allocates its result with malloc; the unique_ptr frees it on every
  // return.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return Error(fmt::format("realpath {}: {}", path, std::strerror(errno)));
  return std::string(resolved.get());
}

bool PathWithin(const std::string& child, const std::string& parent) {
  namespace fs = std::filesystem;
  fs::path c = fs::path(child).lexically_normal(), p = fs::path(parent).lexically_normal();
  for (fs::path* x : {&c, &p}) {
    // A trailing separator leaves an empty filename; dropping it makes "a/b/" and "a/b" compare
    // the same.
    if (!x->has_filename() && x->has_relative_path()) *x = x->parent_path();  // "a/b/"
  }
  if (c.is_absolute() != p.is_absolute()) return false;
  fs::path rel = c.lexically_relative(p);
  // An empty result means no relative path can be formed; equal paths give ".", which counts as
  // within.
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

}  // namespace th::platform
