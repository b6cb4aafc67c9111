#include "web/server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/config.h"
#include "ops/registry.h"
#include "util/log.h"
#include "util/text.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/guard.h"

namespace th::web {

namespace {

// One thread per connection, never capped: an event stream holds its connection's thread
// for as long as its client stays. shutdown() waits for every connection to end.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  int running_ = 0;
};

void PlainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

Server::Server(inst::Manager& mgr, ops::Registry& reg, Options options)
    : mgr_(mgr), ops_(reg), options_(std::move(options)) {
  RegisterRoutes();
}

Server::~Server() { Shutdown(); }

void Server::Shutdown() { stopping_->store(true); }

void Server::Handle(std::string_view pattern, Handler handler) {
  if (Status s = router_.Add(pattern, std::move(handler)); !s) {
    util::LogLine(s.error().message());
    std::abort();
  }
}

void Server::Install(httplib::Server& http) {
  http.new_task_queue = [] { return new ThreadPerConnection(); };
  http.set_read_timeout(10, 0);
  // No write time-out: an event stream may wait on a slow client for as long as it stays.
  http.set_write_timeout(365L * 24 * 3600, 0);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr);
  };
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", reading);
  http.Put(".*", reading);
  http.Patch(".*", reading);
  http.Delete(".*", reading);
}

bool Server::secure(const httplib::Request& req, httplib::Response& res) {
  app::Config cfg = app::GetConfig();
  std::string session = sessions_.syncSession(cfg);
  if (!LANMode(cfg)) {
    std::string host = splitHostPort(req.get_header_value("Host")).first;
    if (!LocalHostName(host) || !isLoopbackReq(req)) {
      PlainText(res, 403, "forbidden host\n");
      return true;
    }
  }
  const std::string& path = req.path;
  if (path.starts_with("/api/") && path != "/api/login") {
    std::string token = req.get_header_value("X-Token");
    if (token.empty()) token = req.get_param_value("token");
    if (ConstantTimeEqual(token, options_.token)) return false;
    if (Sessions::validSession(req, session)) return false;
    writeErr(res, 401, Error("需要登录"));
    return true;
  }
  return false;
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
  auto finish = [&](bool body_unread) {
    // An unread body would be taken for the next request on this connection.
    if (body_unread) res.set_header("Connection", "close");
  };
  bool announced = reader != nullptr &&
                   (req.get_header_value<uint64_t>("Content-Length") > 0 ||
                    req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos);
  if (secure(req, res)) return finish(announced);
  std::string_view target = req.target;
  Router::Found found = router_.Match(req.method, target.substr(0, target.find('?')));
  if (found.handler == nullptr) {
    if (!found.allow.empty()) {
      res.set_header("Allow", util::Join(found.allow, ", "));
      PlainText(res, 405, "Method Not Allowed\n");
    } else {
      PlainText(res, 404, "404 page not found\n");
    }
    return finish(announced);
  }
  Exchange ex(req, res, reader, std::move(found.values));
  (*found.handler)(ex);
  finish(ex.BodyLeftUnread());
}

std::unique_ptr<Server> New(inst::Manager& mgr, ops::Registry& reg, Options options) {
  return std::make_unique<Server>(mgr, reg, std::move(options));
}

}  // namespace th::web
