/*
 * Builds the one error Fetch returns after failed attempts: FailureLog records each attempt's
 * error per URL, Collected or StopError turns that record into an error whose text lists compact
 * reasons and which carries every attempt as an Attempts detail, and FetchAttempts and AnyFailure
 * read that detail back.
 */
#include "dl/fetch_error.h"

#include <algorithm>

#include "dl/fetch.h"
#include "dl/transfer.h"

namespace th::dl {

namespace {

// Every attempt of one collected failure, carried by the error itself.
struct Attempts : ErrorDetail {
  explicit Attempts(std::vector<Error> list) : all(std::move(list)) {}
  std::vector<Error> all;
};

// Wrapping `last` keeps Is() working on the collected error, while the detail keeps the full
// attempt list.
Error MakeCollected(std::string message, const Error& last, std::vector<Error> all) {
  Error e = Error::Wrap(std::move(message), last);
  e.WithDetail(std::make_shared<const Attempts>(std::move(all)));
  return e;
}

}  // namespace

std::string CompactReason(const Error& err) {
  const std::string& text = internal::IsURLError(err) ? err.cause()->message() : err.message();
  std::string out;
  bool space = false;
  // Leading blanks vanish because out is still empty, and trailing ones because a blank is only
  // written before a following character: "  a \n b " becomes "a b".
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

void FailureLog::Add(const std::string& url, const Error& err) {
  // all_ keeps every attempt; by_url_ keeps one entry per URL at its first-failure position,
  // holding that URL's latest error.
  all_.push_back(err);
  auto it =
      std::find_if(by_url_.begin(), by_url_.end(), [&](const auto& p) { return p.first == url; });
  if (it == by_url_.end()) {
    by_url_.emplace_back(url, err);
  } else {
    it->second = err;
  }
}

Error FailureLog::Collected() const {
  std::vector<std::string> reasons;
  for (const auto& [url, err] : by_url_) {
    std::string reason = ShortURL(url) + ": " + CompactReason(err);
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
      reasons.push_back(std::move(reason));
    }
  }
  std::string text = "多次尝试后仍下载失败（";
  for (size_t i = 0; i < reasons.size(); i++) text += (i ? "；" : "") + reasons[i];
  text += "）";
  // by_url_.back() needs at least one Add beforehand; reasons with identical text appear once.
  return MakeCollected(std::move(text), by_url_.back().second, all_);
}

Error FailureLog::StopError() const {
  if (all_.empty()) return ErrCanceled;
  return MakeCollected(ErrCanceled.message(), ErrCanceled, all_);
}

std::vector<Error> FetchAttempts(const Error& err) {
  const Attempts* attempts = err.DetailOf<Attempts>();
  return attempts ? attempts->all : std::vector<Error>{};
}

bool AnyFailure(const Error& err, const std::function<bool(const Error&)>& pred) {
  if (pred(err)) return true;
  auto all = FetchAttempts(err);
  return std::any_of(all.begin(), all.end(), pred);
}

}  // namespace th::dl
