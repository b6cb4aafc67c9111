/*
 * Implements the lookups and setters of Request and Response, plus query-string parsing. Request
 * headers sit in a multimap ordered by HeaderLess, so a lookup in any letter case finds the same
 * entries. Response headers sit in a plain vector, and their names are matched with ASCII case
 * folding. FilePart closes its descriptor when it is destroyed.
 */
#include "web/http.h"

#include <unistd.h>

#include <algorithm>

#include "util/text.h"
#include "web/router.h"

namespace th::web {

FilePart::~FilePart() {
  // A negative descriptor means there is nothing to close.
  if (fd >= 0) ::close(fd);
}

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Folds ASCII only: adding 32 maps 'A'..'Z' to 'a'..'z', and every other byte compares as it
    // is, so "Content-Type" and "content-type" are one key.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) < lower(y);
  });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.contains(name); }

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  // A multimap keeps equal keys in insertion order, so the values come out in the order they were
  // added.
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::HasParam(std::string_view name) const { return params.contains(name); }

void Response::SetHeader(std::string_view name, std::string value) {
  // Entries of that name in any letter case are dropped first, so the header ends up once, at the
  // end.
  std::erase_if(headers, [&](const auto& h) { return util::EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

void Response::SetContent(std::string body_text, std::string_view content_type) {
  body = std::move(body_text);
  // Clearing the shared text and its tail makes body_text the whole body; file and stream are left
  // as they were.
  shared_body.reset();
  shared_owner.reset();
  body_end.clear();
  SetHeader("Content-Type", std::string(content_type));
}

std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string, std::less<>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // '+' becomes a blank before percent-decoding, so "%2B" still yields a literal '+'.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return PercentDecode(plus);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    // Empty pieces, as in "a=1&&b=2" or a trailing '&', are skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // A piece without '=' gets an empty value; "a=b=c" gives key "a" and value "b=c".
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    out.emplace(decode(key), decode(value));
  }
  return out;
}

}  // namespace th::web
