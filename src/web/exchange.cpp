#include "web/exchange.h"

#include <httplib.h>

#include "ops/error.h"

namespace th::web {

Exchange::Exchange(const httplib::Request& r, httplib::Response& s,
                   const httplib::ContentReader* reader,
                   std::map<std::string, std::string, std::less<>> values)
    : req(r), res(s), reader_(reader), values_(std::move(values)) {}

std::string Exchange::PathValue(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::string Exchange::Query(std::string_view name) const {
  return req.get_param_value(std::string(name));
}

bool Exchange::HasQuery(std::string_view name) const { return req.has_param(std::string(name)); }

std::string Exchange::Header(std::string_view name) const {
  return req.get_header_value(std::string(name));
}

const std::string& Exchange::RemoteIP() const { return req.remote_addr; }

std::string Exchange::Method() const { return req.method; }

std::string_view Exchange::RawPath() const {
  std::string_view t = req.target;
  return t.substr(0, t.find('?'));
}

Result<std::string> Exchange::ReadBody(size_t limit) {
  if (body_) return *body_;
  std::string body;
  if (reader_ == nullptr) {
    // Requests the library reads itself (GET and the like) carry their body, if any.
    body = req.body;
  } else {
    bool too_large = false;
    bool ok = (*reader_)([&](const char* data, size_t n) {
      if (body.size() + n > limit) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) {
      body_ = Result<std::string>(ops::Errorf(413, "请求太大"));
      return *body_;
    }
    if (!ok) {
      body_ = Result<std::string>(ops::Errorf(400, "请求内容没有收完整"));
      return *body_;
    }
    read_done_ = true;
  }
  body_ = Result<std::string>(std::move(body));
  return *body_;
}

bool Exchange::BodyLeftUnread() const {
  if (reader_ == nullptr || read_done_) return false;
  if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
  return req.get_header_value<uint64_t>("Content-Length") > 0;
}

}  // namespace th::web
