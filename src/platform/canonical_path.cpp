#include "platform/canonical_path.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace th::platform {

Result<std::string> CanonicalPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return Error(fmt::format("realpath {}: {}", path, std::strerror(errno)));
  return std::string(resolved.get());
}

}  // namespace th::platform
