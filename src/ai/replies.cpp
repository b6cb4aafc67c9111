// Reading what providers send back: error bodies, error objects inside replies and
// tool-call arguments. No transport here (the fuzz target links this file alone).
#include <charconv>
#include <cmath>

#include "ai/page_text.h"
#include "ai/rawjson.h"
#include "ai/wire.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_space.h"

namespace th::ai {

namespace {

// "Retry-After" as a decimal number of seconds, rounded up to milliseconds.
std::optional<Duration> RetryAfter(std::string_view v) {
  // Only a plain number of seconds is read, so "1.5s" or an HTTP date gives nothing. For example,
  // "1.2" gives 1200 ms, and "0.0001" rounds up to 1 ms.
  v = util::TrimSpace(v);
  double s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || std::isnan(s) || s < 0) {
    return std::nullopt;
  }
  // The clamp keeps the millisecond count inside int64_t. An "inf" that from_chars accepts is
  // clamped here as well.
  if (s > 1e9) s = 1e9;
  return Duration(int64_t(std::ceil(s * 1000)));
}

APIError streamError(std::string_view raw, std::string_view key,
                     int (*statusOf)(std::string_view)) {
  // Wrapping the event's error value as {"error": ...} lets apiError read it like a whole error
  // body. ReadString succeeds on the absent top-level "message", so the error branch is reached.
  // The 500 is replaced by statusOf on the next line.
  std::string body = "{\"error\":" + std::string(raw) + "}";
  APIError e = apiError(500, {}, body, key);
  e.Status = statusOf(e.Type);
  e.InStream = true;
  return e;
}

int oaiStatus(std::string_view type) {
  std::string t = util::ToLowerASCII(type);
  // Matching is by substring on the lower-cased type, checked in this order. For example,
  // "insufficient_quota" gives 429, and any type containing "auth" that matched nothing earlier
  // gives 401.
  if (t.find("rate_limit") != std::string::npos || t.find("quota") != std::string::npos) return 429;
  if (t.find("invalid_request") != std::string::npos) return 400;
  if (t.find("auth") != std::string::npos) return 401;
  return 500;
}

int claudeStatus(std::string_view type) {
  static const std::pair<std::string_view, int> kTable[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"timeout_error", 504},        {"overloaded_error", 529},
  };
  // Types must match exactly, letter case included; any other type gives 500.
  for (const auto& [t, s] : kTable) {
    if (type == t) return s;
  }
  return 500;
}

}  // namespace

APIError apiError(int status, const dl::Headers& headers, std::string_view body,
                  std::string_view key) {
  APIError e;
  e.Status = status;
  std::string_view doc = rawjson::Trim(body);
  if (rawjson::Valid(doc) && rawjson::IsObject(doc)) {
    rawjson::Object o(doc);
    std::string top;
    // ReadString fails only when "message" has another type, such as a number. That skips all
    // structured reading and falls back to the body text below; an absent or null message passes.
    if (rawjson::ReadString(o.Get("message"), &top)) {
      std::string_view err = o.Get("error");
      bool done = false;
      if (rawjson::IsObject(err)) {
        rawjson::Object eo(err);
        std::string type, msg;
        if (rawjson::ReadString(eo.Get("type"), &type) &&
            rawjson::ReadString(eo.Get("message"), &msg)) {
          e.Type = type;
          e.Message = msg;
          std::string_view code = eo.Get("code");
          // The code stands in for the type only when the type is empty. Quotes are stripped from
          // the raw text without decoding escapes, so "code":"x" gives x and a number keeps its
          // digits.
          if (e.Type.empty() && !rawjson::IsNull(code)) {
            while (!code.empty() && code.front() == '"') code.remove_prefix(1);
            while (!code.empty() && code.back() == '"') code.remove_suffix(1);
            e.Type = std::string(code);
          }
          done = true;
        }
      }
      if (!done && rawjson::IsString(err)) rawjson::DecodeString(err, &e.Message);
      // The top-level message is used only when the error object gave no message.
      if (e.Message.empty()) e.Message = top;
    }
  }
  // This covers bodies that are not JSON or carry neither message nor type: an HTML page becomes
  // its text, and anything else is sent trimmed.
  if (e.Message.empty() && e.Type.empty()) {
    e.Message = IsHTMLPage(body) ? PageText(body) : std::string(util::TrimSpace(body));
  }
  // The message is cut to 500 runes plus "…" before the key is masked.
  if (util::RuneCount(e.Message) > 500) {
    e.Message = std::string(util::TruncateRunes(e.Message, 500)) + "…";
  }
  e.Message = maskKey(e.Message, key);
  e.Type = maskKey(e.Type, key);
  // Only the first header named Retry-After in any letter case is read. If its value does not
  // parse, RetryAfter stays unset and later duplicates are ignored.
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldASCII(k, "Retry-After")) {
      if (auto d = RetryAfter(v)) e.RetryAfter = *d;
      break;
    }
  }
  return e;
}

