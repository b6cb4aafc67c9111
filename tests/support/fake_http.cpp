/*
 * Provides a loopback HTTP or TLS server that answers each request from scripted routes and
 * records what it received. Every request goes through Impl::Serve, which copies it, then Answer,
 * which picks a route by exact method first and then by any method. Write then turns the Reply
 * into a fixed body or a streamed one that can stall, run short or drop its length. One lock
 * guards routes and requests; a separate lock and condition variable let the destructor wake
 * stalled streams so the server can stop.
 */
#include "support/fake_http.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"
#include "support/thread_per_conn.h"

namespace th::testsupport {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Compares header names byte by byte, ignoring ASCII letter case; strings of different length
  // never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Route {
  // With no handler this is never empty, because Script turns an empty list into one 404; e.g.
  // [503, 200] gives 503 and then 200 for good.
  std::vector<Reply> replies;  // successive answers; the last one repeats
  size_t served = 0;
  std::function<Reply(const RecordedRequest&)> handler;
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct FakeHttp::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  std::unique_ptr<TestCA> ca;

  mutable std::mutex mu;                // guards routes, requests
  std::map<std::string, Route> routes;  // key: method + " " + path ("*" = any method)
  std::vector<RecordedRequest> requests;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Waits `d` unless the server is shutting down; false when it is.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    // Returns false as soon as stopping is set, even in the middle of the wait.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  Reply Answer(const RecordedRequest& rec) {
    std::function<Reply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      // Every request is recorded, including those that end in 404.
      requests.push_back(rec);
      auto it = routes.find(rec.method + " " + rec.path);
      if (it == routes.end()) it = routes.find("* " + rec.path);
      if (it == routes.end()) return Reply{.status = 404, .body = "not found"};
      Route& r = it->second;
      if (r.handler) {
        handler = r.handler;
      } else {
        size_t i = std::min(r.served, r.replies.size() - 1);
        r.served++;
        return r.replies[i];
      }
    }
    // Running the handler unlocked lets it call Requests or Count, which take mu.
    return handler(rec);  // never with the lock held
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.params.insert(req.params.begin(), req.params.end());
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    Reply reply = Answer(rec);
    Write(std::move(reply), res);
  }

  void Write(Reply reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // A reply with no pattern, no declared length, no stall and no chunking is sent as an ordinary
    // body.
    const bool plain = reply.pattern_length < 0 && !reply.declared_length &&
                       reply.stall.count() == 0 && !reply.no_length;
    if (plain) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Held by a shared_ptr because the provider lambdas outlive this call and run later on the
    // connection thread.
    auto body = std::make_shared<Reply>(std::move(reply));
    const int64_t real =
        body->pattern_length >= 0 ? body->pattern_length : int64_t(body->body.size());
    // Writes the next piece of the body from `offset`, honouring the stall. Returns
    // the bytes written, or -1 to close the connection (cut off, or shutting down).
    auto produce = [this, body, real](int64_t off, httplib::DataSink& sink) -> int64_t {
      // The stall fires once, when the offset reaches stall_after, or the end of the body if that
      // comes first; e.g. with stall_after 1000 and a 4000-byte body, bytes 0–999 go out, it
      // waits, then 1000–3999 follow.
      if (body->stall.count() > 0 && off == std::min(body->stall_after, real)) {
        if (!Sleep(body->stall)) return -1;
      }
      // Returning -1 past the real end closes the connection, which is what cuts a declared length
      // that is larger than the body.
      if (off >= real) return -1;
      int64_t end = real;
      if (body->stall.count() > 0 && off < body->stall_after)
        end = std::min(end, body->stall_after);
      // Pieces are at most 256 KiB, so pattern bodies are produced piece by piece and never in
      // full.
      int64_t n = std::min<int64_t>(end - off, 256 * 1024);
      std::string chunk = body->pattern_length >= 0 ? PatternBytes(off, n)
                                                    : body->body.substr(size_t(off), size_t(n));
      return sink.write(chunk.data(), chunk.size()) ? n : -1;
    };
    if (body->no_length) {
      auto sent = std::make_shared<int64_t>(0);
      res.set_chunked_content_provider(body->content_type,
                                       [produce, sent, real, body](size_t, httplib::DataSink& sink) {
                                         // sent counts bytes already produced, so each call
                                         // continues where the last one stopped.
                                         if (*sent >= real) {
                                           // A declared length above the body: the
                                           // connection closes before the last chunk.
                                           if (body->declared_length.value_or(0) > real) {
                                             return false;
                                           }
                                           sink.done();
                                           return true;
                                         }
                                         int64_t n = produce(*sent, sink);
                                         if (n < 0) return false;
                                         *sent += n;
                                         return true;
                                       });
      return;
    }
    // Without declared_length, the Content-Length equals the real size; ShortBody("/x", "abc", 10)
    // declares 10, sends 3 bytes and then closes.
    const int64_t declared = body->declared_length.value_or(real);
    res.set_content_provider(size_t(declared), body->content_type,
                             [produce](size_t offset, size_t, httplib::DataSink& sink) {
                               return produce(int64_t(offset), sink) >= 0;
                             });
  }
};

