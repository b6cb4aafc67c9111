/*
 * Implements Exchange's accessors over the wrapped request and its lazy body reading. ReadBody
 * reads once and caches the text or the error. ReadBodySome streams the body in pieces. Both run
 * the OnBodyRead function when the body's end is reached.
 */
#include "web/exchange.h"

#include <utility>

#include "ops/error.h"
#include "util/text.h"

namespace th::web {

Exchange::Exchange(const Request& r, Response& s,
                   std::map<std::string, std::string, std::less<>> values)
    : req(r), res(s), values_(std::move(values)) {}

std::string Exchange::PathValue(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::string Exchange::Query(std::string_view name) const { return req.Param(name); }

bool Exchange::HasQuery(std::string_view name) const { return req.HasParam(name); }

std::string Exchange::Header(std::string_view name) const { return req.Header(name); }

const std::string& Exchange::RemoteIP() const { return req.remote_addr; }

std::string Exchange::Method() const { return req.method; }

std::string_view Exchange::RawPath() const { return req.path; }

// Only the values of path entries are checked; query names and values are both checked.
bool Exchange::TextIsUTF8() const {
  for (const auto& [name, value] : values_) {
    if (!util::ValidUTF8(value)) return false;
  }
  for (const auto& [name, value] : req.params) {
    if (!util::ValidUTF8(name) || !util::ValidUTF8(value)) return false;
  }
  return true;
}

Result<std::string> Exchange::ReadBody(size_t limit) {
  // The cached result also holds a failure, so a later call returns the same error without reading
  // again.
  if (body_) return *body_;
  std::string body;
  if (req.body != nullptr) {
    char chunk[16 * 1024];
    while (true) {
      Result<size_t> n = req.body->ReadSome(chunk, sizeof(chunk));
      if (!n) {
        body_ = Result<std::string>(n.error());
        return *body_;
      }
      if (*n == 0) break;
      // The check runs before appending, so the held text never exceeds `limit`; one byte over
      // fails with 413.
      if (body.size() + *n > limit) {
        body_ = Result<std::string>(ops::Errorf(413, "请求太大"));
        return *body_;
      }
      body.append(chunk, *n);
    }
  }
  body_ = Result<std::string>(std::move(body));
  // This runs only after the first complete read, since later calls return from the cache above.
  if (on_body_read_) on_body_read_();
  return *body_;
}

Result<size_t> Exchange::ReadBodySome(char* dst, size_t n) {
  Result<size_t> got = req.body != nullptr ? req.body->ReadSome(dst, n) : Result<size_t>(0);
  // std::exchange clears the function before calling it, so reaching the end again does not run it
  // twice.
  if (got && *got == 0 && on_body_read_) std::exchange(on_body_read_, nullptr)();
  return got;
}

bool Exchange::BodyLeftUnread() const {
  // Announced with Done still false means bytes of the body remain in the connection.
  return req.body != nullptr && req.body->Announced() && !req.body->Done();
}

}  // namespace th::web
