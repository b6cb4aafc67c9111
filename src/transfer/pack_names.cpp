// The name rules of pack entries: which entries are payload, which names are safe on
// every system a server folder may move to, and which belong to the server core.
#include <fmt/format.h>

#include <algorithm>

#include "transfer/pack_zip.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::transfer {

namespace {

constexpr std::string_view kPrefix = "instance/";

// Well formed: a clean relative path whose every name Windows accepts (no ":" and no
// device name anywhere, no empty, "." or ".." part, no separator at either end).
bool WellFormed(std::string_view path) {
  if (!onlyBadNames(path)) return false;
  return winname::PathOK(path);
}

}  // namespace

bool onlyBadNames(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find(':') != std::string_view::npos) {
    return false;
  }
  for (const std::string& part : util::Split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Result<Payload> payloadPath(std::string_view stored, EntryKind kind) {
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.starts_with(kPrefix) || kind == EntryKind::kFolder || name == kPrefix ||
      name.ends_with('/')) {
    return Payload{};
  }
  const std::string rel = name.substr(kPrefix.size());
  if (WellFormed(rel)) {
    if (kind != EntryKind::kRegular) return Errorf("交接包里有不是普通文件的条目: {}", stored);
    return Payload{.rel = rel, .payload = true};
  }
  if (onlyBadNames(rel)) {
    return Errorf(
        "交接包里的 {} 在 Windows 上不能当文件名（CON、AUX "
        "这类设备名，或者结尾是点、空格），整个包没有导入。"
        "在原来的电脑上把它改个名字，再导出一次就行",
        stored);
  }
  return Errorf("交接包里有可疑路径: {}", stored);
}

bool shortNameLike(std::string_view name) {
  const size_t tilde = name.find('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 >= name.size()) return false;
  return name[tilde + 1] >= '0' && name[tilde + 1] <= '9';
}

bool coreTurf(std::string_view path) {
  std::string p = util::ToLowerASCII(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t slash = p.find('/');
  if (slash == std::string::npos) return p.ends_with(".jar");
  const std::string_view first = std::string_view(p).substr(0, slash);
  return first == "cache" || first == ".fabric" || first == "versions" || first == "libraries" ||
         shortNameLike(first);
}

}  // namespace th::transfer
