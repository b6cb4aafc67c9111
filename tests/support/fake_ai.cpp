/*
 * Runs an httplib server on a background thread that answers every GET and POST from per-path
 * reply scripts and records each request. Serve records the request and Next picks the reply under
 * the data mutex. Whole bodies go out directly, while scripted steps are streamed through a
 * chunked content provider. A separate stop flag with its condition variable lets the destructor
 * cut short delays and stalls before stopping the server and joining the listener.
 */
#include "support/fake_ai.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/thread_per_conn.h"

namespace th::testsupport {

namespace {

// The script for one path; served counts the replies handed out so far.
struct Route {
  std::vector<AIReply> replies;
  size_t served = 0;
};

}  // namespace

std::string SSE(std::string_view data, std::string_view event) {
  std::string s;
  // The event line appears only when a name is given, and the blank line closes the event, e.g.
  // SSE("x", "e") gives "event: e\ndata: x\n\n".
  if (!event.empty()) s += "event: " + std::string(event) + "\n";
  s += "data: " + std::string(data) + "\n\n";
  return s;
}

struct FakeAI::Impl {
  httplib::Server server;
  std::thread listener;
  // mu guards routes and requests; stop_mu guards only stopping.
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> requests;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Returns true if the whole delay passed, false if the destructor set stopping first.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  AIReply Next(const RecordedRequest& rec) {
    std::lock_guard lock(mu);
    requests.push_back(rec);
    auto it = routes.find(rec.path);
    // An unknown path or empty script gets a JSON 404; the request is still recorded above.
    if (it == routes.end() || it->second.replies.empty()) {
      return AIReply{.status = 404, .content_type = "application/json",
                     .body = R"({"error":{"type":"not_found_error","message":"no such path"}})"};
    }
    Route& r = it->second;
    // Once the script is used up the last reply repeats: with 2 replies the indexes go 0, 1, 1, 1
    // while served keeps counting.
    return r.replies[std::min(r.served++, r.replies.size() - 1)];
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{.method = req.method, .path = req.path, .target = req.target};
    rec.params.insert(req.params.begin(), req.params.end());
    for (const auto& [k, v] : req.headers) {
      // Drops the address entries httplib adds to the request headers, so the recorded headers are
      // only those the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    // Shared because the content provider runs after Serve returns and must keep the reply alive.
    auto reply = std::make_shared<AIReply>(Next(rec));
    // A head delay cut short by shutdown answers 503 instead of the scripted status.
    if (reply->head_delay.count() > 0 && !Sleep(reply->head_delay)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    // With no steps and neither close nor stall, the whole body is sent at once.
    if (reply->steps.empty() && !reply->close && !reply->stall) {
      res.set_content(reply->body, reply->content_type);
      return;
    }
    // Step i, copy j of it: the position in the script.
    auto pos = std::make_shared<std::pair<size_t, int64_t>>(0, 0);
    res.set_chunked_content_provider(
        reply->content_type, [this, reply, pos](size_t, httplib::DataSink& sink) {
          auto& [i, j] = *pos;
          // After the last step a stall waits up to five minutes or until shutdown. Then both
          // close and stall end without the final chunk, so the client sees a cut connection.
          if (i >= reply->steps.size()) {
            if (reply->stall) Sleep(std::chrono::minutes(5));
            if (reply->close || reply->stall) return false;  // cut: no last chunk
            sink.done();
            return true;
          }
          const AIStep& s = reply->steps[i];
          // A step's delay applies only before its first copy, not before each batch.
          if (j == 0 && s.delay.count() > 0 && !Sleep(s.delay)) return false;
          // Copies of a repeated piece go out in batches of about 64 KiB.
          std::string batch;
          // E.g. a 1000-byte raw gives 65 copies per call, and a raw over 64 KiB gives one; the
          // count never exceeds the copies left.
          int64_t n = std::max<int64_t>(1, int64_t(65536 / std::max<size_t>(s.raw.size(), 1)));
          n = std::min(n, s.repeat - j);
          batch.reserve(size_t(n) * s.raw.size());
          for (int64_t k = 0; k < n; k++) batch += s.raw;
          j += n;
          if (j >= s.repeat) {
            i++;
            j = 0;
          }
          // An empty raw yields an empty batch; returning true without writing makes the provider
          // be called again for the next step.
          if (batch.empty()) return true;
          return sink.write(batch.data(), batch.size());
        });
  }
};

FakeAI::FakeAI(int port) : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->server;
  srv.new_task_queue = [] { return new ThreadPerConn; };
  // One request per connection.
  srv.set_keep_alive_max_count(1);
  // Request bodies up to 64 MiB are accepted.
  srv.set_payload_max_length(64u << 20);
  auto h = [this](const httplib::Request& q, httplib::Response& r) { impl_->Serve(q, r); };
  srv.Get(".*", h);
  srv.Post(".*", h);
  if (port == 0) {
    // A failed bind leaves port_ non-positive, which the check below turns into an exception.
    port_ = srv.bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("FakeAI: cannot bind 127.0.0.1");
  // srv refers into impl_, which outlives the thread because the destructor joins it.
  impl_->listener = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAI::~FakeAI() {
  {
    // stopping is set under stop_mu before notifying, so a handler about to wait sees it and every
    // Sleep returns at once.
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeAI::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAI::Script(const std::string& path, std::vector<AIReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier script and restarts its reply count at 0.
  impl_->routes[path] = Route{.replies = std::move(replies)};
}

std::string FakeAI::LoadScenario(std::string_view text) {
  using nlohmann::json;
  // Parses without throwing; a parse error shows up as a discarded value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("routes") ||
      !doc["routes"].is_object()) {
    return "scenario: not an object with \"routes\"";
  }
  try {
    // Wrong types or a missing "data" throw json::exception and come back as the error text;
    // routes loaded before the error stay scripted.
    for (const auto& [path, list] : doc["routes"].items()) {
      std::vector<AIReply> replies;
      for (const json& r : list) {
        AIReply a;
        a.status = r.value("status", 200);
        if (r.contains("headers")) {
          for (const auto& [k, v] : r["headers"].items()) a.headers.emplace_back(k, v.get<std::string>());
        }
        a.head_delay = std::chrono::milliseconds(r.value("head_delay_ms", 0));
        a.close = r.value("close", false);
        a.stall = r.value("stall", false);
        // "json" wins over "body" and sets a JSON content type; with neither, the body stays empty
        // and the content type keeps its default.
        if (r.contains("json")) {
          a.body = r["json"].dump();
          a.content_type = "application/json";
        } else if (r.contains("body")) {
          a.body = r["body"].get<std::string>();
          a.content_type = r.value("content_type", "application/json");
        }
        for (const json& e : r.value("events", json::array())) {
          AIStep s;
          s.delay = std::chrono::milliseconds(e.value("delay_ms", 0));
          s.repeat = e.value("repeat", int64_t(1));
          if (e.contains("raw")) {
            s.raw = e["raw"].get<std::string>();
          } else {
            // An event without "raw" must have "data"; strings are sent as they are, other values
            // as compact JSON, wrapped by SSE.
            const json& d = e.at("data");
            s.raw = SSE(d.is_string() ? d.get<std::string>() : d.dump(), e.value("event", ""));
          }
          a.steps.push_back(std::move(s));
        }
        replies.push_back(std::move(a));
      }
      Script(path, std::move(replies));
    }
  } catch (const json::exception& e) {
    return std::string("scenario: ") + e.what();
  }
  return "";
}

std::vector<RecordedRequest> FakeAI::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so callers read it without holding the lock.
  return impl_->requests;
}

size_t FakeAI::Count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // An empty path counts every request.
  return size_t(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                              [&](const RecordedRequest& r) { return path.empty() || r.path == path; }));
}

}  // namespace th::testsupport