FakeHttp::FakeHttp(Mode mode) : impl_(std::make_unique<Impl>()), tls_(mode == kTLS) {
  if (tls_) {
    impl_->ca = std::make_unique<TestCA>();
    ca_file_ = impl_->ca->ca_file();
    impl_->server =
        std::make_unique<httplib::SSLServer>(impl_->ca->server_cert(), impl_->ca->server_key());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& srv = *impl_->server;
  // Each connection gets its own thread, so a stalled reply cannot block others.
  srv.new_task_queue = [] { return new ThreadPerConn; };
  // One request per connection: a kept-alive idle connection would hold the
  // destructor for the server's keep-alive time-out.
  srv.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Serve(req, res);
  };
  // One catch-all pattern per method sends everything to Serve, where the routes are looked up.
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  srv.Options(".*", handler);
  port_ = srv.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeHttp: cannot bind 127.0.0.1");
  // The listen loop runs on its own thread; the wait below returns only once it accepts, so a test
  // can connect right after construction.
  impl_->listener = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttp::~FakeHttp() {
  {
    std::lock_guard lock(impl_->stop_mu);
    // Set and notified before stop(), so providers sleeping in a stall wake, return -1 and free
    // their connection threads.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeHttp::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttp::URL(std::string_view path) const { return base() + std::string(path); }

std::string FakeHttp::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHttp::Script(const std::string& path, std::vector<Reply> replies) {
  // A path scripted with no replies answers 404, which keeps the last-reply index in Answer valid.
  if (replies.empty()) replies.push_back(Reply{.status = 404});
  std::lock_guard lock(impl_->mu);
  // Stored under the any-method key, so it replaces an earlier Script for the path, while a Handle
  // for a specific method still wins.
  impl_->routes["* " + path] = Route{.replies = std::move(replies)};
}

void FakeHttp::Handle(const std::string& method, const std::string& path,
                      std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier handler or replies for this method and path.
  impl_->routes[method + " " + path] = Route{.handler = std::move(handler)};
}

void FakeHttp::Serve(const std::string& path, std::string body, std::string content_type) {
  Script(path, {Reply{.body = std::move(body), .content_type = std::move(content_type)}});
}

void FakeHttp::Status(const std::string& path, int status, std::string body) {
  Script(path, {Reply{.status = status, .body = std::move(body), .content_type = "text/plain"}});
}

void FakeHttp::ShortBody(const std::string& path, std::string sent, int64_t declared_length) {
  Script(path, {Reply{.body = std::move(sent), .declared_length = declared_length}});
}

void FakeHttp::Stall(const std::string& path, std::chrono::milliseconds hold, std::string body) {
  Script(path, {Reply{.body = std::move(body), .stall = hold}});
}

void FakeHttp::Redirect(const std::string& path, const std::string& location, int status) {
  Script(path, {Reply{.status = status, .headers = {{"Location", location}}}});
}

void FakeHttp::RedirectChain(const std::string& prefix, int hops, const std::string& target) {
  for (int i = 0; i < hops; i++) {
    // With prefix "/r" and 3 hops, /r/0 goes to /r/1, /r/1 to /r/2 and /r/2 to target; 0 hops adds
    // no routes.
    std::string next = i + 1 < hops ? URL(prefix + "/" + std::to_string(i + 1)) : target;
    Redirect(prefix + "/" + std::to_string(i), next);
  }
}

std::vector<RecordedRequest> FakeHttp::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeHttp::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return size_t(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](auto& r) {
    // An empty method or path matches any value.
    return (method.empty() || r.method == method) && (path.empty() || r.path == path);
  }));
}

void FakeHttp::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::string FakeHttp::PatternBytes(int64_t offset, int64_t length) {
  // A fixed pseudo-random block repeated with a prime period, so that shifted copies
  // differ and large bodies are cheap to produce.
  constexpr size_t kPeriod = 65521;
  // Built once on first use, each byte being the low byte of a shift-and-xor state update.
  static const std::string block = [] {
    std::string b(kPeriod, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = char(x & 0xff);
    }
    return b;
  }();
  std::string out;
  out.reserve(size_t(std::max<int64_t>(length, 0)));
  // A byte depends only on its offset modulo the period, so separately made ranges join up; e.g.
  // offset 65520 with length 3 takes one byte from the end of the block and then two from its
  // start.
  size_t pos = size_t(offset % int64_t(kPeriod));
  for (int64_t left = length; left > 0;) {
    size_t n = std::min<size_t>(size_t(left), kPeriod - pos);
    out.append(block, pos, n);
    left -= int64_t(n);
    pos = 0;
  }
  return out;
}

}  // namespace th::testsupport
