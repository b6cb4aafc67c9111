/*
 * Builds the th::Error values for provider failures. Each record composes its text from a status
 * hint, the status, the type and the message. It then travels as a copied detail of the error, and
 * a network error also keeps its cause in the chain.
 */
#include "ai/errors.h"

#include <fmt/format.h>

#include <memory>

namespace th::ai {

std::string APIError::Hint() const {
  switch (Status) {
    case 400: return "请求被服务商拒绝";
    case 401: return "Key 不对或已失效";
    case 402: return "账户余额不足";
    case 403: return "没有权限（可能是地区限制，或者账号没开通这个模型）";
    case 404: return "接口地址或模型名不对";
    case 413: return "请求太大";
    case 429: return "请求太频繁，或者服务商那边的额度用完了";
    case 529: return "服务商繁忙";
    // Unlisted statuses get no hint below 500 and a generic server hint from 500 up; 529 has its
    // own text.
    default: return Status >= 500 ? "服务商暂时出了问题" : "";
  }
}

std::string APIError::Error() const {
  std::string hint = Hint();
  // With status 401, type authentication_error and message m, the text is the 401 hint followed by
  // （HTTP 401，authentication_error）：m; without a hint, a generic prefix stands in.
  std::string s = hint.empty() ? "服务商返回错误（" : hint + "（";
  s += fmt::format("HTTP {}", Status);
  if (!Type.empty()) s += "，" + Type;
  s += "）";
  if (!Message.empty()) s += "：" + Message;
  return s;
}

bool APIError::Retryable() const { return Status == 429 || Status >= 500; }

th::Error APIError::ToError() const {
  th::Error e(Error());
  e.WithHint(Hint()).WithDetail(std::make_shared<APIError>(*this));
  return e;
}

std::string NetError::Error() const { return "连不上服务商：" + Err.message(); }

th::Error NetError::ToError() const {
  th::Error e = th::Error::Wrap(Error(), Err);
  e.WithHint(kHint).WithDetail(std::make_shared<NetError>(*this));
  return e;
}

th::Error netError(std::string cause) {
  NetError n;
  n.Err = th::Error(std::move(cause));
  return n.ToError();
}

const th::Error errPartial = th::Error::Fixed("回复中途断开");

th::Error partialError(std::string_view cause) {
  // The cause appears only in the text, and the chain links to errPartial, so the partial case can
  // be matched without the cause's own chain.
  return th::Error::Wrap(errPartial.message() + "：" + std::string(cause), errPartial);
}

std::string hintOf(const th::Error& e) { return e.hint(); }

std::string maskKey(std::string_view text, std::string_view key) {
  // Short keys leave the text alone. Otherwise matches are replaced left to right without overlap,
  // so xKEY123yKEY123 with key KEY123 becomes x***y***.
  if (key.size() < 6) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0;;) {
    size_t p = text.find(key, i);
    if (p == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, p - i));
    out.append("***");
    i = p + key.size();
  }
}

}  // namespace th::ai
