// The two ways a provider call fails for the user, carried inside th::Error:
//
// - `APIError`: the provider answered with an error (an HTTP status, or an error
//   object inside a successful reply).
// - `NetError`: no reply at all (transport failure, silence, a closed connection).
//
// Both travel as the detail of a th::Error (`Error::DetailOf<APIError>()` finds them
// anywhere in a chain), with the texts and hints below. A reply that broke off after
// content had arrived fails with the partial-reply error, whose chain holds only
// `errPartial`, never the cause.
#pragma once

#include <string>
#include <string_view>

#include "ai/records.h"
#include "util/error.h"

namespace th::ai {

struct APIError : ErrorDetail {
  int Status = 0;
  std::string Type;
  std::string Message;  // cut to 500 characters, key masked
  Duration RetryAfter{0};
  bool InStream = false;

  // "Key 不对或已失效（HTTP 401，authentication_error）：message".
  std::string Error() const;
  std::string Hint() const;
  // Status 429 or at least 500.
  bool Retryable() const;
  // The th::Error carrying this record (its text, its hint).
  th::Error ToError() const;
};

struct NetError : ErrorDetail {
  th::Error Err;  // the cause

  // "连不上服务商：" and the cause's text.
  std::string Error() const;
  static constexpr char kHint[] = "连不上服务商，检查网络、代理和接口地址";
  th::Error ToError() const;
};

// A th::Error carrying a NetError whose cause has the text `cause`.
th::Error netError(std::string cause);

// "回复中途断开".
extern const th::Error errPartial;
// "回复中途断开：<cause>", its chain holding errPartial only.
th::Error partialError(std::string_view cause);

// The hint of the first error in the chain that has one; empty when none has.
std::string hintOf(const th::Error& e);

// `text` with every occurrence of `key` replaced by "***" when the key is 6 bytes or
// longer; unchanged otherwise.
std::string maskKey(std::string_view text, std::string_view key);

}  // namespace th::ai
