// FakeMod: the voice-bridge mod's end of the audio link, in the test's own process.
//
// It listens on 127.0.0.1 at a port the system picks and runs a handler of the test for
// every connection, on a thread of its own, with a Peer that reads and writes frames on
// the blocking socket (every read bounded by a time limit). `Prepare` writes a server
// folder's configuration that points the link at this port.
//
// When a handler returns, its connection is shut down (the client reads the end of the
// stream); a handler that called HangUp closes it instead, as the real mod does, so that
// what the client still writes meets a reset.
//
// Destroying it closes the listener and every connection and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config.h"
#include "bridge/frames.h"
#include "bridge/props.h"

namespace th::bridge {

class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  // The next frame, or an error when none came within `limit` or the stream ended.
  Result<Frame> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    return ReadFrame([&](char* buf, size_t n) -> Result<size_t> {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("timeout");
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0) return Error("recv failed");
        return static_cast<size_t>(got);
      }
    });
  }
  bool Write(uint8_t type, std::string_view payload) {
    return static_cast<bool>(WriteFrame(
        [&](std::string_view bytes) -> th::Status {
          return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size())
                     ? Ok()
                     : th::Status(Error("send failed"));
        },
        type, payload));
  }
  void WriteRaw(std::string_view bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closes the connection when the handler returns, unread bytes and all.
  void HangUp() { hang_up_ = true; }
  bool hung_up() const { return hang_up_; }

 private:
  int fd_;
  bool hang_up_ = false;
};

// A WELCOME payload with the given fields.
inline std::string WelcomePayload(int protocol = 1, uint32_t rate = 48000, int samples = 960,
                                  int channels = 1, int listeners = 2,
                                  std::string_view version = "0.2.0") {
  std::string p;
  auto u16 = [&](unsigned v) {
    p.push_back(static_cast<char>(v & 0xFF));
    p.push_back(static_cast<char>(v >> 8));
  };
  u16(protocol);
  u16(rate & 0xFFFF);
  u16(rate >> 16);
  u16(samples);
  p.push_back(static_cast<char>(channels));
  u16(listeners);
  p.append(version);
  return p;
}

inline std::string ErrorPayload(int code, std::string_view text) {
  std::string p{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
  p.append(text);
  return p;
}

class FakeMod {
 public:
  using Handler = std::function<void(FakePeer& peer, int conn)>;

  explicit FakeMod(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeMod() {
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int c : conns_) ::close(c);  // those whose handlers did not hang up
    ::close(fd_);
  }

  int port() const { return port_; }
  int connections() const { return count_.load(); }

  // Writes `dir`'s configuration: enabled, this port, `token`.
  void Prepare(const std::filesystem::path& dir, std::string_view token = "0123456789abcdef") {
    (void)WriteFileAtomic(ConfigPath(dir), "enabled=true\nport=" + std::to_string(port_) +
                                               "\ntoken=" + std::string(token) + "\n");
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || closing_) {
        if (c >= 0) ::close(c);
        return;
      }
      const int n = ++count_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c, n] {
        FakePeer peer(c);
        handler_(peer, n);
        std::lock_guard lock(mu_);
        if (!peer.hung_up()) {
          ::shutdown(c, SHUT_RDWR);
          return;
        }
        // Closed under the lock and forgotten, so that the destructor never touches a
        // descriptor number the system may have handed out again.
        ::close(c);
        std::erase(conns_, c);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

}  // namespace th::bridge
