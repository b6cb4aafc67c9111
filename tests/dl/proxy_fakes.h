// What the proxy tests of the download client share: the proxy variables set for the
// life of an object, and a proxy on 127.0.0.1 that answers every request with one reply.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/held_socket.h"

namespace th::dl::fakes {

// Sets environment variables for the life of the object, and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> old_;
};

// Only `name` of the proxy variables set, to `proxy`.
inline ScopedEnv OnlyProxy(const std::string& name, const std::string& proxy) {
  std::map<std::string, std::optional<std::string>> values;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    values[v] = std::nullopt;
  }
  values[name] = proxy;
  return ScopedEnv(std::move(values));
}

// A proxy on 127.0.0.1 that reads one request (a CONNECT or a request for a whole URL)
// and answers it with `reply`.
class AnsweringProxy {
 public:
  explicit AnsweringProxy(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)::recv(c, buf, sizeof(buf), 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~AnsweringProxy() {
    done_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  const std::string reply_;
  testsupport::HeldSocket listener_{false};
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace th::dl::fakes