std::optional<APIError> documentError(int status, std::string_view body, std::string_view key) {
  std::string_view doc = rawjson::Trim(body);
  if (!rawjson::Valid(doc) || !rawjson::IsObject(doc)) return std::nullopt;
  // IsNull also holds for an absent member, so only an object with a non-null "error" counts as an
  // error document.
  if (rawjson::IsNull(rawjson::Object(doc).Get("error"))) return std::nullopt;
  return apiError(status, {}, doc, key);
}

std::optional<th::Error> notEventsError(std::string_view head, std::string_view key) {
  constexpr size_t kShown = 200;  // characters of the body the error quotes
  std::string_view body = util::TrimSpace(util::StripBOM(head));
  if (body.empty()) return Error("服务商返回的内容是空的");
  // The field names an event stream's lines start with; ":" opens a comment line.
  for (std::string_view field : {":", "data:", "event:", "id:", "retry:"}) {
    if (body.starts_with(field)) return std::nullopt;
  }
  const std::string text =
      util::ToValidUTF8(maskKey(IsHTMLPage(body) ? PageText(body) : std::string(body), key));
  std::string shown;
  size_t runes = 0, i = 0;
  bool blank = false;
  // Runs of white space and control characters collapse into one space, format characters are
  // dropped, and no space leads. For example, "a\n\n  b" shows as "a b". The loop stops before the
  // next character, with its gap, would pass 200.
  while (i < text.size()) {
    size_t len = 1;
    char32_t r = 0;
    if (util::IsSpaceAt(text, i, &len)) {
      blank = true;
    } else if (util::DecodeRune(text, i, &r, &len); util::IsControlRune(r)) {
      blank = true;
    } else if (!util::IsFormatRune(r)) {
      const bool gap = blank && !shown.empty();
      if (runes + gap + 1 > kShown) break;
      if (gap) shown += ' ';
      shown.append(text, i, len);
      runes += gap + 1;
      blank = false;
    }
    i += len;
  }
  // i stops short of the end only when the 200-character limit cut the text.
  if (i < text.size()) shown += "…";
  return Errorf("服务商返回的内容看不懂（不是事件流）：{}", maskKey(shown, key));
}

APIError oaiStreamError(std::string_view raw, std::string_view key) {
  return streamError(raw, key, oaiStatus);
}

APIError claudeStreamError(std::string_view raw, std::string_view key) {
  return streamError(raw, key, claudeStatus);
}

// Returns the compact argument object and an empty reason, or "{}" and a reason. Blank input
// counts as an empty object with no reason. When Valid rejects the first value but ParseJSON
// accepts it, the only cause left is nesting deeper than kMaxDepth.
std::pair<std::string, std::string> parseArgs(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (t.empty()) return {"{}", ""};
  size_t n = rawjson::ValueLength(t);
  std::string_view first = t.substr(0, n);
  if (!rawjson::Valid(first)) {
    auto parsed = util::ParseJSON(first);
    std::string why = parsed ? "嵌套太深" : parsed.error().message();
    return {"{}", "参数不是合法的 JSON：" + why};
  }
  // Anything after the first value is rejected; for example, {"a":1}{"b":2} fails here.
  if (!rawjson::Trim(t.substr(n)).empty())
    return {"{}", "参数不是合法的 JSON：对象后面还有多余内容"};
  if (!rawjson::IsObject(first)) return {"{}", "参数应为 JSON 对象"};
  return {rawjson::compactJSON(t), ""};
}

std::string rawText(std::string_view raw) {
  std::string s;
  // A value that is not a string gives an empty string.
  if (!rawjson::IsString(raw)) return s;
  rawjson::DecodeString(raw, &s);
  return s;
}

std::string jsonObjectOr(std::string_view raw) {
  std::string_view t = rawjson::Trim(raw);
  // The cheap IsObject check runs before the full Valid scan.
  if (rawjson::IsObject(t) && rawjson::Valid(t)) return rawjson::compactJSON(t);
  return "{}";
}

}  // namespace th::ai
