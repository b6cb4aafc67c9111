// FrontTest: a front on 127.0.0.1 with a handler of test paths, and the helpers its tests
// share.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "web/front.h"
#include "web/http.h"
#include "web/raw_client.h"

namespace th::web::testing {

inline constexpr size_t kLargeReply = 1 << 20;

inline std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sends `piece` every `every`, at most `times` times, until the server answers; what
// came back of the answer ("" when it never did).
inline std::string TrickleUntilAnswered(RawClient& c, std::string_view piece,
                                        std::chrono::milliseconds every, int times) {
  std::string got;
  for (int i = 0; i < times && got.empty(); ++i) {
    if (!c.Send(piece)) break;
    got = c.ReadUntil("HTTP/1.1", every);
  }
  return got;
}

// Writes of every awkward size, from one byte to several MiB, and one empty write.
inline const std::vector<size_t>& BigWrites() {
  static const std::vector<size_t> sizes = {1,     2, 15,      16, 17, 4095,    65535,  65536,
                                            65537, 0, 1 << 20, 3,  5,  3 << 20, 100000, 1};
  return sizes;
}

// The text the writes take in turn: no byte repeats where it stood 251 bytes before, so
// a byte lost, doubled or moved shows.
inline const std::string& BigText() {
  static const std::string text = [] {
    size_t total = 0;
    for (size_t size : BigWrites()) total += size;
    std::string t(total, '\0');
    for (size_t i = 0; i < total; ++i) t[i] = static_cast<char>((i * 31 + i / 251) % 251);
    return t;
  }();
  return text;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::IgnoreBrokenPipe(); }
  void TearDown() override {
    Release();
    if (front_) front_->Stop(std::chrono::seconds(10));
  }

  // Lets every "/hold" request go.
  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Serves, after noting a credential for a request with "X-Token" (as the guard would,
  // and as the front judges a connection past the cap):
  // "/peer" answers the peer's port, "/body" the request body (or its error),
  // "/stream" streams "tick" until the sink fails, "/big" streams BigWrites() of
  // BigText() through a small send buffer, "/hold" answers once Release() is called,
  // "/slow" after 20 ms, "/large" kLargeReply bytes (not a stream) through a small send
  // buffer, anything else "ok".
  void Start(FrontOptions options = {}) {
    auto f = Front::Listen("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(f) << f.error().message();
    front_ = std::move(*f);
    Status served = front_->Serve(
        [this](Request& req, Response& res) {
          ++handled_;
          if (req.HasHeader("X-Token")) req.credential = Credential::kToken;
          if (req.path == "/peer")
            return res.SetContent(std::to_string(req.remote_port), "text/plain");
          if (req.path == "/body") {
            std::string body;
            char buf[256];
            while (true) {
              Result<size_t> n = req.body->ReadSome(buf, sizeof(buf));
              if (!n) {
                res.status = 400;
                return res.SetContent(n.error().message(), "text/plain");
              }
              if (*n == 0) break;
              body_bytes_ += static_cast<int>(*n);
              body.append(buf, *n);
            }
            return res.SetContent(body, "text/plain");
          }
          if (req.path == "/stream") {
            res.stream = [](DataSink& sink) {
              while (sink.Write("tick\n"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            return;
          }
          if (req.path == "/big") {
            int small = 4096;
            ::setsockopt(req.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            res.stream = [](DataSink& sink) {
              std::string_view text = BigText();
              for (size_t size : BigWrites()) {
                if (!sink.Write(text.substr(0, size))) return;
                text.remove_prefix(size);
              }
            };
            return;
          }
          if (req.path == "/hold") {
            std::unique_lock lock(hold_mu_);
            hold_cv_.wait(lock, [this] { return released_; });
          }
          if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (req.path == "/large") {
            int small = 4096;
            ::setsockopt(req.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            return res.SetContent(std::string(kLargeReply, 'x'), "text/plain");
          }
          res.SetContent("ok", "text/plain");
        },
        nullptr, [](const Request& req) { return req.HasHeader("X-Token"); });
    ASSERT_TRUE(served) << served.error().message();
  }

  std::unique_ptr<Front> front_;
  std::atomic<int> handled_{0};
  std::atomic<int> body_bytes_{0};  // read by "/body" so far
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

}  // namespace th::web::testing
