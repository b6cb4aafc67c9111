#include <charconv>
#include <cmath>

#include "ai/rawjson.h"
#include "ai/wire.h"
#include "util/text.h"

namespace th::ai {

const th::Error errStopRead = th::Error::Fixed("读取结束");

namespace {

bool Is2xx(int status) { return status >= 200 && status < 300; }

// "Retry-After" as a decimal number of seconds, rounded up to milliseconds.
std::optional<Duration> RetryAfter(std::string_view v) {
  v = util::TrimSpace(v);
  double s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || std::isnan(s) || s < 0) {
    return std::nullopt;
  }
  if (s > 1e9) s = 1e9;
  return Duration(int64_t(std::ceil(s * 1000)));
}

APIError streamError(std::string_view raw, std::string_view key, int (*statusOf)(std::string_view)) {
  std::string body = "{\"error\":" + std::string(raw) + "}";
  APIError e = apiError(500, {}, body, key);
  e.Status = statusOf(e.Type);
  e.InStream = true;
  return e;
}

int oaiStatus(std::string_view type) {
  std::string t = util::ToLowerASCII(type);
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
          if (e.Type.empty() && !rawjson::IsNull(code)) {
            while (!code.empty() && code.front() == '"') code.remove_prefix(1);
            while (!code.empty() && code.back() == '"') code.remove_suffix(1);
            e.Type = std::string(code);
          }
          done = true;
        }
      }
      if (!done && rawjson::IsString(err)) rawjson::DecodeString(err, &e.Message);
      if (e.Message.empty()) e.Message = top;
    }
  }
  if (e.Message.empty() && e.Type.empty()) e.Message = std::string(util::TrimSpace(body));
  if (util::RuneCount(e.Message) > 500) {
    e.Message = std::string(util::TruncateRunes(e.Message, 500)) + "…";
  }
  e.Message = maskKey(e.Message, key);
  e.Type = maskKey(e.Type, key);
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldASCII(k, "Retry-After")) {
      if (auto d = RetryAfter(v)) e.RetryAfter = *d;
      break;
    }
  }
  return e;
}

APIError oaiStreamError(std::string_view raw, std::string_view key) {
  return streamError(raw, key, oaiStatus);
}

APIError claudeStreamError(std::string_view raw, std::string_view key) {
  return streamError(raw, key, claudeStatus);
}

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
  if (!rawjson::Trim(t.substr(n)).empty()) return {"{}", "参数不是合法的 JSON：对象后面还有多余内容"};
  if (!rawjson::IsObject(first)) return {"{}", "参数应为 JSON 对象"};
  return {rawjson::compactJSON(t), ""};
}

std::string rawText(std::string_view raw) {
  std::string s;
  if (!rawjson::IsString(raw)) return s;
  rawjson::DecodeString(raw, &s);
  return s;
}

std::string jsonObjectOr(std::string_view raw) {
  std::string_view t = rawjson::Trim(raw);
  if (rawjson::IsObject(t) && rawjson::Valid(t)) return rawjson::compactJSON(t);
  return "{}";
}

exchangeResult exchange(dl::Client& http, const dl::HttpRequest& req, std::string_view key,
                        const std::function<Status(std::string_view)>& on_body) {
  bool head = false;
  int status = 0;
  dl::Headers headers;
  std::string errbody;
  std::optional<th::Error> own;
  dl::BodySink sink{
      .on_head =
          [&](const dl::HttpResponse& h) {
            head = true;
            status = h.status;
            headers = h.headers;
            return true;
          },
      .on_data = [&](std::string_view chunk) -> Status {
        if (Is2xx(status)) {
          Status st = on_body(chunk);
          if (!st) own = st.error();
          return st;
        }
        errbody.append(chunk.substr(0, kMaxErrorBody - errbody.size()));
        if (errbody.size() >= kMaxErrorBody) {
          own = errStopRead;
          return errStopRead;
        }
        return Ok();
      }};
  auto r = http.Stream(req, sink);
  exchangeResult out;
  if (head && !Is2xx(status)) {
    out.err = apiError(status, headers, errbody, key).ToError();
    return out;
  }
  if (head) {
    out.head2xx = true;
    if (own) {
      if (!own->Is(errStopRead)) out.err = own;
    } else if (!r) {
      out.err = r.error();
    }
    return out;
  }
  if (!r) {
    if (req.stop.stop_requested()) {
      out.err = ErrCanceled;
    } else {
      out.err = netError(maskKey(r.error().message(), key));
    }
  }
  return out;
}

Status readAll::operator()(std::string_view chunk) const {
  if (out->size() + chunk.size() > kMaxBody) return th::Error("响应太大");
  out->append(chunk);
  return Ok();
}

th::Result<std::string> getAll(dl::Client& http, const dl::HttpRequest& req, std::string_view key) {
  std::string body;
  exchangeResult x = exchange(http, req, key, readAll{&body});
  if (x.err && x.head2xx) {
    if (req.stop.stop_requested()) return ErrCanceled;
    return netError(maskKey(x.err->message(), key));
  }
  if (x.err) return *x.err;
  return body;
}

th::Error cutErr(std::stop_token stop, const watchdog& wd, const th::Error& err,
                 std::string_view key) {
  if (wd.Fired()) return netError("长时间没有收到新数据");
  if (stop.stop_requested()) return ErrCanceled;
  return netError(maskKey(err.message(), key));
}

attempt::attempt(std::stop_token caller, Duration limit) {
  fwd.emplace(caller, std::function<void()>([this] { src.request_stop(); }));
  wd.emplace(limit, [this] { src.request_stop(); });
}

attempt::~attempt() {
  wd->stop();
  src.request_stop();
}

sseBody::sseBody(watchdog& w, sseReader::EventFn fn) : wd(w), on_event(std::move(fn)) {}

Status sseBody::operator()(std::string_view chunk) {
  if (!chunk.empty()) wd.kick();
  total += chunk.size();
  if (total > kMaxStream) return th::Error("响应太大");
  return reader.Feed(chunk, on_event);
}

}  // namespace th::ai
