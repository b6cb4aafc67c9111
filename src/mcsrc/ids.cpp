/*
 * Validates ids against a single character pattern and percent-encodes URL pieces through the
 * libcurl found at run time. The three Check functions share SafeID and differ only in their error
 * text. BaseName keeps the last element of a path that a service returns, so that it can be
 * checked as a file name.
 */
#include "mcsrc/ids.h"

#include <re2/re2.h>

#include "platform/curl_lib.h"

namespace th::mcsrc {

bool SafeID(std::string_view value) {
  // Static, so the pattern is compiled once. FullMatch needs the whole value to match, and the '+'
  // quantifier rejects the empty string.
  static const re2::RE2 kSafe("[A-Za-z0-9._+-]+");
  // The separate ".." test rejects values such as "a..b", which the character class alone would
  // accept.
  return re2::RE2::FullMatch(value, kSafe) && value.find("..") == std::string_view::npos;
}

Status CheckVersionID(std::string_view version) {
  if (!SafeID(version)) return Errorf("游戏版本号不合法: {}", version);
  return Ok();
}

Status CheckBuildID(std::string_view build) {
  if (!SafeID(build)) return Errorf("构建号不合法: {}", build);
  return Ok();
}

Status CheckFileName(std::string_view name) {
  if (!SafeID(name)) return Errorf("文件名不合法: {}", name);
  return Ok();
}

std::string EscapeSegment(std::string_view value) {
  // Without libcurl no request can be made either; nothing unescaped ever goes out.
  const platform::CurlLib* curl = platform::CurlOrNull();
  if (curl == nullptr) return "";
  // Since curl 7.82 the handle argument may be null.
  char* out = curl->easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  // A null result from libcurl returns the input unchanged rather than an empty string.
  if (out == nullptr) return std::string(value);
  std::string s(out);
  curl->free(out);
  return s;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace th::mcsrc
