#include "platform/outside_link.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/curl_lib.h"
#include "platform/spawn.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::platform {

namespace {

const char* const kEmpty = "地址是空的";
const char* const kTooLong = "地址太长";
const char* const kBadByte = "地址里有空格、引号或别的不该出现的字符";
const char* const kBadForm = "地址的格式不对";
const char* const kBadScheme = "只能打开 http 或 https 开头的网址";
const char* const kNoHost = "网址里没有主机名";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of `text` as a URL reference reads it: the letters before the first ":"
// when that ":" comes before any "/", "?" or "#". Empty for a relative reference (no
// scheme at all); nullopt when the text cannot be a URL (a leading ":", or a first path
// segment with a ":" that is no valid scheme).
std::optional<std::string> SchemeOf(std::string_view text) {
  size_t colon = text.find(':');
  size_t stop = text.find_first_of("/?#");
  if (colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon)) {
    return std::string();
  }
  if (colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return util::ToLowerASCII(text.substr(0, colon));
}

// Parses a hierarchical http(s) URL ("scheme://authority...") with libcurl. Answers
// whether it parsed, and in `host` the host name (empty when there is none). The user
// part ends at the last "@" of the authority, as browsers read it; libcurl stops at the
// first, so earlier ones are escaped for this check only.
bool ParseHierarchical(std::string text, size_t authority_at, std::string* host) {
  size_t end = text.find_first_of("/?#", authority_at);
  if (end == std::string::npos) end = text.size();
  size_t last_at = text.rfind('@', end - 1);
  if (last_at != std::string::npos && last_at >= authority_at) {
    for (size_t i = last_at; i-- > authority_at;) {
      if (text[i] == '@') text.replace(i, 1, "%40");
    }
  }
  const CurlLib* curl = CurlOrNull();
  if (curl == nullptr) return false;
  CurlURL u(curl->url());
  if (!u) return false;
  CURLUcode rc = curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    host->clear();
    return true;
  }
  if (rc != CURLUE_OK) return false;
  // libcurl skips a run of slashes after the scheme; the URL standard reads "http:///x"
  // as an empty host followed by the path "/x".
  size_t host_end = text.find_first_of("/?#", authority_at);
  std::string_view authority(
      text.data() + authority_at,
      (host_end == std::string::npos ? text.size() : host_end) - authority_at);
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty() || host_port.front() == ':') {
    host->clear();
    return true;
  }
  char* value = nullptr;
  if (curl->url_get(u.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK && value != nullptr) {
    *host = value;
  } else {
    host->clear();
  }
  curl->free(value);
  return true;
}

}  // namespace

std::string EscapeStrayPercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escape = i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]);
    if (c == '%' && !escape) {
      out += "%25";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> CheckExternalURL(std::string_view text) {
  if (text.empty()) return Error(kEmpty);
  if (text.size() > kMaxOutsideURLBytes) return Error(kTooLong);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || b == '"') return Error(kBadByte);
  }
  std::string escaped = EscapeStrayPercent(text);
  std::optional<std::string> scheme = SchemeOf(escaped);
  if (!scheme) return Error(kBadForm);
  std::string_view rest =
      std::string_view(escaped).substr(scheme->empty() ? 0 : scheme->size() + 1);
  bool hierarchical = !scheme->empty() && rest.starts_with("//");
  std::string host;
  if (hierarchical && !ParseHierarchical(escaped, scheme->size() + 3, &host)) {
    return Error(kBadForm);
  }
  if (*scheme != "http" && *scheme != "https") return Error(kBadScheme);
  if (!hierarchical || host.empty()) return Error(kNoHost);
  return std::string(text);
}

std::string OpenURLFailedJS(std::string_view message) {
  std::string quoted = nlohmann::json(std::string(message))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__thOpenURLFailed && window.__thOpenURLFailed(" + quoted + ")";
}

Status RunOpener(const std::string& url, const std::string& opener) {
  auto pid = SpawnWithNullInput({opener, url});
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("系统没能打开它（{} 没有结果）", opener);
  }
  return OpenerOutcome(opener, status);
}

Status OpenExternalURL(std::string_view text, OpenFailFunc on_fail, const std::string& opener) {
  auto checked = CheckExternalURL(text);
  if (!checked) {
    util::Logf("不打开页面交来的地址 {:?}：{}", util::TruncateRunes(text, 200),
               checked.error().message());
    return checked.error();
  }
  auto failed = [url = *checked](const Error& cause) {
    Error err =
        Error::Wrap(fmt::format("用默认浏览器打开 {} 失败：{}", url, cause.message()), cause);
    util::LogLine(err.message());
    return err;
  };
  Status started = util::StartDetached([url = *checked, on_fail, opener, failed] {
    Status s = RunOpener(url, opener);
    if (s) return;
    Error err = failed(s.error());
    if (on_fail) on_fail(err);
  });
  if (!started) return failed(started.error());
  return Ok();
}

}  // namespace th::platform
