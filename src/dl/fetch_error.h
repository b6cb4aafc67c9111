// The collected failure of Fetch: the message that lists every failed source, the
// error it unwraps to, and the error of every attempt (read back by AnyFailure and
// FetchAttempts). Internal to src/dl.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::dl {

// The reason shown for one source: the cause of a request error, else the error's
// text, with every run of white space made one blank and the ends trimmed.
std::string CompactReason(const Error& err);

// Collects the failed attempts of one Fetch call.
class FailureLog {
 public:
  void Add(const std::string& url, const Error& err);
  // "多次尝试后仍下载失败（<short URL>: <reason>；...）", unwrapping to the latest error of
  // the last source in order of first failure.
  Error Collected() const;
  // The error of a call stopped by its stop token: ErrCanceled itself when nothing
  // failed yet, else a collected failure with ErrCanceled's text unwrapping to it.
  Error StopError() const;

 private:
  std::vector<Error> all_;
  std::vector<std::pair<std::string, Error>> by_url_;  // in order of first failure
};

}  // namespace th::dl
